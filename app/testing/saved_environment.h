// The whole environment of a test process, put back as it was when the
// object goes: for tests that clear it down as a run another user started
// does (app/kept_environment.h).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace vrl::testing {

class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      entries_.emplace_back(*entry);
  }
  ~SavedEnvironment() {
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
