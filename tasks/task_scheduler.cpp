/*
 * Turns due schedule triggers into submissions to task processors. Entries sit in one list under
 * the scheduler lock; a scheduler thread, made on demand, copies the list each pass, asks each
 * entry whether it is due, submits due ones outside the lock, unlists finished ones and sleeps
 * until the nearest due time. A single entry submits its task once. A repetitive entry submits one
 * period task at a time until its trigger stops advancing, the work fails or the client task is
 * cancelled, and then releases its shared data, whose destruction ends the client task.
 */
#include "tasks/task_scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/exceptions.h"
#include "core/random.h"
#include "platform/thread.h"
#include "platform/win32.h"
#include "tasks/internal/log.h"

namespace vrl::tasklib {

// ---- repetitive_task_state
// ------------------------------------------------------------------------

std::exception_ptr repetitive_task_state::get_exception() const {
  // Reads and set_exception's swap both hold the recursive mutex from get_shared_ptr_atomic_mutex,
  // so a reader never sees a half-replaced exception pointer.
  std::lock_guard<std::recursive_mutex> lock(
      impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex());
  return exception_;
}

void repetitive_task_state::set_exception(std::exception_ptr e) {
  std::lock_guard<std::recursive_mutex> lock(
      impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex());
  exception_.swap(e);  // the old one goes after the lock
}

// ---- Entries
// -------------------------------------------------------------------------------------------

class task_scheduler::TaskParams {
 public:
  TaskParams(bool exact, std::weak_ptr<task_scheduler> scheduler,
             std::shared_ptr<task_processor_ifc> processor)
      : exact(exact), scheduler(std::move(scheduler)), processor(std::move(processor)) {
    // A null processor is refused with ERROR_INVALID_PARAMETER before any entry exists; each
    // accepted processor then goes through the version check.
    if (!this->processor)
      throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER),
                              "A scheduled task needs a task processor");
    check_task_processor_version(*this->processor);
  }
  virtual ~TaskParams() = default;

  // The task (for repetitive entries the client task); empty when gone.
  virtual std::shared_ptr<basic_task> get_task() = 0;
  // `stays` is what stays_scheduled just returned; a repetitive entry uses it to decide whether
  // this run is its last, a single entry ignores it.
  virtual void run_now(bool stays) = 0;
  virtual void cancel() = 0;
  // Asked only when the entry is due: true puts it in this pass's due list.
  virtual bool should_run() = 0;
  // Receives should_run's answer; false unlists the entry at the end of the pass.
  virtual bool stays_scheduled(bool ran) = 0;
  // True for any listed entry caps the scheduler's sleep at max_sleep_; an infinite time_until_due
  // means never due.
  virtual bool needs_regular_wakeup() = 0;
  virtual duration time_until_due() = 0;

  // Exact entries skip the start-up window spreading in next_due_time.
  const bool exact;
  // Weak, so an entry never keeps its scheduler alive; with the scheduler gone, removals do
  // nothing.
  const std::weak_ptr<task_scheduler> scheduler;
  const std::shared_ptr<task_processor_ifc> processor;
};

class task_scheduler::SingleTaskParams final : public TaskParams {
 public:
  SingleTaskParams(bool exact, const std::shared_ptr<task_scheduler>& scheduler,
                   std::shared_ptr<task_processor_ifc> processor,
                   std::shared_ptr<schedule_trigger_ifc> trigger, std::shared_ptr<basic_task> task)
      : TaskParams(exact, scheduler, std::move(processor)),
        trigger_(std::move(trigger)),
        task_(std::move(task)) {
    // Without a task no callback is registered; get_task then returns null and schedule_entry
    // drops the entry.
    if (!task_) return;
    // Cancelling the task takes its entry out of the scheduler. The entry is
    // named by address only, so the callback holds nothing of it.
    const TaskParams* self = this;
    std::weak_ptr<task_scheduler> weak = scheduler;
    // remove_params only compares `self` with listed addresses, so the callback never dereferences
    // an entry that may already be gone.
    cookie_ = register_cancellation_callback(&task_->get_cancellation(), [weak, self] {
      if (const std::shared_ptr<task_scheduler> s = weak.lock()) s->remove_params(self);
    });
  }

