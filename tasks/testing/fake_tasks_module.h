// Test doubles of the tasks module and a task processor, for tests of code
// that runs tasks before (or without) the real module.
//
//   testing::install_fake_tasks_module();   // before the first use
//   auto module = get_tasks_module();       // a FakeTasksModule
//   auto& pool = testing::fake_global_processor();
//
// The fake processor only queues: run_next() plays a worker on the calling
// thread.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/process/module_interface.h"
#include "tasks/ended_state.h"
#include "tasks/task_ifc.h"
#include "tasks/tasks_module.h"

namespace vrl::tasklib::testing {

// Queues submitted tasks in a deque under a mutex and runs nothing on its own: tests drive it with
// run_next. Its lifecycle calls succeed and do nothing. Because shared_from_this is used, the
// object must be owned by a shared_ptr before submit or run_inline.
class FakeProcessor : public task_processor_ifc,
                      public std::enable_shared_from_this<FakeProcessor> {
 public:
  // Defaults to the interface's version; tests change it to make version checks fail.
  int reported_version = task_processor_ifc::version;
  int own_version() const noexcept override { return reported_version; }

  // The task is bound even when already cancelled, but a cancelled one is dropped, not queued; the
  // priority is ignored.
  void submit(const std::shared_ptr<task_ifc>& task, std::uint8_t) override {
    task->bind_processor(shared_from_this());
    if (task->get_cancellation().is_cancelled()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(task);
  }
  // Runs on the caller's thread with no queueing; the task's own run decides what signal_end does.
  void run_inline(const std::shared_ptr<task_ifc>& task, bool signal_end) override {
    task->bind_processor(shared_from_this());
    task->run(signal_end);
  }
  // Matches by pointer; only removals that find the task are counted.
  bool remove(const std::shared_ptr<task_ifc>& task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queue_.begin(), queue_.end(), task);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    ++removed_;
    return true;
  }
  // Takes the first queued task and runs it as a worker would; false when
  // none is queued.
  bool run_next() {
    std::shared_ptr<task_ifc> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      task = queue_.front();
      queue_.pop_front();
    }
    // A task that cannot be started is dropped, yet true is returned, because a task was taken
    // from the queue.
    if (!task->try_start()) return true;
    std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
    task->run(false);
    // The reference is dropped before set_ended, so waiters woken by the ended state see a
    // processor that no longer holds the task.
    task.reset();
    ended->set_ended();
    return true;
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  int removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }

  void stop_accepting() override {}
  bool is_closed() const override { return false; }
  void close() override {}
  bool close_and_wait(duration) override { return true; }
  bool wait_threads(duration) override { return true; }
  void touch() override {}
  std::shared_ptr<task_processor_observer_ifc> get_observer() const override { return nullptr; }
  void set_observer(std::shared_ptr<task_processor_observer_ifc>) override {}
  std::shared_ptr<task_processor_observer_ifc> set_observer_if_none(
      std::shared_ptr<task_processor_observer_ifc> observer) override {
    return observer;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<task_ifc>> queue_;
  int removed_ = 0;
};

// Only the global processor exists; every other processor, creator and scheduler accessor returns
// null.
class FakeTasksModule : public mi::Module<tasks_core_module> {
 public:
  int reported_version = tasks_core_module::version;
  int own_version() const noexcept override { return reported_version; }

  std::shared_ptr<ended_state_ifc> create_ended_state() override {
    return std::make_shared<detail::task_ended_state>();
  }
  std::shared_ptr<task_processor_ifc> get_global_processor() override { return global; }
  std::shared_ptr<task_processor_ifc> get_low_priority_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> get_background_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> get_managed_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> create_processor(
      std::shared_ptr<task_processor_thread_policy_ifc>, const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<task_scheduler_ifc> get_scheduler() override { return nullptr; }
  std::shared_ptr<task_scheduler_ifc> create_scheduler() override { return nullptr; }

  // A single processor for the whole module, shared with fake_global_processor.
  std::shared_ptr<FakeProcessor> global = std::make_shared<FakeProcessor>();
};

using FakeTasksModuleWrapper = mi::ModuleWrapper<FakeTasksModule, tasks_core_module, 201005>;

inline std::shared_ptr<tasks_core_module> acquire_fake_tasks_module() {
  return FakeTasksModuleWrapper::acquire();
}

inline void install_fake_tasks_module() {
  detail::set_tasks_module_factory_ForTesting(&acquire_fake_tasks_module);
}

// The static_cast relies on the wrapper's object being a FakeTasksModule.
inline FakeTasksModule& fake_tasks_module() {
  return static_cast<FakeTasksModule&>(*FakeTasksModuleWrapper::acquire());
}

inline FakeProcessor& fake_global_processor() { return *fake_tasks_module().global; }

}  // namespace vrl::tasklib::testing
