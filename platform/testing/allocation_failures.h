// Test helpers for allocations that fail.
//
// ProgramNewHandler: the program's handler of failed allocations
// (platform::note_failed_allocations) installed while it lives, as the
// program's start installs it; the handler it replaced comes back after.
// Seams that fail an allocation as the system would (a coder's allocator,
// collection/zip/coder_memory.h, and RefusedAllocation below) then note
// memory that ran short as the program does.
//
// RefusedAllocation: while it lives, the next allocation of the calling
// thread through operator new or new[] of at least `bytes` bytes, after
// `after` more such ones, is refused as the system refuses one: the new handler in place runs (then
// the allocation is taken, should the handler return), or std::bad_alloc is thrown where there is
// none. The sanitizers' operator new ends the process instead, so this is how a test meets a failed
// allocation of the program's own code. It works in the test programs that link the operators of
// testing/refused_allocations.cpp (CMake target vrl_refused_allocations);
// usable() is false elsewhere, for a skip (ThreadSanitizer's operators cannot
// be replaced).
#pragma once

#include <cstddef>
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

namespace internal {
// The calling thread's refusal, which the test program's operator new reads:
// the least size it refuses (0: none), how many of that size it lets pass
// first, and whether it refused one.
inline constinit thread_local std::size_t g_refused_from = 0;
inline constinit thread_local std::size_t g_refused_after = 0;
inline constinit thread_local bool g_refused = false;
}  // namespace internal

class RefusedAllocation {
 public:
  explicit RefusedAllocation(std::size_t bytes, std::size_t after = 0) { arm(bytes, after); }
  ~RefusedAllocation() { internal::g_refused_from = 0; }
  RefusedAllocation(const RefusedAllocation&) = delete;
  RefusedAllocation& operator=(const RefusedAllocation&) = delete;

  // Refuses as the constructor does, on the calling thread, until the
  // refusal is taken: for a thread of the program's own, from a callback
  // that runs there, where no object's end could take it back.
  static void arm(std::size_t bytes, std::size_t after = 0) noexcept {
    internal::g_refused = false;
    internal::g_refused_after = after;
    internal::g_refused_from = bytes;
  }

  // Whether the allocation was refused by now.
  bool refused() const noexcept { return internal::g_refused; }

  // Whether this test program's operator new refuses allocations.
  static bool usable() {
    const std::new_handler handler = std::set_new_handler(nullptr);
    bool refused = false;
    {
      const RefusedAllocation probe(1);
      try {
        ::operator delete(::operator new(1));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    std::set_new_handler(handler);
    return refused;
  }
};

}  // namespace vrl::testing