  std::shared_ptr<basic_task> get_task() override { return task_; }
  bool should_run() override { return true; }
  // A single entry leaves the list on the first pass that finds it due.
  bool stays_scheduled(bool) override { return false; }
  bool needs_regular_wakeup() override {
    const std::shared_ptr<schedule_trigger_ifc> trigger = trigger_.load();
    return trigger && trigger->needs_regular_wakeup();
  }
  duration time_until_due() override {
    const std::shared_ptr<schedule_trigger_ifc> trigger = trigger_.load();
    return trigger ? trigger->time_until_due() : duration::infinite();
  }
  void run_now(bool) override {
    // With the trigger cleared the entry is never due again and asks for no regular wake-up, even
    // while a pass still holds it.
    trigger_.exchange(nullptr);
    processor->submit(task_->task_view(), 0);
  }
  // The task's cancellation callback then unlists the entry.
  void cancel() override { task_->cancel(); }

 private:
  atomic_shared_ptr<schedule_trigger_ifc> trigger_;
  const std::shared_ptr<basic_task> task_;
  std::shared_ptr<keep_registered> cookie_;  // released before the task
};

namespace {

// What a repetitive entry shares with its period tasks. Its destruction
// ends the schedule: the client task runs once on the releasing thread (or,
// when it was cancelled, where its cancellation runs it) and then ends.
struct RepetitiveTaskClientData {
  std::shared_ptr<basic_task> client_task;
  std::shared_ptr<schedule_trigger_ifc> trigger;
  std::shared_ptr<repetitive_work_ifc> work;
  std::shared_ptr<repetitive_task_state> state;
  std::shared_ptr<task_processor_ifc> processor;
  std::mutex statistics_lock;
  run_statistics statistics;  // guarded by statistics_lock
  detail::cookie_list cookies;

  ~RepetitiveTaskClientData() {
    // Released first, so the client task's cancellation can no longer reach stop() while it ends.
    cookies.release_all();
    if (!client_task) return;
    try {
      // A failed bind is logged and the end still goes on.
      client_task->bind_processor(processor);
    } catch (const std::exception&) {
      detail::log_caught_exception(std::current_exception());
    }
    // A cancelled client task is run by its cancellation, which may be
    // calling us from under the task's own lock: never run it here then.
    const bool run_here = !client_task->is_cancelled() && client_task->try_start();
    if (run_here) client_task->run(false);
    // The totals of every period are handed over whether or not the task ran here.
    run_statistics totals;
    {
      std::lock_guard<std::mutex> lock(statistics_lock);
      totals = statistics;
    }
    client_task->set_run_statistics(totals);
    // The ended state outlives the task reference, so the task is marked ended only after this
    // reference is gone, and only when it ran here.
    std::shared_ptr<ended_state_ifc> ended = client_task->get_ended_state();
    client_task.reset();
    if (run_here) ended->set_ended();
  }
};

}  // namespace

