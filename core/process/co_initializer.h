// Scoped per-thread initialisation: a function called on entry and its undo
// called on exit, on the same thread.
//
// co_initializer scopes COM's per-thread initialisation for the code that
// talks to system services. Linux has no COM: the platform stand-in
// (platform/com.h) keeps the per-thread count and concurrency mode, so
// nesting and mode clashes behave as on Windows. A scope that ends on
// another thread than the one that initialised does not undo (that would
// touch the wrong thread's state); it raises a fatal-condition notice naming
// the undo call and the program carries on. Neither class is copyable; a
// scope belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace vrl::wrappers {

namespace detail {

class initializer {
 public:
  virtual ~initializer();
  initializer(const initializer&) = delete;
  initializer& operator=(const initializer&) = delete;

  bool initialized() const noexcept { return initialized_; }

 protected:
  // `undo_name` must be a string literal: the notice names it.
  initializer(std::function<void()> undo, const char* undo_name)
      : undo_(std::move(undo)), undo_name_(undo_name) {}
  // Records that the undo is due, on the calling thread.
  void set_initialized() noexcept;

 private:
  std::function<void()> undo_;
  const char* undo_name_;
  bool initialized_ = false;
  std::thread::id thread_id_;
};

}  // namespace detail

class co_initializer : public detail::initializer {
 public:
  // Throws exceptions::error with the HRESULT as code and "CoInitializeEx"
  // on a failure other than RPC_E_CHANGED_MODE; a thread already initialised
  // in the other mode is left as it is and nothing is undone later.
  explicit co_initializer(std::uint32_t flags);
};

}  // namespace vrl::wrappers
