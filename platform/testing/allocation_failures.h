// Test helper: the program's handler of failed allocations
// (platform::note_failed_allocations) installed while it lives, as the
// program's start installs it; the handler it replaced comes back after.
// Seams that fail an allocation as the system would (a coder's allocator,
// collection/zip/coder_memory.h) then note memory that ran short as the
// program does.
#pragma once

#include <new>

#include "platform/shortages.h"

namespace vrl::testing {

class ProgramNewHandler {
 public:
  ProgramNewHandler() : replaced_(std::get_new_handler()) { platform::note_failed_allocations(); }
  ~ProgramNewHandler() { std::set_new_handler(replaced_); }
  ProgramNewHandler(const ProgramNewHandler&) = delete;
  ProgramNewHandler& operator=(const ProgramNewHandler&) = delete;

 private:
  const std::new_handler replaced_;
};

}  // namespace vrl::testing