class task_scheduler::RepetitiveTaskParams final
    : public TaskParams,
      public std::enable_shared_from_this<RepetitiveTaskParams> {
 public:
  class Task;

  static std::shared_ptr<RepetitiveTaskParams> create(
      bool exact, const std::shared_ptr<task_scheduler>& scheduler,
      std::shared_ptr<task_processor_ifc> processor, std::shared_ptr<basic_task> client_task,
      std::shared_ptr<repetitive_task_state> state, std::shared_ptr<repetitive_work_ifc> work,
      std::shared_ptr<schedule_trigger_ifc> trigger) {
    // The entry exists even without a client task, but get_task then returns null and
    // schedule_entry drops it.
    auto entry = std::make_shared<RepetitiveTaskParams>(
        exact, scheduler, processor, client_task ? client_task->get_name() : std::string());
    if (!client_task) return entry;
    auto data = std::make_shared<RepetitiveTaskClientData>();
    data->client_task = client_task;
    data->trigger = std::move(trigger);
    data->work = std::move(work);
    data->state = std::move(state);
    data->processor = std::move(processor);
    entry->client_data_.store(data);
    // Cancelling the client task stops the schedule.
    std::weak_ptr<RepetitiveTaskParams> weak = entry;
    // Weak, so the callback does not keep the entry alive; its cookie lives in the shared data and
    // is released with it.
    data->cookies.add(register_cancellation_callback(&client_task->get_cancellation(), [weak] {
      if (const std::shared_ptr<RepetitiveTaskParams> e = weak.lock()) e->stop();
    }));
    return entry;
  }

  RepetitiveTaskParams(bool exact, const std::shared_ptr<task_scheduler>& scheduler,
                       std::shared_ptr<task_processor_ifc> processor, std::string name)
      : TaskParams(exact, scheduler, std::move(processor)), name_(std::move(name)) {}

  // Null once the client data has been released, which collect_due_tasks takes as a finished
  // entry.
  std::shared_ptr<basic_task> get_task() override {
    const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
    return data ? data->client_task : nullptr;
  }

  bool should_run() override {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // submitted_ keeps a second period out while one is queued or running; the period clears it
    // when it ends.
    if (stopped_ || submitted_.load(std::memory_order_acquire)) return false;
    const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
    if (!data || data->client_task->is_cancelled()) return false;
    return !data->client_task->get_ended_state()->is_ended();
  }

  bool stays_scheduled(bool ran) override {
    const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
    // advance runs on every due pass, whether or not a period was started; its false ends the
    // schedule, and so does a stop or cancellation seen under the lock.
    if (!data || !data->trigger || !data->trigger->advance(ran)) return false;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return !stopped_ && !data->client_task->is_cancelled();
  }

  bool needs_regular_wakeup() override {
    const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
    return data && data->trigger && data->trigger->needs_regular_wakeup();
  }

  duration time_until_due() override {
    const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
    return data && data->trigger ? data->trigger->time_until_due() : duration::infinite();
  }

  void run_now(bool stays) override;
  void cancel() override { stop(); }

  // The client task's cancellation, close() or a failed period: no further
  // period; one that has begun is cancelled, one still queued finds nothing
  // to do.
  void stop();

 private:
  friend class Task;

  void remove_from_scheduler() {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      // stopped_ blocks should_run, run_now and begin_period even where a pass still holds a copy
      // of the entry.
      stopped_ = true;
    }
    if (const std::shared_ptr<task_scheduler> s = scheduler.lock()) s->remove_params(this);
  }
  // Outside every lock: the last reference ends the schedule.
  void release_client_data() {
    // exchange gives the data to one caller only; a period that loaded it earlier keeps it alive
    // until that period ends.
    if (const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.exchange(nullptr))
      data->cookies.release_all();
  }
  // A period begins: the client task to push above it, or null.
  std::shared_ptr<basic_task> begin_period() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
    if (!data || stopped_) return nullptr;
    // Set under the lock, so stop() decides on the same state whether to cancel the period or take
    // its entry away.
    running_.store(true, std::memory_order_release);
    return data->client_task;
  }
  void run_period();
  void fail(std::exception_ptr e) {
    // The failure is recorded in the state, then the entry is marked stopped and unlisted.
    if (const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load())
      if (data->state) data->state->set_exception(std::move(e));
    remove_from_scheduler();
  }

  const std::string name_;
  atomic_shared_ptr<RepetitiveTaskClientData> client_data_;
  std::recursive_mutex lock_;
  bool last_ = false;                   // guarded by lock_: the next period is the last
  // Locks to a live period task while one exists; run_now submits nothing meanwhile.
  std::weak_ptr<Task> period_task_;     // guarded by lock_
  std::atomic<bool> submitted_{false};  // a period task is queued or running
  std::atomic<bool> running_{false};    // a period has begun
  bool stopped_ = false;                // guarded by lock_
};

