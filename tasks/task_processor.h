// Task processors: named thread pools.
//
// Clients submit tasks with a priority; workers take them highest priority
// first, oldest first among equals, and run them. The pool starts workers on
// demand as its thread policy allows (a task of a non-zero priority always
// gets one), keeps idle workers in a list and wakes the most recently idle
// one for a new task, and lets idle workers go when the policy agrees. A
// queue above 16,384 tasks slows each submitter down by up to a second.
//
// The pool also watches itself: when its first task has waited too long or
// nothing was taken for too long while tasks wait, the state check makes a
// fatal-condition notice once per process and asks for one extra worker at
// most once a minute. It stays quiet for three minutes after creation or
// touch(), and while the machine is more than 95 % busy.
//
// Open -> stop_accepting() (queued tasks still run, new ones are cancelled)
// or close() (queued tasks are cancelled, workers cancelled) -> closed, for
// good. Destroying a processor closes it and waits for its workers.
//
// Any thread may submit, remove, close or check. Tasks, priority changes,
// the observer and every cancellation run outside the pool's lock, so task
// code may use the pool freely; a cancelled task runs on the cancelling
// thread (see tasks/task.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "tasks/task_ifc.h"
#include "tasks/thread.h"
#include "tasks/thread_policy.h"
#include "tasks/time.h"

namespace vrl::tasklib {

class task_processor : public task_processor_ifc,
                       public std::enable_shared_from_this<task_processor> {
 public:
  // Above this many queued tasks a submitter waits for room.
  static constexpr std::size_t room_limit = 0x4000;

  // A new pool (no worker yet). An empty name becomes "task_processor".
  // Throws exceptions::error 87 without a policy.
  static std::shared_ptr<task_processor> create(
      std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name);

  // Closes the pool and waits, without a limit, for its workers.
  ~task_processor() override;

  // Binds the task to this pool and queues it. A task cancelled before is
  // not queued; on a closed pool the task is cancelled. Throws
  // task_is_already_submitted (another live pool holds the task) and
  // canceled_exception (the caller's work was cancelled while it waited
  // for room). A worker that cannot be started is logged, and costs no
  // task: the pool's other workers take it, or, where there are none, the
  // calling thread runs what is queued before it returns.
  void submit(const std::shared_ptr<task_ifc>& task, std::uint8_t priority) override;
  void run_inline(const std::shared_ptr<task_ifc>& task, bool signal_end) override;
  bool remove(const std::shared_ptr<task_ifc>& task) override;
  void stop_accepting() override;
  bool is_closed() const override;
  void close() override;
  // close(), then waits for tasks queued meanwhile; false on time-out.
  bool close_and_wait(duration timeout) override;
  // Cancels the idle workers and waits for every worker; false on time-out.
  bool wait_threads(duration timeout) override;
  void touch() override;
  std::shared_ptr<task_processor_observer_ifc> get_observer() const override;
  void set_observer(std::shared_ptr<task_processor_observer_ifc> observer) override;
  std::shared_ptr<task_processor_observer_ifc> set_observer_if_none(
      std::shared_ptr<task_processor_observer_ifc> observer) override;

  // The state check (the task checker runs it for the global pool).
  void check_state();

  const std::string& name() const noexcept { return name_; }
  // The names of the tasks the workers are running now, sorted.
  std::vector<std::string> running_task_names();

  // Workers listed or being started.
  std::size_t worker_count_ForTesting();
  std::size_t queued_ForTesting();

  class task_processor_thread;

 protected:
  task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name);

 private:
  struct queue_entry {
    std::shared_ptr<task_ifc> task;
    std::uint8_t priority = 0;
    tick_time enqueued = 0;
    std::uint64_t sequence = 0;  // orders equal priorities and times
  };
  // The heap's order: the entry that `a` is less urgent than comes first.
  struct later {
    bool operator()(const queue_entry& a, const queue_entry& b) const noexcept;
  };
  struct enqueue_result {
    bool cancel_task = false;
    bool start_worker = false;
    std::shared_ptr<task_processor_thread> wake;
  };

  // All REQUIRE lock_.
  enqueue_result enqueue(const std::shared_ptr<task_ifc>& task, std::uint8_t priority);
  queue_entry pop_first();
  void remove_idle(const task_processor_thread* worker) noexcept;
  // Takes a leaving worker off both lists; the pool's reference is handed
  // back, to be released after the lock.
  std::shared_ptr<task_processor_thread> unlist(task_processor_thread& worker);
  void check_state_no_lock(bool& start_worker);
  bool is_check_suppressed(tick_time now);
  bool may_request_extra_worker(tick_time now);

  // Called by workers.
  std::shared_ptr<task_ifc> take_next_task(task_processor_thread& worker, duration idle);
  void worker_exited(task_processor_thread& worker);
  bool has_observer() const noexcept { return observer_set_.load(std::memory_order_acquire); }

  // Starts one worker for which `starting_` was raised; where none starts
  // and none is left to serve the queue, runs the queue on this thread.
  void start_worker();
  std::shared_ptr<task_processor_thread> create_worker();
  void add_worker(const std::shared_ptr<task_processor_thread>& worker);
  std::shared_ptr<task_ifc> pop_queued_task();
  void cancel_idle_workers();
  // Waits for every registered worker of this pool but the calling thread;
  // with `cancel`, cancels them first.
  bool wait_workers(duration timeout, bool cancel);

  std::atomic<bool> closed_{false};
  mutable std::mutex lock_;
  bool workers_cancelled_ = false;      // guarded by lock_: close() ran, a late worker is cancelled
  std::vector<queue_entry> queue_;      // guarded by lock_, a heap ordered by `later`
  std::atomic<std::size_t> queued_{0};  // the queue's length, for the room test
  std::uint64_t sequence_ = 0;          // guarded by lock_
  wrappers::basic_shared_handle room_event_;
  const std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  std::vector<task_processor_thread*> idle_;  // guarded by lock_; each also in workers_
  std::vector<std::shared_ptr<task_processor_thread>> workers_;  // guarded by lock_
  std::atomic<std::int32_t> starting_{0};
  std::atomic<std::int32_t> entering_{0};
  const std::string name_;
  tick_time touch_time_ = 0;         // guarded by lock_
  tick_time extra_worker_time_ = 0;  // guarded by lock_
  tick_time last_take_time_ = 0;     // guarded by lock_
  mutable std::mutex observer_lock_;
  std::shared_ptr<task_processor_observer_ifc> observer_;  // guarded by observer_lock_
  std::atomic<bool> observer_set_{false};
};

namespace detail {

// The program's start: makes the machine-load estimate of the state checks
// and takes its first sample, so that the first check compares with it.
void init_cpu_load();

}  // namespace detail
}  // namespace vrl::tasklib
