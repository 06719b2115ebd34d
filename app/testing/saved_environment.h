// The whole environment of a test process, put back as it was when the
// object goes, and the program's reads of it with it: for tests that clear
// it down or give it root's folders as a run another user started does
// (app/kept_environment.h, platform/program_variables.h).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/program_variables.h"

extern char** environ;

namespace vrl::testing {

class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      entries_.emplace_back(*entry);
  }
  ~SavedEnvironment() {
    platform::forget_kept_folder_variables_ForTesting();
    ::clearenv();
    for (const std::string& entry : entries_) {
      const std::size_t equals = entry.find('=');
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 0);
    }
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::string> entries_;
};

}  // namespace vrl::testing