// One period: runs the work once with the client task on the thread's
// cancellation stack above it, so that the work sees a cancellation of
// either.
class task_scheduler::RepetitiveTaskParams::Task final : public basic_task {
 public:
  Task(std::string name, std::shared_ptr<RepetitiveTaskParams> entry)
      : basic_task(std::move(name)), entry_(std::move(entry)) {}

  // Takes the entry out of a period that has not begun.
  std::shared_ptr<RepetitiveTaskParams> take_entry() { return entry_.exchange(nullptr); }

 protected:
  void begin_run() override {
    basic_task::begin_run();
    if (const std::shared_ptr<RepetitiveTaskParams> entry = entry_.load()) {
      // Kept once it entered: only then does the end leave it.
      std::shared_ptr<basic_task> period = entry->begin_period();
      // On this thread's cancellation stack the work sees a cancellation of the client task as
      // well as of the period; end_run leaves it again.
      if (period) get_this_task_cancellation()->enter(&period->get_cancellation());
      client_task_ = std::move(period);
    }
  }
  void execute() override {
    if (const std::shared_ptr<RepetitiveTaskParams> entry = entry_.load()) entry->run_period();
    // A period cancelled by stop() ends with canceled_exception, which after_execute passes to
    // fail().
    if (is_cancelled()) throw canceled_exception();
  }
  void end_run(std::shared_ptr<runnable> self) override {
    if (client_task_) {
      // Left before the base end_run, balancing begin_run's enter on the same thread.
      get_this_task_cancellation()->leave(&client_task_->get_cancellation());
      client_task_.reset();
    }
    basic_task::end_run(std::move(self));
  }
  void after_execute() override {
    // Any failure of the period is stored in the schedule's state and ends the schedule.
    if (std::exception_ptr e = get_exception()) {
      if (const std::shared_ptr<RepetitiveTaskParams> entry = entry_.load())
        entry->fail(std::move(e));
    }
  }

 private:
  atomic_shared_ptr<RepetitiveTaskParams> entry_;
  std::shared_ptr<basic_task> client_task_;  // this run's thread only
};

void task_scheduler::RepetitiveTaskParams::run_now(bool stays) {
  std::shared_ptr<Task> period;
  std::shared_ptr<task_processor_ifc> target;
  bool finished = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (stopped_) return;
    // last_ takes this call's answer before the one-period check: if a period still runs, it reads
    // last_ at its end and unlists the entry; a later call finding last_ set and no period alive
    // unlists instead of submitting.
    const bool was_last = last_;
    last_ = !stays;
    if (period_task_.lock()) return;  // one period at a time
    if (was_last) {
      finished = true;
    } else {
      period = std::make_shared<Task>(name_, shared_from_this());
      if (period->is_cancelled()) return;
      // Both marks are set before the submission, so should_run and another run_now already see
      // the period while submit runs.
      period_task_ = period;
      submitted_.store(true, std::memory_order_release);
      target = processor;
    }
  }
  if (finished) {
    remove_from_scheduler();
    return;
  }
  // Submitted outside the lock: a closed processor runs the period here.
  try {
    target->submit(period->task_view(), 0);
  } catch (...) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    submitted_.store(false, std::memory_order_release);
    period_task_.reset();
    throw;
  }
}

