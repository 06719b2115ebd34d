// Runs code that may fault (instruction probes, the PadLock instructions)
// and turns SIGSEGV, SIGBUS or SIGILL raised inside it into a result.
//
// The signal handler is installed on the first guarded call and chains every
// signal that arrives outside a guarded call to whatever handler was
// installed before it (a sanitizer's, a crash reporter's, or the default
// action). A handler installed later that does not chain to ours disables
// the guard.
//
// REQUIRES of a callback: a fault leaves it by siglongjmp, so it must own
// nothing with a destructor, hold no lock and not allocate. Any thread may
// make guarded calls; guards nest.
#pragma once

#include <cstdint>

namespace vrl::root::detail {

// Where a guarded callback faulted.
struct fault_record {
  int signal = 0;              // 0: no fault
  std::uintptr_t address = 0;  // si_addr: the faulting data or instruction address
};

struct guarded_callback {
  std::uint32_t (*function)(guarded_callback& self) = nullptr;
  void* context = nullptr;
  fault_record fault;  // written by guarded_call
};

inline constexpr std::uint32_t guarded_call_faulted = 0xA413;

// Runs callback->function(*callback). Returns ERROR_BAD_ARGUMENTS (160) when
// the record or its function is missing, guarded_call_faulted when it
// faulted (callback->fault tells where), else the function's result.
std::uint32_t guarded_call(guarded_callback* callback) noexcept;

}  // namespace vrl::root::detail
