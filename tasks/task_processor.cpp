#include "tasks/task_processor.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "core/exceptions.h"
#include "core/process/lifetime.h"
#include "core/text/format.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/win32.h"
#include "tasks/internal/cpu_load.h"
#include "tasks/internal/log.h"

namespace vrl::tasklib {

namespace {

// After creation or touch() the state check stays quiet this long.
constexpr duration check_quiet_time = duration(180'000'000);
// At most one extra worker per this time and pool.
constexpr duration extra_worker_interval = duration(60'000'000);
// How long a submitter waits for room in a full queue.
constexpr duration room_wait = duration(1'000'000);
// How long adding a worker to a pool closed (by close()) meanwhile waits for
// it to end.
constexpr duration closed_worker_wait = duration(5'000'000);
// How long a worker that found no memory to take its next task sleeps
// before it tries again (ms).
constexpr std::uint32_t kRetryAfterShortage = 100;

std::once_flag g_no_worker_reported;
std::once_flag g_idle_not_taking_reported;

void report_stall_once(std::once_flag& once, const std::string& name, const char* what) {
  std::call_once(once, [&] {
    exceptions::report_fatal(vrl::format("task_processor ({}): {}.", name, what).c_str());
  });
}

class constructible_task_processor final : public task_processor {
 public:
  constructible_task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                               std::string name)
      : task_processor(std::move(policy), std::move(name)) {}
};

}  // namespace

// ---- Workers
// -------------------------------------------------------------------------------------

// A worker thread of one pool, named after it. It holds its pool weakly: a
// pool that goes away while a worker still runs is simply not found again,
// and the worker ends.
class task_processor::task_processor_thread final : public thread {
 public:
  task_processor_thread(const std::shared_ptr<task_processor>& processor,
                        std::shared_ptr<task_processor_thread_policy_ifc> policy)
      : thread(processor->name()),
        processor_(processor),
        owner_(processor.get()),
        policy_(std::move(policy)) {
    check_interface_version<task_processor_thread_policy_ifc>(*policy_);
  }

  const task_processor* owner() const noexcept { return owner_; }

  // The task being run, for the report of a pool that would not end.
  void set_current(const std::shared_ptr<task_ifc>& task) {
    std::lock_guard<std::mutex> lock(current_lock_);
    current_ = task;
  }
  std::string current_name() {
    std::shared_ptr<task_ifc> task;
    {
      std::lock_guard<std::mutex> lock(current_lock_);
      task = current_.lock();
    }
    return task ? task->get_name() : std::string();
  }

  // Known to the pool only: set once the worker has left (guarded by the
  // pool's lock), so that a late add_worker does not list it again.
  bool exited = false;

 protected:
  void execute() override;
  void end_run(std::shared_ptr<runnable> self) override {
    if (const std::shared_ptr<task_processor> processor = processor_.lock())
      processor->worker_exited(*this);
    thread::end_run(std::move(self));
  }

 private:
  const std::weak_ptr<task_processor> processor_;
  const task_processor* const owner_;  // identity only
  const std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  std::mutex current_lock_;
  std::weak_ptr<task_ifc> current_;  // guarded by current_lock_
};

void task_processor::task_processor_thread::execute() {
  const std::uint32_t own_id = id();
  const wrappers::basic_shared_handle own_handle = handle();
  this_task_cancellation_ifc* const current_work = get_this_task_cancellation();
  tick_time last_end = monotonic_clock::now();
  std::int32_t current_priority = platform::get_thread_priority(own_handle);
  for (;;) {
    const duration idle = ticks_to_duration(monotonic_clock::now() - last_end);
    std::shared_ptr<task_ifc> task;
    try {
      const std::shared_ptr<task_processor> processor = processor_.lock();
      if (!processor) return;
      task = processor->take_next_task(*this, idle);
    } catch (const std::bad_alloc&) {
      // Memory ran short for the pool's books (its idle list): the queue
      // keeps its tasks, and the worker tries again a moment later.
      if (current_work->sleep(kRetryAfterShortage)) return;
      continue;
    }
    if (!task) {
      if (current_work->sleep(duration_to_wait_ms(policy_->idle_wait_time(idle)))) return;
      continue;
    }

    // Waiters learn which thread runs the task (they watch it from now on);
    // told outside the pool's lock, as it wakes them.
    std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
    ended->set_running_thread(own_id, own_handle);
    const std::int32_t p = policy_->task_priority();
    if (p != current_priority) platform::set_thread_priority(own_handle, p);
    task->run(false);
    std::shared_ptr<task_processor> processor = processor_.lock();
    const bool observed = processor && processor->has_observer();
    // Without memory for its name the observer hears it unnamed: the task's
    // end comes first.
    std::string name;
    if (observed) {
      try {
        name = task->get_name();
      } catch (const std::bad_alloc&) {
      }
    }
    // Back to the idle priority whatever the task did to it; a priority the
    // thread still has is not set again (two system calls per task).
    current_priority = policy_->idle_priority();
    if (platform::get_thread_priority(own_handle) != current_priority)
      platform::set_thread_priority(own_handle, current_priority);
    // The task may go with this reference; its end is told after that.
    set_current(nullptr);
    task.reset();
    ended->set_ended();
    ended.reset();
    last_end = monotonic_clock::now();
    if (observed) {
      if (const auto observer = processor->get_observer()) observer->on_task_done(name);
    }
    processor.reset();
    // A wake meant for the idle time before this task must not cut the next
    // sleep short.
    if (!is_cancelled()) reset_wake();
  }
}