void task_scheduler::RepetitiveTaskParams::run_period() {
  const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load();
  if (!data) return;
  const thread_time_sample start = thread_time_sample::take();
  // Missing work counts as failed; a failure clears the state's active flag and, after the
  // statistics, ends the schedule.
  const bool ok = data->work && data->work->run_once();
  if (!ok && data->state) data->state->active.store(0, std::memory_order_release);
  // Each period adds one run and its wall, kernel and user time to the totals, which the client
  // task gets at once; a throw here is reported and the period goes on.
  try {
    const thread_time_sample end = thread_time_sample::take();
    run_statistics totals;
    {
      std::lock_guard<std::mutex> lock(data->statistics_lock);
      ++data->statistics.run_count;
      data->statistics.wall_time += end.wall - start.wall;
      data->statistics.kernel_time += end.kernel - start.kernel;
      data->statistics.user_time += end.user - start.user;
      totals = data->statistics;
    }
    data->client_task->set_run_statistics(totals);
  } catch (...) {
    exceptions::report_seh_exception(std::current_exception());
  }
  if (!ok) {
    // submitted_ stays set here; stopped_, set by the removal, already keeps every further period
    // out.
    remove_from_scheduler();
    return;
  }
  bool last = false;
  {
    // Cleared and read under the lock run_now takes, so a racing run_now either saw this period
    // and set last_, read here, or sees none and submits the next.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    submitted_.store(false, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    period_task_.reset();
    last = last_;
  }
  // The trigger may ask for a pass right after a run; wake() makes the scheduler thread if there
  // is none.
  if (data->trigger && data->trigger->wake_after_run()) {
    if (const std::shared_ptr<task_scheduler> s = scheduler.lock()) s->wake();
  }
  if (last) remove_from_scheduler();
}

void task_scheduler::RepetitiveTaskParams::stop() {
  // Unlisting first sets stopped_, so nothing new begins while the period's state is looked at
  // below.
  remove_from_scheduler();
  std::shared_ptr<Task> period;
  std::shared_ptr<RepetitiveTaskParams> taken;  // released after the lock
  bool begun = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    stopped_ = true;
    period = period_task_.lock();
    if (period) {
      begun = running_.load(std::memory_order_acquire);
      // A period not yet begun loses its entry and will run empty; one already begun keeps it.
      if (!begun) taken = period->take_entry();
    }
  }
  // A begun period is cancelled and keeps the client data until it ends. Otherwise the schedule
  // ends here: the state records canceled_exception and the data is released, whose last reference
  // ends the client task.
  if (period && begun) {
    period->cancel();  // its failure ends the schedule
    return;
  }
  if (const std::shared_ptr<RepetitiveTaskClientData> data = client_data_.load())
    if (data->state) data->state->set_exception(std::make_exception_ptr(canceled_exception()));
  release_client_data();
}

// ---- The scheduler
// ----------------------------------------------------------------------------------

