// A runnable: one unit of work that runs exactly once on some thread, a task
// (tasks/task.h) or a thread object (tasks/thread.h).
//
// run() decides among concurrent callers (one proceeds), registers the work
// as the thread's current work for its duration, runs execute() and keeps
// the first exception it throws (logged as "task X: failed."; logged again
// at destruction when nobody asked for it with get_exception()), adds the
// run's CPU and wall time to the statistics and, when asked, sets the ended
// state at the end. An exception of the work never leaves run(), nor one of
// the run's own steps (its name, its beginning and end, its records: memory
// that runs short there), which fails the work as its own would.
//
// A runnable is always owned by shared pointers (make it with make_shared):
// one that is not cannot run.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread.h"
#include "tasks/cancellation.h"
#include "tasks/ended_state.h"
#include "tasks/task_ifc.h"
#include "tasks/time.h"

namespace vrl::tasklib {

namespace impl {

// The process-wide lock of shared pointers that several threads read and
// write (longevity 10).
struct shared_ptr_atomic_lock {
  static std::recursive_mutex& get_shared_ptr_atomic_mutex();
};

}  // namespace impl

// A shared pointer read and written only under the process-wide lock. A
// replaced pointer is released after the lock is left.
template <typename T>
class atomic_shared_ptr {
 public:
  atomic_shared_ptr() noexcept = default;
  explicit atomic_shared_ptr(std::shared_ptr<T> value) noexcept : value_(std::move(value)) {}
  atomic_shared_ptr(const atomic_shared_ptr&) = delete;
  atomic_shared_ptr& operator=(const atomic_shared_ptr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::recursive_mutex> lock(
        impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex());
    return value_;
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::recursive_mutex> lock(
        impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex());
    value_.swap(value);
    return value;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  // Stores `desired` when the pointer is `expected`; otherwise `expected`
  // receives the pointer. True when stored.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> released;
    std::lock_guard<std::recursive_mutex> lock(
        impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex());
    if (value_ == expected) {
      released = std::exchange(value_, std::move(desired));
      return true;
    }
    expected = value_;
    return false;
  }

 private:
  std::shared_ptr<T> value_;
};

template <typename T>
void atomic_shared_ptr_store(atomic_shared_ptr<T>& target, std::shared_ptr<T> value) {
  target.store(std::move(value));
}

class runnable : public cancellation_base, public std::enable_shared_from_this<runnable> {
 public:
  enum kind_type : std::int32_t { unspecified_kind = 0, thread_kind = 1, task_kind = 2 };
  using run_statistics = tasklib::run_statistics;

  runnable(kind_type kind, std::shared_ptr<ended_state_ifc> ended_state, std::string name);
  // Logs a failure nobody asked about (see get_exception).
  ~runnable() override;

  // See the header comment. Throws std::bad_weak_ptr for a runnable not owned
  // by a shared pointer.
  virtual void run(bool signal_end);

  // The first exception of the work (empty when none); marks it observed.
  std::exception_ptr get_exception();
  // True when the work has ended within `timeout`.
  bool wait_for(duration timeout);
  bool cancel_and_wait(duration timeout);
  bool has_ended();
  void add_thread_times(const thread_time_sample& start, const thread_time_sample& end);

  kind_type kind() const noexcept { return kind_; }
  std::string name() const;
  void rename(std::string name);
  std::shared_ptr<ended_state_ifc> ended_state() const;
  run_statistics statistics() const;
  void set_statistics(const run_statistics& statistics);

  // How failures of runnables are reported instead of the log (tests, or a
  // program that collects them). Called under the hook's lock. Null restores
  // the log.
  using exception_handler = std::function<void(runnable&, std::exception_ptr)>;
  static void set_exception_handler(exception_handler handler);

 protected:
  virtual void begin_run() {}
  virtual void end_run(std::shared_ptr<runnable> self) { (void)self; }
  // A cookie held while execute() runs.
  virtual std::shared_ptr<keep_registered> register_cancellation_callback() { return {}; }
  virtual void execute() = 0;
  virtual void before_execute() {}
  virtual void after_execute() {}
  virtual bool wants_impersonation_check() { return false; }
  virtual void check_impersonation(bool flag);
  // An empty name becomes the dynamic type's name.
  virtual void ensure_name();
  // Keeps the first exception and reports `e` (see the header comment).
  virtual void store_exception(std::exception_ptr e);

  // Marks the stored exception observed without handing it out.
  void mark_exception_observed() noexcept;
  // The reference a starting thread keeps to its object until the run
  // begins (under the shared-pointer lock).
  void set_self_reference(std::shared_ptr<runnable> self);
  // The runnable's lock: guards the ended state, the claimed flag, the name
  // and the statistics.
  std::mutex& lock() const noexcept { return lock_; }
  bool try_claim();

 private:
  void execute_step();
  void log_exception_data(std::exception_ptr e);
  // "task X" / "Unnamed task" and the rest of the failure lines.
  std::string failure_text(const char* suffix) const;

  const kind_type kind_;
  std::string name_;  // guarded by lock_
  std::atomic<std::int32_t> run_once_{0};
  std::atomic<bool> execute_entered_{false};      // the work of the run was entered
  std::shared_ptr<ended_state_ifc> ended_state_;  // guarded by lock_
  atomic_shared_ptr<runnable> self_reference_;
  mutable std::mutex lock_;
  bool claimed_ = false;                // guarded by lock_
  std::exception_ptr first_exception_;  // guarded by lock_
  std::atomic<bool> exception_observed_{false};
  run_statistics statistics_;  // guarded by lock_
};

namespace detail {

// True when the calling thread holds no identity of its own (nothing to
// revert after the work).
bool thread_has_no_token() noexcept;
// What a task's work leaves: when the calling thread's file-system ids are
// no longer `before` and `before` were the process's own (the thread had no
// identity before the work), the leftover is reverted and reported as
// revert_leftover_impersonation does. Work that changed nothing costs two
// system calls here.
void revert_identity_left_since(const platform::thread_fs_ids& before, const std::string& name);
// Reverts an identity the work left on the calling thread; the first time in
// the process it is reported as a fatal-condition notice naming the work.
void revert_leftover_impersonation(const std::string& name);
// The notice's text for a runnable's name.
std::string impersonation_report_text(const std::string& name, bool self_impersonated);

}  // namespace detail
}  // namespace vrl::tasklib
