// Waitable objects: the stand-in for the Windows events, thread handles and
// "wait for any of several objects" that the task library is built on.
//
// An object is either an event (manual-reset: stays signalled until reset;
// auto-reset: a signal releases exactly one waiter, or the next one to come)
// or a thread handle (platform/thread.h), signalled once when its thread has
// ended. Objects are plain memory (no file descriptor each), so a queue of
// sixteen thousand tasks with an event each costs nothing of the process's
// limits. Every object is reached through a shared handle; the last holder
// frees it.
//
// All objects share one process-wide lock, held only while a state changes or
// a waiter registers or leaves, never while anyone blocks. A wait with a time
// limit runs on the steady clock of platform/clock.h, or on the test's
// manual_clock while one lives.
//
// Results follow WaitForMultipleObjects: the index of the object that ended
// the wait (the lowest index when several are already signalled),
// WAIT_TIMEOUT, or WAIT_FAILED with the reason in the thread's last error.
// Everything here is safe from any thread and never throws, except creation
// (std::bad_alloc).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace vrl::platform {
class sync_object;
}  // namespace vrl::platform

namespace vrl::wrappers {

// A shared handle of one waitable object; empty by default.
class basic_shared_handle {
 public:
  basic_shared_handle() noexcept = default;
  explicit basic_shared_handle(std::shared_ptr<platform::sync_object> object) noexcept
      : object_(std::move(object)) {}

  // The raw handle value: null when empty.
  platform::sync_object* get() const noexcept { return object_.get(); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept { object_.reset(); }

  friend bool operator==(const basic_shared_handle& a, const basic_shared_handle& b) noexcept {
    return a.get() == b.get();
  }

 private:
  std::shared_ptr<platform::sync_object> object_;
};

}  // namespace vrl::wrappers

namespace vrl::platform {

using wrappers::basic_shared_handle;

basic_shared_handle create_event(bool manual_reset, bool initially_signalled);

// False (last error ERROR_INVALID_HANDLE) for an empty handle or one that is
// not an event.
bool set_event(const basic_shared_handle& event) noexcept;
bool reset_event(const basic_shared_handle& event) noexcept;

// Waits until one of `objects` is signalled, at most `ms` milliseconds
// (INFINITE: no limit; 0: only looks). Taking a signalled auto-reset event
// resets it. WAIT_FAILED with ERROR_INVALID_PARAMETER for no objects or more
// than MAXIMUM_WAIT_OBJECTS, with ERROR_INVALID_HANDLE for an empty handle.
// REQUIRES: the caller keeps the handles alive during the wait.
std::uint32_t wait_any(std::span<const basic_shared_handle> objects, std::uint32_t ms) noexcept;
std::uint32_t wait_one(const basic_shared_handle& object, std::uint32_t ms) noexcept;

// Blocks the calling thread for `ms` milliseconds of the current clock
// (INFINITE: forever), as Sleep.
void sleep_ms(std::uint32_t ms) noexcept;

}  // namespace vrl::platform