// ---- The pool
// --------------------------------------------------------------------------------------

bool task_processor::later::operator()(const queue_entry& a, const queue_entry& b) const noexcept {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.enqueued != b.enqueued) return a.enqueued > b.enqueued;
  return a.sequence > b.sequence;
}

std::shared_ptr<task_processor> task_processor::create(
    std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name) {
  if (!policy)
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER),
                            "A task processor needs a thread policy");
  return std::make_shared<constructible_task_processor>(std::move(policy), std::move(name));
}

task_processor::task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                               std::string name)
    : room_event_(platform::create_event(true, true)),
      policy_(std::move(policy)),
      name_(name.empty() ? "task_processor" : std::move(name)) {
  const tick_time now = monotonic_clock::now();
  touch_time_ = now;
  extra_worker_time_ = now;
}

task_processor::~task_processor() {
  closed_.store(true, std::memory_order_release);
  try {
    close();
    cancel_idle_workers();
    wait_workers(duration::infinite(), true);
  } catch (const std::exception&) {
    detail::log_caught_exception(std::current_exception());
  }
}

task_processor::queue_entry task_processor::pop_first() {
  const bool over = queue_.size() > room_limit;
  std::pop_heap(queue_.begin(), queue_.end(), later());
  queue_entry entry = std::move(queue_.back());
  queue_.pop_back();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (over && queue_.size() <= room_limit) platform::set_event(room_event_);
  return entry;
}

void task_processor::remove_idle(const task_processor_thread* worker) noexcept {
  const auto it = std::find(idle_.begin(), idle_.end(), worker);
  if (it != idle_.end()) idle_.erase(it);
}

void task_processor::submit(const std::shared_ptr<task_ifc>& task, std::uint8_t priority) {
  // The result is not examined: after a second the task is queued anyway.
  if (queued_.load(std::memory_order_relaxed) > room_limit)
    wait_event_cancellable(room_event_, room_wait);
  enqueue_result r;
  {
    std::lock_guard<std::mutex> lock(lock_);
    r = enqueue(task, priority);
  }
  if (r.cancel_task) task->get_cancellation().cancel();
  if (r.wake) r.wake->wake();
  if (r.start_worker) start_worker();
}

task_processor::enqueue_result task_processor::enqueue(const std::shared_ptr<task_ifc>& task,
                                                       std::uint8_t priority) {
  enqueue_result r;
  if (closed_.load(std::memory_order_acquire)) {
    r.cancel_task = true;  // outside the lock: the task runs on the caller
    return r;
  }
  task->bind_processor(shared_from_this());
  if (task->get_cancellation().is_cancelled()) return r;

  const bool was_empty = queue_.empty();
  queue_.push_back({task, priority, monotonic_clock::now(), ++sequence_});
  std::push_heap(queue_.begin(), queue_.end(), later());
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.size() > room_limit) platform::reset_event(room_event_);

  if (!idle_.empty()) {
    task_processor_thread* worker = idle_.back();
    idle_.pop_back();
    r.wake = std::static_pointer_cast<task_processor_thread>(worker->shared_from_this());
    return r;
  }
  const auto count =
      static_cast<std::uint32_t>(starting_.load(std::memory_order_acquire)) + workers_.size();
  if (priority != 0 || policy_->can_start_thread(static_cast<std::uint32_t>(count))) {
    r.start_worker = true;
  } else if (!was_empty) {
    check_state_no_lock(r.start_worker);
  }
  if (r.start_worker) starting_.fetch_add(1, std::memory_order_acq_rel);
  return r;
}

