// Cooperative cancellation and the current work of each thread.
//
// Every runnable (task or thread) is a cancellation source: a flag set once
// and a list of callbacks run when it is set. While a runnable runs it is
// pushed on its thread's stack of current work, so code deep inside the work
// asks get_this_task_cancellation() instead of carrying a token: whether the
// work of the calling thread is cancelled (any source on the stack), to
// sleep interruptibly, or to register a callback on everything that runs on
// the thread. A task run by a pool thread sits above that thread, so
// cancelling either reaches the task's code. Waits that notice a
// cancellation throw canceled_exception, which unwinds to the runnable.
//
// Traps:
//   - Callbacks run on the cancelling thread under the source's (recursive)
//     lock: they may add or remove callbacks, but must not wait for a thread
//     that registers on the same source. They should not throw; the
//     registration templates log a standard exception and go on.
//   - A source does not own its callbacks. The registration templates keep
//     each callback in its cookie: releasing the cookie unregisters it, and a
//     source never calls a callback whose cookie is gone, even when the
//     cookie was released where the callback could not be removed (a "this
//     task" cookie released on another thread).
//   - The one-source cookie keeps a plain pointer to its source: the source
//     must outlive the cookie.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "tasks/internal/log.h"
#include "tasks/time.h"
#include "tasks/versioned.h"

namespace vrl::exceptions {

// The root of exceptions that unwind work on purpose; not an error.
class special_handlig_exception_base {
 public:
  virtual ~special_handlig_exception_base() = default;
};

}  // namespace vrl::exceptions

namespace vrl::tasklib {

// Thrown by waits that notice that the current work was cancelled. Carries
// nothing; derives neither from std::exception nor from the framework's
// errors, so that ordinary handlers let it pass.
class canceled_exception : public exceptions::special_handlig_exception_base {};

class cancellation_ifc;

class cancellation_callback {
 public:
  virtual void on_cancel(cancellation_ifc* source) = 0;

  // Ties the callback to the shared pointer that owns it: once that is gone
  // no source calls it, removed or not. The registration templates set it.
  void track_owner(std::weak_ptr<const void> owner) noexcept {
    owner_ = std::move(owner);
    tracked_ = true;
  }
  bool tracked() const noexcept { return tracked_; }
  const std::weak_ptr<const void>& owner() const noexcept { return owner_; }

 protected:
  cancellation_callback() = default;
  // Never destroyed through this base.
  ~cancellation_callback() = default;

 private:
  std::weak_ptr<const void> owner_;
  bool tracked_ = false;
};

class cancellation_ifc : public versioned_ifc {
 public:
  // {69BEFB91-6FC2-4BF3-B2BF-A1F03227BED9}
  static constexpr interface_id iid = {
      0x69BEFB91, 0x6FC2, 0x4BF3, {0xB2, 0xBF, 0xA1, 0xF0, 0x32, 0x27, 0xBE, 0xD9}};

  // Sets the flag and runs the callbacks; true when it was set already
  // (nothing then runs).
  virtual bool cancel() = 0;
  virtual bool is_cancelled() const noexcept = 0;
  // Duplicates are allowed; removal erases the first equal pointer.
  virtual void add_callback(cancellation_callback* callback) = 0;
  virtual void remove_callback(cancellation_callback* callback) = 0;
};

// A cancellation source. Any thread may cancel, ask or register at any time;
// exactly one cancel runs the callbacks, in registration order, skipping any
// removed (or whose owner is gone) meanwhile. Callbacks added after the
// cancellation are never called: helpers that must not miss it test the
// flag after registering.
class cancellation_base : public cancellation_ifc {
 public:
  cancellation_base();
  ~cancellation_base() override;

  void* query_interface(const interface_id& id) noexcept override;
  bool cancel() override;
  bool is_cancelled() const noexcept override;
  void add_callback(cancellation_callback* callback) override;
  void remove_callback(cancellation_callback* callback) override;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// ---- Cookies ----------------------------------------------------------------------------------

// The registration cookie: releasing the last reference unregisters.
class keep_registered : public InterfaceBase {
 public:
  static constexpr int version = 1;
  int own_version() const noexcept override { return version; }
};

namespace detail {

template <typename F>
class keep_registered_type final : public keep_registered {
 public:
  explicit keep_registered_type(F release) : release_(std::move(release)) {}
  // Never throws: a standard exception of the release is logged.
  ~keep_registered_type() override {
    try {
      release_();
    } catch (const std::exception&) {
      log_caught_exception(std::current_exception());
    }
  }