namespace {

// A concrete subclass whose default constructor lets create() use make_shared.
class constructible_task_scheduler final : public task_scheduler {
 public:
  constructible_task_scheduler() = default;
};

// Removes from `entries` every entry `match` picks, keeping the order of the
// others; what was removed is handed back to be released after the lock.
template <typename Entries, typename Match>
Entries take_out(Entries& entries, Match match) {
  // stable_partition keeps the order on both sides: entries [A, B, C, D] with B and D matching
  // become [A, C], and [B, D] is handed back.
  Entries removed;
  const auto kept = std::stable_partition(entries.begin(), entries.end(),
                                          [&](const auto& e) { return !match(e); });
  removed.assign(std::make_move_iterator(kept), std::make_move_iterator(entries.end()));
  entries.erase(kept, entries.end());
  return removed;
}

std::int64_t saturating_micros(double value) {
  // Doubles beyond about ±9.2e18 saturate; NaN fails the first test and becomes the maximum.
  if (!(value < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  if (!(value > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::shared_ptr<task_scheduler> task_scheduler::create() {
  return std::make_shared<constructible_task_scheduler>();
}

task_scheduler::task_scheduler()
    : start_delay_(minutes_to_duration(1)),
      jitter_(minutes_to_duration(1)),
      max_sleep_(minutes_to_duration(5)),
      random_(static_cast<std::uint32_t>(random::next_u64())) {}

task_scheduler::~task_scheduler() {
  try {
    // close() waits without limit for the scheduler thread unless this runs on it; a throw is
    // logged, not propagated.
    close();
  } catch (const std::exception&) {
    detail::log_caught_exception(std::current_exception());
  }
}

void task_scheduler::schedule_once(const std::shared_ptr<basic_task>& task,
                                   const std::shared_ptr<task_processor_ifc>& processor,
                                   std::shared_ptr<schedule_trigger_ifc> trigger, bool exact) {
  // shared_from_this needs the scheduler to be owned by a shared_ptr, as create() makes it.
  const std::shared_ptr<task_scheduler> self = shared_from_this();
  schedule_entry(
      std::make_shared<SingleTaskParams>(exact, self, processor, std::move(trigger), task));
}

void task_scheduler::schedule_repetitive(const std::shared_ptr<basic_task>& client_task,
                                         std::shared_ptr<repetitive_task_state> state,
                                         std::shared_ptr<repetitive_work_ifc> work,
                                         const std::shared_ptr<task_processor_ifc>& processor,
                                         std::shared_ptr<schedule_trigger_ifc> trigger,
                                         bool exact) {
  const std::shared_ptr<task_scheduler> self = shared_from_this();
  schedule_entry(RepetitiveTaskParams::create(exact, self, processor, client_task, std::move(state),
                                              std::move(work), std::move(trigger)));
}

void task_scheduler::schedule_entry(const std::shared_ptr<TaskParams>& entry) {
  const std::shared_ptr<basic_task> task = entry->get_task();
  if (!task) return;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The first call is recorded even when its task is cancelled or the scheduler closed;
    // check_scheduler_state waits a minute from it.
    if (first_schedule_time_ == 0) first_schedule_time_ = monotonic_clock::now();
    if (task->is_cancelled()) return;  // its entry goes with the caller's reference
    if (!closed_.load(std::memory_order_acquire)) {
      entries_.push_back(entry);
      added = true;
    }
  }
  // Waiting tasks are not recorded as running on the scheduler thread: that
  // thread ending (and being made again) says nothing about their end.
  const std::shared_ptr<thread> t = added ? GetSchedulerThread() : nullptr;
  if (!t) {
    // Cancelling ends the task: on a closed scheduler it was never listed; when no thread could be
    // made, the task's callback or stop() takes the listed entry back out.
    entry->cancel();
    return;
  }
  t->wake();
}

void task_scheduler::remove(const std::shared_ptr<basic_task>& task) {
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  // Matching entries are only unlisted, not cancelled; `removed` is declared before the guard, so
  // the lock is released first.
  std::lock_guard<std::mutex> lock(lock_);
  removed = take_out(entries_,
                     [&](const std::shared_ptr<TaskParams>& e) { return e->get_task() == task; });
}

// Compares addresses only; an address no longer listed removes nothing.
void task_scheduler::remove_params(const TaskParams* entry) {
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(lock_);
  removed =
      take_out(entries_, [&](const std::shared_ptr<TaskParams>& e) { return e.get() == entry; });
}

void task_scheduler::stop_accepting() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set under lock_, so no schedule_entry can add an entry after close_within has taken the
    // list.
    closed_.store(true, std::memory_order_release);
  }
  if (const std::shared_ptr<thread> t = thread_.load()) t->cancel();
}

bool task_scheduler::is_closed() const { return closed_.load(std::memory_order_acquire); }

void task_scheduler::close() { close_within(duration::infinite()); }

bool task_scheduler::close_within(duration timeout) {
  stop_accepting();
  std::vector<std::shared_ptr<TaskParams>> entries;
  {
    std::lock_guard<std::mutex> lock(lock_);
    entries.swap(entries_);
  }
  for (const auto& entry : entries) entry->cancel();
  entries.clear();
  const std::shared_ptr<thread> t = thread_.load();
  // The last reference may go on the scheduler thread itself.
  if (!t || t->id() == platform::current_thread_id()) return true;
  return t->cancel_and_wait(timeout);
}

void task_scheduler::restart_startup_window() {
  std::lock_guard<std::mutex> lock(lock_);
  // The window runs from start delay to start delay plus jitter after now: with the defaults, from
  // one to two minutes ahead.
  window_start_ = add_duration(monotonic_clock::now(), start_delay_);
  window_end_ = add_duration(window_start_, jitter_);
}

void task_scheduler::set_start_delay(duration d) {
  std::lock_guard<std::mutex> lock(lock_);
  start_delay_ = d;
}

duration task_scheduler::get_start_delay() {
  std::lock_guard<std::mutex> lock(lock_);
  return start_delay_;
}

void task_scheduler::set_jitter(duration d) {
  std::lock_guard<std::mutex> lock(lock_);
  jitter_ = d;
}

duration task_scheduler::get_jitter() {
  std::lock_guard<std::mutex> lock(lock_);
  return jitter_;
}

void task_scheduler::set_max_sleep(duration d) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    max_sleep_ = d;
  }
  // Wakes an existing thread only, so the new cap applies from the next pass.
  wake_thread(false);
}

duration task_scheduler::get_max_sleep() {
  std::lock_guard<std::mutex> lock(lock_);
  return max_sleep_;
}

void task_scheduler::wake() { wake_thread(true); }

void task_scheduler::wake_thread(bool create) {
  const std::shared_ptr<thread> t = create ? GetSchedulerThread() : thread_.load();
  if (t) t->wake();
}

std::size_t task_scheduler::entry_count_ForTesting() {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_.size();
}

std::shared_ptr<thread> task_scheduler::GetSchedulerThread() {
  std::shared_ptr<thread> current = thread_.load();
  // A thread that has not ended is reused; once closed, whatever is there is returned, possibly
  // null or ended.
  if (current && !current->has_ended()) return current;
  if (is_closed()) return current;
  try {
    std::weak_ptr<task_scheduler> weak = weak_from_this();
    std::shared_ptr<thread> made =
        thread::create("task_scheduler_impl", [weak] { scheduler_loop(weak); });
    made->start(0);
    std::shared_ptr<thread> expected = current;
    // Two callers may race here: the loser cancels and waits for its own thread and returns the
    // winner's.
    if (thread_.compare_exchange(expected, made)) return made;
    made->cancel_and_wait(duration::infinite());
    return expected;
  } catch (const std::exception&) {
    detail::log_caught_exception(std::current_exception(),
                                 "vrl::tasklib::task_scheduler::GetSchedulerThread",
                                 detail::log_source_tasklib);
    // A thread that cannot be made is logged and reported as null; schedule_entry then cancels its
    // entry.
    return nullptr;
  }
}

void task_scheduler::scheduler_loop(const std::weak_ptr<task_scheduler>& scheduler) {
  for (;;) {
    duration sleep;
    try {
      // Held for a pass only: a scheduler nobody else holds ends its thread.
      const std::shared_ptr<task_scheduler> self = scheduler.lock();
      if (!self) return;
      sleep = self->run_due_tasks();
    } catch (const std::exception&) {
      // A failing pass is logged and the loop tries again ten seconds later.
      detail::log_caught_exception(std::current_exception(), {}, detail::log_source_tasklib);
      sleep_cancellable(seconds_to_duration(10));
      continue;
    }
    // A due time that has already come (zero or less) still sleeps one millisecond before the next
    // pass.
    sleep_cancellable(duration_less(duration::zero(), sleep) ? sleep : milliseconds_to_duration(1));
  }
}

duration task_scheduler::run_due_tasks() {
  duration next_sleep;
  const std::vector<due_entry> due = collect_due_tasks(next_sleep);
  // Entries that left the list belong to this pass alone: each is submitted
  // or, when that fails, cancelled, so that its task ends either way. A
  // close() cuts a wait for room in a full pool short (canceled_exception);
  // the pass still goes through the rest. Entries that stay are close()'s.
  for (const due_entry& d : due) {
    try {
      d.entry->run_now(d.stays);
      continue;
    } catch (const canceled_exception&) {
    } catch (const std::exception&) {
      detail::log_caught_exception(std::current_exception(), {}, detail::log_source_tasklib);
    }
    if (!d.stays) d.entry->cancel();
  }
  return next_sleep;
}

std::vector<task_scheduler::due_entry> task_scheduler::collect_due_tasks(duration& next_sleep) {
  next_sleep = duration::infinite();
  bool cap = false;
  std::vector<std::shared_ptr<TaskParams>> entries;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Entries are asked on a copy, outside the lock, so trigger and entry code never runs under
    // lock_.
    entries = entries_;
  }
  std::vector<due_entry> due;
  std::vector<const TaskParams*> finished;
  for (const auto& entry : entries) {
    // An entry without a task, such as a repetitive one whose client data is gone, is unlisted.
    if (!entry->get_task()) {
      finished.push_back(entry.get());
      continue;
    }
    duration delay = next_due_time(*entry);
    if (delay.count() <= 0) {
      const bool run = entry->should_run();
      const bool stays = entry->stays_scheduled(run);
      if (run) due.push_back({entry, stays});
      if (!stays) {
        finished.push_back(entry.get());
        continue;
      }
      // Recomputed after advance, so a staying entry counts its next due time instead of the one
      // just passed.
      delay = next_due_time(*entry);
    }
    // Example: an entry due in ten minutes that needs regular wake-ups, with max_sleep_ at five
    // minutes, makes the thread sleep five minutes.
    if (entry->needs_regular_wakeup()) cap = true;
    if (duration_less(delay, next_sleep)) next_sleep = delay;
  }
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(lock_);
  if (cap && duration_less(max_sleep_, next_sleep)) next_sleep = max_sleep_;
  // Removal by address, so entries unlisted by others since the copy are simply not found.
  removed = take_out(entries_, [&](const std::shared_ptr<TaskParams>& e) {
    return std::find(finished.begin(), finished.end(), e.get()) != finished.end();
  });
  return due;
}