std::shared_ptr<task_processor::task_processor_thread> task_processor::create_worker() {
  auto worker = std::make_shared<task_processor_thread>(shared_from_this(), policy_);
  worker->start(policy_->start_priority());
  return worker;
}

void task_processor::add_worker(const std::shared_ptr<task_processor_thread>& worker) {
  // After stop_accepting() the worker is still wanted: it may be the only one
  // for the tasks queued before, and leaves by itself once they are taken.
  // Only a close() that came meanwhile (and missed it) cancels it.
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    cancel = workers_cancelled_;
    if (!cancel && !worker->exited) workers_.push_back(worker);
    // Always: a worker that is not listed is not starting either.
    starting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (cancel) {
    worker->cancel();
    worker->wait_for(closed_worker_wait);
  }
}

void task_processor::start_worker() {
  bool counted = true;  // starting_ still counts this worker
  try {
    const std::shared_ptr<task_processor_thread> worker = create_worker();
    counted = false;
    add_worker(worker);
    return;
  } catch (const std::exception&) {
    detail::log_caught_exception(std::current_exception());
  }
  // A worker that cannot start costs no task: the workers there are take
  // the queue; with none left and none coming, this thread runs it.
  std::vector<queue_entry> stranded;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (counted) starting_.fetch_sub(1, std::memory_order_acq_rel);
    if (workers_.empty() && starting_.load(std::memory_order_acquire) == 0) {
      stranded.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
      platform::set_event(room_event_);
    }
  }
  std::make_heap(stranded.begin(), stranded.end(), later());
  while (!stranded.empty()) {
    std::pop_heap(stranded.begin(), stranded.end(), later());
    const std::shared_ptr<task_ifc> task = std::move(stranded.back().task);
    stranded.pop_back();
    // A cancellation or another thread may have claimed it meanwhile.
    if (!task->try_start()) continue;
    try {
      task->run(true);
    } catch (const std::exception&) {
      detail::log_caught_exception(std::current_exception());
    }
  }
}

std::shared_ptr<task_ifc> task_processor::take_next_task(task_processor_thread& worker,
                                                         duration idle) {
  std::vector<queue_entry> dropped;  // released after the lock
  std::shared_ptr<task_processor_thread> leaving;
  std::shared_ptr<task_ifc> taken;
  bool leave = false;
  {
    entering_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> lock(lock_);
    entering_.fetch_sub(1, std::memory_order_acq_rel);
    remove_idle(&worker);
    while (!queue_.empty()) {
      queue_entry entry = pop_first();
      if (!entry.task->try_start()) {
        dropped.push_back(std::move(entry));  // started elsewhere
        continue;
      }
      policy_->on_task_taken(*this, worker);
      last_take_time_ = monotonic_clock::now();
      worker.set_current(entry.task);
      taken = std::move(entry.task);
      break;
    }
    if (!taken) {
      const bool closed = closed_.load(std::memory_order_acquire);
      bool exit = closed;
      if (!closed) {
        // The workers really waiting, this one included; never below one.
        const auto waiting =
            static_cast<std::int64_t>(idle_.size()) - entering_.load(std::memory_order_acquire);
        const auto idle_count = static_cast<std::uint32_t>(std::max<std::int64_t>(waiting, 0) + 1);
        const auto count =
            static_cast<std::uint32_t>(starting_.load(std::memory_order_acquire)) + workers_.size();
        exit = policy_->should_thread_exit(*this, worker, idle, static_cast<std::uint32_t>(count),
                                           idle_count);
        if (!exit) idle_.push_back(&worker);
      }
      if (exit) {
        leaving = unlist(worker);
        leave = true;
      }
      last_take_time_ = 0;
    }
  }
  // Its next sleep notices this and ends the worker.
  if (leave) worker.cancel();
  return taken;
}

