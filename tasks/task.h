// Tasks: runnables run by a task processor (or directly by a caller), with
// an exported task_ifc view.
//
// A task is made with make_shared (task_with_proc::create for a callable),
// optionally added to a container, submitted to a processor (which binds
// itself), claimed by a worker or by a cancellation, run once, and then its
// ended state is set. Cancelling a task that no worker has claimed yet takes
// it off its processor and runs it at once on the cancelling thread, with the
// cancellation already set, so that its waiters are released; a running task
// keeps running until its code notices the cancellation.
//
// Processors and containers are held weakly: a task never keeps them alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/exceptions.h"
#include "tasks/runnable.h"
#include "tasks/task_ifc.h"

namespace vrl::tasklib {

class return_value_not_stored_yet : public exceptions::error {
 public:
  [[gnu::noinline]] return_value_not_stored_yet()
      : error(VRL_RAISE_ADDRESS(), -1, "Return value of task has not been stored yet.") {}
};

class task_is_already_submitted : public exceptions::error {
 public:
  [[gnu::noinline]] task_is_already_submitted()
      : error(VRL_RAISE_ADDRESS(), -1, "The task was already submitted.") {}
};

class basic_task : public runnable, public task_ifc {
 public:
  // The ended state comes from the tasks module.
  explicit basic_task(std::string name, const void* module = nullptr);
  ~basic_task() override;

  bool cancel() override;

  // task_ifc
  std::string get_name() const override { return name(); }
  void set_name(std::string name) override { rename(std::move(name)); }
  cancellation_ifc& get_cancellation() noexcept override { return *this; }
  const void* get_module() const override { return module_; }
  std::shared_ptr<task_container_low_level_ifc> get_container() const override;
  void run(bool signal_end) override { runnable::run(signal_end); }
  void bind_processor(const std::shared_ptr<task_processor_ifc>& processor) override;
  std::shared_ptr<task_processor_ifc> get_processor() const override;
  std::shared_ptr<task_processor_ifc> take_processor() override;
  std::shared_ptr<ended_state_ifc> get_ended_state() const override { return ended_state(); }
  bool try_start() override { return try_claim(); }
  void set_user_value(std::int32_t value) override { user_value_.store(value); }
  void add_thread_times(const thread_time_sample& start, const thread_time_sample& end) override {
    runnable::add_thread_times(start, end);
  }
  void set_run_statistics(const run_statistics& statistics) override { set_statistics(statistics); }
  run_statistics get_run_statistics() const override { return statistics(); }

  // Stores the container (weakly) and adds the task to it; the end of the
  // task's run removes it again.
  void add_to_container(const std::shared_ptr<task_container_low_level_ifc>& container);

  // The task as its task_ifc view, sharing ownership.
  std::shared_ptr<task_ifc> task_view();

  // Hook of resubmitting clients; does nothing here.
  virtual void prepare_resubmit() {}

 protected:
  // A worker or a cancellation claimed the task: remove it from its
  // processor's queue and run it here.
  virtual void on_cancel();

  void begin_run() override;
  void end_run(std::shared_ptr<runnable> self) override;
  // Wakes the running thread out of an interruptible wait when the task or
  // anything below it on the stack is cancelled.
  std::shared_ptr<keep_registered> register_cancellation_callback() override;

 private:
  // Lifts the thread running the task back to normal priority.
  void boost_running_thread();

  const void* const module_;
  std::weak_ptr<task_container_low_level_ifc> container_;  // guarded by lock()
  std::atomic<std::int32_t> user_value_{0};
  mutable std::mutex processor_lock_;
  std::weak_ptr<task_processor_ifc> processor_;  // guarded by processor_lock_
  std::wstring saved_description_;               // used by the running thread only
  // Whether this run entered the thread's current work: a beginning that
  // failed before it leaves nothing (the worker's own entry stays).
  bool entered_ = false;  // used by the running thread only
};

namespace detail {

// A task that stores one result of type T.
template <typename T>
class task_with_value : public basic_task {
 public:
  using basic_task::basic_task;

  // Throws return_value_not_stored_yet until the value is stored.
  T get_value() const {
    if (!stored_.load(std::memory_order_acquire)) throw return_value_not_stored_yet();
    return *value_;
  }
  bool has_value() const noexcept { return stored_.load(std::memory_order_acquire); }

 protected:
  // Once; later values are dropped.
  void store_value(T value) {
    if (stored_.load(std::memory_order_acquire)) return;
    value_.emplace(std::move(value));
    stored_.store(true, std::memory_order_release);
  }

 private:
  std::optional<T> value_;
  std::atomic<bool> stored_{false};
};

// A task whose work is a callable returning T.
template <typename T, typename F>
class task_with_proc : public task_with_value<T> {
 public:
  task_with_proc(std::string name, F f, const void* module = nullptr)
      : task_with_value<T>(std::move(name), module), f_(std::move(f)) {}

 protected:
  void execute() override {
    const platform::thread_fs_ids before = platform::get_thread_fs_ids();
    T value = f_();
    revert_identity_left_since(before, this->name());
    this->store_value(std::move(value));
  }

 private:
  F f_;
};

// A new task_with_proc for `f`.
template <typename F>
auto make_task(std::string name, F f) {
  using T = std::invoke_result_t<F&>;
  return std::make_shared<task_with_proc<T, F>>(std::move(name), std::move(f));
}

// Waits for the task held in `task`; true when it has ended (or no task is
// held).
template <typename Task>
bool wait_for_stored_task(const atomic_shared_ptr<Task>& task, duration timeout) {
  const std::shared_ptr<Task> t = task.load();
  return !t || t->wait_for(timeout);
}

}  // namespace detail
}  // namespace vrl::tasklib