 private:
  F release_;
};

template <typename F>
class callback_impl final : public cancellation_callback {
 public:
  explicit callback_impl(F f) : f_(std::move(f)) {}
  void on_cancel(cancellation_ifc* source) override {
    try {
      if constexpr (std::is_invocable_v<F&, cancellation_ifc*>) {
        f_(source);
      } else {
        f_();
      }
    } catch (const std::exception&) {
      log_caught_exception(std::current_exception());
    }
  }

 private:
  F f_;
};

template <typename F>
std::shared_ptr<cancellation_callback> make_callback(F f) {
  auto callback = std::make_shared<callback_impl<F>>(std::move(f));
  callback->track_owner(std::weak_ptr<const void>(callback));
  return callback;
}

}  // namespace detail

// A cookie whose release calls `release` (which should not throw).
template <typename F>
std::shared_ptr<keep_registered> make_reg_cookie(F release) {
  return std::make_shared<detail::keep_registered_type<F>>(std::move(release));
}

namespace detail {

// Wraps `callable`, registers it with `add` and returns the cookie whose
// release calls `remove`. When the cookie cannot be made the callback is
// removed again (a failure of that removal is a fatal-condition notice).
template <typename Add, typename Remove, typename F>
std::shared_ptr<keep_registered> register_callback(Add add, Remove remove, F callable) {
  std::shared_ptr<cancellation_callback> callback = make_callback(std::move(callable));
  add(callback.get());
  try {
    return make_reg_cookie([remove, callback] { remove(callback.get()); });
  } catch (...) {
    try {
      remove(callback.get());
    } catch (...) {
      exceptions::report_seh_exception(std::current_exception());
    }
    throw;
  }
}

}  // namespace detail

// Registers `callable` (taking the cancelled source, or nothing) on
// `source`; an empty cookie for a null source.
// REQUIRES: the source outlives the cookie.
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback(cancellation_ifc* source,
                                                                F callable) {
  if (source == nullptr) return {};
  return detail::register_callback(
      [source](cancellation_callback* c) { source->add_callback(c); },
      [source](cancellation_callback* c) { source->remove_callback(c); }, std::move(callable));
}

// ---- Sleeping
// ------------------------------------------------------------------------------------

class sleep_ifc : public versioned_ifc {
 public:
  // {4346748C-D2F6-4EF2-897C-48CFED3EFCAB}
  static constexpr interface_id iid = {
      0x4346748C, 0xD2F6, 0x4EF2, {0x89, 0x7C, 0x48, 0xCF, 0xED, 0x3E, 0xFC, 0xAB}};
  // Sleeps until woken or `ms` passed; true when the current work is
  // cancelled.
  virtual bool sleep(std::uint32_t ms) = 0;
  virtual void wake() = 0;
};

// Results of sleep_ifc_2::wait_any besides the index of a signalled handle.
inline constexpr std::int32_t wait_timed_out = -1;
inline constexpr std::int32_t wait_cancelled = -2;
inline constexpr std::int32_t wait_failed = -3;
inline constexpr std::int32_t wait_woken = -4;

class sleep_ifc_2 : public sleep_ifc {
 public:
  // {2A24C01A-4CDF-4170-AC1E-DA117591F92D}
  static constexpr interface_id iid = {
      0x2A24C01A, 0x4CDF, 0x4170, {0xAC, 0x1E, 0xDA, 0x11, 0x75, 0x91, 0xF9, 0x2D}};
  // Waits for any of `handles` or a wake: the handle's index, or one of the
  // codes above.
  virtual std::int32_t wait_any(std::span<const wrappers::basic_shared_handle> handles,
                                std::uint32_t ms) = 0;
};

// ---- The current work of each thread ----------------------------------------------------------

class this_task_cancellation_ifc : public versioned_ifc {
 public:
  // {97CCB008-B6D1-4424-8B86-318CDF24FF5A}
  static constexpr interface_id iid = {
      0x97CCB008, 0xB6D1, 0x4424, {0x8B, 0x86, 0x31, 0x8C, 0xDF, 0x24, 0xFF, 0x5A}};