std::shared_ptr<task_processor::task_processor_thread> task_processor::unlist(
    task_processor_thread& worker) {
  remove_idle(&worker);
  worker.exited = true;
  std::shared_ptr<task_processor_thread> listed;
  const auto it = std::find_if(workers_.begin(), workers_.end(),
                               [&](const auto& w) { return w.get() == &worker; });
  if (it != workers_.end()) {
    listed = std::move(*it);
    workers_.erase(it);
  }
  return listed;
}

void task_processor::worker_exited(task_processor_thread& worker) {
  std::shared_ptr<task_processor_thread> leaving;  // released after the lock
  std::lock_guard<std::mutex> lock(lock_);
  leaving = unlist(worker);
}

void task_processor::run_inline(const std::shared_ptr<task_ifc>& task, bool signal_end) {
  task->bind_processor(shared_from_this());
  task->run(signal_end);
}

bool task_processor::remove(const std::shared_ptr<task_ifc>& task) {
  queue_entry removed;  // released after the lock
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const queue_entry& e) { return e.task == task; });
  if (it == queue_.end()) return false;
  const bool over = queue_.size() > room_limit;
  removed = std::move(*it);
  *it = std::move(queue_.back());
  queue_.pop_back();
  std::make_heap(queue_.begin(), queue_.end(), later());
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (over && queue_.size() <= room_limit) platform::set_event(room_event_);
  return true;
}

void task_processor::stop_accepting() {
  std::lock_guard<std::mutex> lock(lock_);
  closed_.store(true, std::memory_order_release);
}

bool task_processor::is_closed() const { return closed_.load(std::memory_order_acquire); }

void task_processor::close() {
  std::vector<queue_entry> queued;
  std::vector<std::shared_ptr<task_processor_thread>> workers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    closed_.store(true, std::memory_order_release);
    workers_cancelled_ = true;
    queued.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    workers = workers_;
    platform::set_event(room_event_);  // nobody needs to wait for room now
  }
  for (const auto& worker : workers) worker->cancel();
  while (!queued.empty()) {
    std::pop_heap(queued.begin(), queued.end(), later());
    queued.back().task->get_cancellation().cancel();
    queued.pop_back();
  }
  if (const auto observer = get_observer()) observer->on_task_done(std::string());
}

std::shared_ptr<task_ifc> task_processor::pop_queued_task() {
  queue_entry entry;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.empty()) return nullptr;
    entry = pop_first();
  }
  return std::move(entry.task);
}

bool task_processor::close_and_wait(duration timeout) {
  close();
  const std::int64_t start = steady_clock_ns();
  for (;;) {
    const std::shared_ptr<task_ifc> task = pop_queued_task();
    if (!task) return true;
    const duration left = remaining_on_steady_clock(timeout, start);
    if (left.count() <= 0) return false;
    if (!task->get_ended_state()->wait(left)) return false;
  }
}

bool task_processor::wait_threads(duration timeout) {
  cancel_idle_workers();
  return wait_workers(timeout, false);
}

void task_processor::cancel_idle_workers() {
  std::vector<std::shared_ptr<thread>> idle;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (task_processor_thread* worker : idle_)
      idle.push_back(std::static_pointer_cast<thread>(worker->shared_from_this()));
    idle_.clear();
  }
  for (const auto& worker : idle) worker->cancel();
}

bool task_processor::wait_workers(duration timeout, bool cancel) {
  const std::uint32_t budget = duration_to_wait_ms(timeout);
  const bool unlimited = timeout.is_infinite() || budget == win::INFINITE;
  const std::uint32_t deadline = platform::tick_count_ms() + budget;
  const std::uint32_t self = platform::current_thread_id();
  for (;;) {
    const std::uint32_t now = platform::tick_count_ms();
    std::shared_ptr<thread> chosen;
    thread::ClassData* registry = thread::ClassData::instance_if_alive();
    if (registry != nullptr && !lifetime::is_dll_shutdown_in_progress()) {
      for (const auto& [id, entry] : registry->snapshot()) {
        const std::shared_ptr<thread> t = entry.object.lock();
        const auto* worker = dynamic_cast<const task_processor_thread*>(t.get());
        if (worker == nullptr || worker->owner() != this) continue;
        if (cancel) t->cancel();
        if (id == self || (entry.ended_state && entry.ended_state->is_ended())) continue;
        if (!chosen) chosen = t;
      }
    }
    if (!chosen) return true;
    bool ended = false;
    if (unlimited) {
      ended = chosen->wait_for(duration::infinite());
    } else {
      const std::uint32_t left = deadline - now;
      if (left > budget) return false;
      ended = chosen->wait_for(milliseconds_to_duration(left));
    }
    if (!ended) return false;
  }
}

