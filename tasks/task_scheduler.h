// The task scheduler: holds tasks until their time has come, then submits
// them to a task processor.
//
// A one-shot entry submits its task once. A repetitive entry submits a
// fresh period task each time its trigger falls due, one period at a time,
// until the trigger, the work or the client stops it; the client task then
// runs once and ends, so waiting on it waits for the whole schedule. When an
// entry is due is the trigger's business: the scheduler asks it how long is
// left, sleeps on its own thread "task_scheduler_impl" until the earliest
// entry is due, and holds back entries that fall due during a start-up
// window (restart_startup_window) to a random moment within the jitter
// after the window's start.
//
// Client code (triggers, work, client tasks) never runs under the
// scheduler's or an entry's lock, and what a client gave is released outside
// them. Cancelling a scheduled task removes its entry (a one-shot task then
// runs at once on the cancelling thread, as every cancelled task that was
// not started does, see tasks/task.h). The scheduler thread is made on first
// use and made again when it has ended; the tasks module's checker reports a
// missing or dead one.
//
// Any thread may use a scheduler. It must be owned by a shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tasks/runnable.h"
#include "tasks/task.h"
#include "tasks/task_ifc.h"
#include "tasks/thread.h"
#include "tasks/time.h"

namespace vrl::tasklib {

// When an entry is due; supplied by the client. Asked on the scheduler
// thread, never under a lock.
class schedule_trigger_ifc {
 public:
  virtual ~schedule_trigger_ifc() = default;
  // True: the scheduler looks again at least every max sleep.
  virtual bool needs_regular_wakeup() = 0;
  // 0 or less: due now; infinite: never.
  virtual duration time_until_due() = 0;
  // Repetitive entries: moves to the next occurrence (`ran`: a period was
  // started for this one); false when none follows.
  virtual bool advance(bool ran) = 0;
  // Repetitive entries: wake the scheduler after each period.
  virtual bool wake_after_run() = 0;
};

// One period of a repetitive entry; false ends the schedule. Runs on a
// processor's worker.
class repetitive_work_ifc {
 public:
  virtual ~repetitive_work_ifc() = default;
  virtual bool run_once() = 0;
};

// What a repetitive schedule tells its client.
class repetitive_task_state {
 public:
  // Cleared when the work ended the schedule.
  std::atomic<std::uint8_t> active{1};

  // The exception of a failed period (canceled_exception for a schedule
  // stopped before its period began); empty otherwise.
  std::exception_ptr get_exception() const;
  void set_exception(std::exception_ptr e);

 private:
  std::exception_ptr exception_;  // under the shared-pointer lock
};

class task_scheduler_ifc : public InterfaceBase {
 public:
  static constexpr int version = 9;
  int own_version() const noexcept override { return version; }

  // The processor's versions are checked (WrongIfcVersion); a null
  // processor is exceptions::error 87. On a closed scheduler the task is
  // cancelled at once.
  virtual void schedule_once(const std::shared_ptr<basic_task>& task,
                             const std::shared_ptr<task_processor_ifc>& processor,
                             std::shared_ptr<schedule_trigger_ifc> trigger, bool exact) = 0;
  virtual void schedule_repetitive(const std::shared_ptr<basic_task>& client_task,
                                   std::shared_ptr<repetitive_task_state> state,
                                   std::shared_ptr<repetitive_work_ifc> work,
                                   const std::shared_ptr<task_processor_ifc>& processor,
                                   std::shared_ptr<schedule_trigger_ifc> trigger, bool exact) = 0;
  // Removes the task's entries without cancelling it.
  virtual void remove(const std::shared_ptr<basic_task>& task) = 0;
  virtual void stop_accepting() = 0;
  virtual bool is_closed() const = 0;
  // Cancels every entry and waits for the scheduler thread.
  virtual void close() = 0;
  virtual void restart_startup_window() = 0;
  virtual void set_start_delay(duration d) = 0;
  virtual duration get_start_delay() = 0;
  virtual void set_jitter(duration d) = 0;
  virtual duration get_jitter() = 0;
  virtual void set_max_sleep(duration d) = 0;
  virtual duration get_max_sleep() = 0;
  virtual void wake() = 0;
};

class task_scheduler : public task_scheduler_ifc,
                       public std::enable_shared_from_this<task_scheduler> {
 public:
  static std::shared_ptr<task_scheduler> create();
  ~task_scheduler() override;

  void schedule_once(const std::shared_ptr<basic_task>& task,
                     const std::shared_ptr<task_processor_ifc>& processor,
                     std::shared_ptr<schedule_trigger_ifc> trigger, bool exact) override;
  void schedule_repetitive(const std::shared_ptr<basic_task>& client_task,
                           std::shared_ptr<repetitive_task_state> state,
                           std::shared_ptr<repetitive_work_ifc> work,
                           const std::shared_ptr<task_processor_ifc>& processor,
                           std::shared_ptr<schedule_trigger_ifc> trigger, bool exact) override;
  void remove(const std::shared_ptr<basic_task>& task) override;
  void stop_accepting() override;
  bool is_closed() const override;
  void close() override;
  void restart_startup_window() override;
  void set_start_delay(duration d) override;
  duration get_start_delay() override;
  void set_jitter(duration d) override;
  duration get_jitter() override;
  void set_max_sleep(duration d) override;
  duration get_max_sleep() override;
  void wake() override;

  // close(), waiting for the scheduler thread at most `timeout`; false when
  // it has not ended by then.
  bool close_within(duration timeout);
  // The checker's look: a scheduler with entries but without a live thread
  // is reported (a fatal-condition notice each time) and gets a new thread.
  void check_scheduler_state();

  std::shared_ptr<thread> scheduler_thread_ForTesting() { return thread_.load(); }
  std::size_t entry_count_ForTesting();

  class TaskParams;
  class SingleTaskParams;
  class RepetitiveTaskParams;

 protected:
  task_scheduler();

 private:
  struct due_entry {
    std::shared_ptr<TaskParams> entry;
    bool stays = false;
  };

  void schedule_entry(const std::shared_ptr<TaskParams>& entry);
  void remove_params(const TaskParams* entry);
  std::shared_ptr<thread> GetSchedulerThread();
  static void scheduler_loop(const std::weak_ptr<task_scheduler>& scheduler);
  duration run_due_tasks();
  std::vector<due_entry> collect_due_tasks(duration& next_sleep);
  duration next_due_time(TaskParams& entry);
  // Wakes the thread when there is one (made when `create` says so).
  void wake_thread(bool create);

  std::atomic<bool> closed_{false};
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<TaskParams>> entries_;  // guarded by lock_, insertion order
  atomic_shared_ptr<thread> thread_;
  tick_time window_end_ = 0;                                   // guarded by lock_
  tick_time window_start_ = 0;                                 // guarded by lock_
  tick_time first_schedule_time_ = 0;                          // guarded by lock_
  duration start_delay_;                                       // guarded by lock_
  duration jitter_;                                            // guarded by lock_
  duration max_sleep_;                                         // guarded by lock_
  std::mt19937 random_;                                        // guarded by lock_
  std::uniform_real_distribution<double> fraction_{0.0, 1.0};  // guarded by lock_
};

}  // namespace vrl::tasklib