  // Push and pop on the calling thread's stack; leave does not compare.
  virtual void enter(cancellation_ifc* source) = 0;
  virtual void leave(cancellation_ifc* source) = 0;
  virtual cancellation_ifc* outermost() = 0;
  virtual cancellation_ifc* innermost() = 0;
  virtual bool has_current() = 0;
  // Any source of the stack is cancelled.
  virtual bool is_cancelled() = 0;
  // Cancels the innermost source.
  virtual void cancel() = 0;
  // On every source of the stack.
  virtual void add_callback(cancellation_callback* callback) = 0;
  virtual void remove_callback(cancellation_callback* callback) = 0;
  // True at once when cancelled; else sleeps through the current sleep
  // interface (interruptibly) or, without one, plainly, and answers false.
  virtual bool sleep(std::uint32_t ms) = 0;
};

class this_task_cancellation_ifc_2 : public this_task_cancellation_ifc {
 public:
  // {1FE2FCB4-59D1-47F0-8ABD-EB4A02DD6BE0}
  static constexpr interface_id iid = {
      0x1FE2FCB4, 0x59D1, 0x47F0, {0x8A, 0xBD, 0xEB, 0x4A, 0x02, 0xDD, 0x6B, 0xE0}};
  // The first source of the stack, bottom up, that can sleep.
  virtual sleep_ifc* current_sleep() = 0;
};

class this_task_cancellation_ifc_3 : public this_task_cancellation_ifc_2 {
 public:
  // {9D0C5CD1-ABCA-42E8-A863-6AB2DEE80EB4}
  static constexpr interface_id iid = {
      0x9D0C5CD1, 0xABCA, 0x42E8, {0xA8, 0x63, 0x6A, 0xB2, 0xDE, 0xE8, 0x0E, 0xB4}};
  virtual bool is_registered(cancellation_ifc* source) = 0;
};

namespace cancelation_ifc_impl {

// The registry of current work: each thread's stack, keyed by thread id.
// The lock guards the map only; each stack is touched by its own thread.
class this_task_cancellation final : public this_task_cancellation_ifc_3 {
 public:
  void* query_interface(const interface_id& id) noexcept override;
  void enter(cancellation_ifc* source) override;
  void leave(cancellation_ifc* source) override;
  cancellation_ifc* outermost() override;
  cancellation_ifc* innermost() override;
  bool has_current() override;
  bool is_cancelled() override;
  void cancel() override;
  void add_callback(cancellation_callback* callback) override;
  void remove_callback(cancellation_callback* callback) override;
  bool sleep(std::uint32_t ms) override;
  sleep_ifc* current_sleep() override;
  bool is_registered(cancellation_ifc* source) override;

 private:
  // The calling thread's stack, or null when it has none.
  std::vector<cancellation_ifc*>* stack();

  std::mutex lock_;
  std::map<std::uint32_t, std::vector<cancellation_ifc*>> stacks_;
};

}  // namespace cancelation_ifc_impl

// The process's registry of current work, created on first use and
// destroyed at exit (longevity 200); afterwards this throws
// lifetime::object_already_destroyed. (On Windows a registry in another
// loaded module could serve; here the local one always serves.)
this_task_cancellation_ifc* get_this_task_cancellation();

namespace this_task {

// Registers `callable` on every source of the calling thread's stack
// without testing whether one is cancelled already. Releasing the cookie
// removes it from the releasing thread's stack; released on another thread,
// the callback stays listed but is never called.
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback_without_cancelation_check(
    F callable) {
  return detail::register_callback(
      [](cancellation_callback* c) { get_this_task_cancellation()->add_callback(c); },
      [](cancellation_callback* c) { get_this_task_cancellation()->remove_callback(c); },
      std::move(callable));
}

}  // namespace this_task

namespace detail {

// Cookies released together, each outside the list's lock.
class cookie_list {
 public:
  void add(std::shared_ptr<keep_registered> cookie);
  void release_all() noexcept;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<keep_registered>> cookies_;
};

}  // namespace detail

// ---- Interruptible waits ---------------------------------------------------------------------

// WaitForMultipleObjects for any one: the index, -1 on time-out, -3 otherwise.
std::int32_t wait_handles(std::span<const wrappers::basic_shared_handle> handles,
                          std::uint32_t ms) noexcept;

// Waits for `handle`: 0 when signalled, -1 on time-out, -3 on failure, -4
// when woken. On a thread whose work can sleep interruptibly, throws
// canceled_exception when that work is (or becomes) cancelled; elsewhere
// the wait cannot be interrupted.
std::int32_t wait_event_cancellable(const wrappers::basic_shared_handle& handle, duration timeout);

// Sleeps; throws canceled_exception when the current work is (or, where the
// thread can sleep interruptibly, becomes) cancelled.
void sleep_cancellable(duration d);

}  // namespace vrl::tasklib