void task_processor::touch() {
  std::lock_guard<std::mutex> lock(lock_);
  touch_time_ = monotonic_clock::now();
}

std::shared_ptr<task_processor_observer_ifc> task_processor::get_observer() const {
  std::lock_guard<std::mutex> lock(observer_lock_);
  return observer_;
}

void task_processor::set_observer(std::shared_ptr<task_processor_observer_ifc> observer) {
  std::lock_guard<std::mutex> lock(observer_lock_);
  observer_set_.store(observer != nullptr, std::memory_order_release);
  observer_.swap(observer);  // the old one goes after the lock
}

std::shared_ptr<task_processor_observer_ifc> task_processor::set_observer_if_none(
    std::shared_ptr<task_processor_observer_ifc> observer) {
  std::lock_guard<std::mutex> lock(observer_lock_);
  if (!observer_ && observer) {
    observer_ = std::move(observer);
    observer_set_.store(true, std::memory_order_release);
  }
  return observer_;
}

std::vector<std::string> task_processor::running_task_names() {
  std::vector<std::shared_ptr<task_processor_thread>> workers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    workers = workers_;
  }
  std::vector<std::string> names;
  for (const auto& worker : workers) {
    std::string name = worker->current_name();
    if (!name.empty()) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t task_processor::worker_count_ForTesting() {
  std::lock_guard<std::mutex> lock(lock_);
  return workers_.size() + static_cast<std::size_t>(starting_.load(std::memory_order_acquire));
}

std::size_t task_processor::queued_ForTesting() {
  std::lock_guard<std::mutex> lock(lock_);
  return queue_.size();
}

// ---- The state check
// -----------------------------------------------------------------------------

void task_processor::check_state() {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    check_state_no_lock(start);
    if (start) starting_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (start) start_worker();
}

void task_processor::check_state_no_lock(bool& start_worker) {
  start_worker = false;
  try {
    // Runs on submissions while every worker is busy: the stream formats
    // nothing when no sink takes debug lines.
    log::log_stream(log::level::debug, detail::log_source_tasks)
        << "Check task processor state started for " << name_;
    if (closed_.load(std::memory_order_acquire) || queue_.empty()) return;
    const tick_time now = monotonic_clock::now();
    if (is_check_suppressed(now)) return;

    const queue_entry& first = queue_.front();
    bool busy = false;
    if (last_take_time_ != 0) {
      const tick_time base = std::max(last_take_time_, first.enqueued);
      busy = add_duration(base, policy_->busy_alarm()) < now;
    }
    const bool waited = add_duration(first.enqueued, policy_->task_wait_alarm()) < now;
    if (!busy && !waited) return;

    if (workers_.empty() && starting_.load(std::memory_order_acquire) == 0) {
      report_stall_once(g_no_worker_reported, name_, "no processor thread is created and running");
      start_worker = true;
      return;
    }
    if (static_cast<std::int64_t>(idle_.size()) > entering_.load(std::memory_order_acquire)) {
      report_stall_once(g_idle_not_taking_reported, name_, "waiting threads do not extract tasks");
      for (task_processor_thread* worker : idle_) worker->wake();
      idle_.clear();
      return;
    }
    if (starting_.load(std::memory_order_acquire) == 0) {
      const bool reported = busy ? policy_->report_all_threads_busy(name_)
                                 : policy_->report_task_not_processed(name_);
      if (reported) start_worker = may_request_extra_worker(now);
    }
    detail::write_log(log::level::debug, detail::log_source_tasks,
                      "Check task processor state ended");
  } catch (const std::exception&) {
    start_worker = false;
    detail::log_caught_exception(std::current_exception(),
                                 "vrl::tasklib::task_processor::CheckProcessorState_NoLock");
  }
}

bool task_processor::is_check_suppressed(tick_time now) {
  if (now <= add_duration(touch_time_, check_quiet_time)) return true;
  return detail::cpu_load::instance().is_busy(now);
}

bool task_processor::may_request_extra_worker(tick_time now) {
  if (now < add_duration(extra_worker_time_, extra_worker_interval)) return false;
  extra_worker_time_ = now;
  return true;
}

}  // namespace vrl::tasklib