duration task_scheduler::next_due_time(TaskParams& entry) {
  const duration d = entry.time_until_due();
  // Example: window start 60 s ahead, end 120 s ahead, jitter 60 s, d = 10 s, u = 0.5: d falls
  // before the window end, j = 30 s, and the larger of d and 90 s is returned. A new u is drawn on
  // each call.
  if (d.is_infinite() || entry.exact) return d;
  const tick_time now = monotonic_clock::now();
  std::lock_guard<std::mutex> lock(lock_);
  const duration w = ticks_to_duration(window_end_ - now);
  if (!duration_less(d, w)) return d;
  const double u = fraction_(random_);
  // Ticks and microseconds: the jitter is a duration, added to a tick time.
  const duration j = jitter_.is_infinite()
                         ? duration::infinite()
                         : duration(saturating_micros(static_cast<double>(jitter_.count()) * u));
  const tick_time at = add_duration(window_start_, j);
  const duration r = at == tick_time_never ? duration::infinite() : ticks_to_duration(at - now);
  return duration_less(d, r) ? r : d;
}

void task_scheduler::check_scheduler_state() {
  try {
    bool restart = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      const tick_time now = monotonic_clock::now();
      // No check while closed, before the start-up window ends, before any scheduling or within a
      // minute of the first, or with nothing listed.
      if (closed_.load(std::memory_order_acquire) || now < window_end_ ||
          first_schedule_time_ == 0 || now < add_minutes(first_schedule_time_, 1) ||
          entries_.empty())
        return;
      const std::shared_ptr<thread> t = thread_.load();
      if (!t) {
        exceptions::report_fatal("task_scheduler: no scheduler thread is created.");
        restart = true;
      } else if (t->has_ended()) {
        exceptions::report_fatal("task_scheduler: scheduler thread is ended.");
        restart = true;
      }
    }
    // A missing or ended thread is reported, then made again once the lock is released.
    if (restart) GetSchedulerThread();
  } catch (const std::exception&) {
    detail::log_caught_exception(std::current_exception(),
                                 "vrl::tasklib::task_scheduler::check_scheduler_state");
  }
}

}  // namespace vrl::tasklib
