/*
 * Tests task_scheduler by driving a manual clock and watching which tasks reach a processor and
 * when. RecordingProcessor queues each submission like the fake processor and records its name and
 * monotonic time. FullProcessor blocks every submitter to show what a pass holds when the
 * scheduler closes. TestTrigger is due at an atomic tick time and counts passes that ran nothing.
 * SchedulerFixture installs the fake tasks module, owns a scheduler and a RecordingProcessor, and
 * closes the scheduler when it is destroyed.
 */
#include "tasks/task_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/notice_recorder.h"
#include "platform/clock.h"
#include "tasks/task_processor.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/pool_testing.h"

namespace vrl::tasklib {
namespace {

using testing::Counter;
using testing::Gate;
using testing::task_of;
using vrl::testing::NoticeRecorder;

// A processor that only queues, and records what was submitted when.
class RecordingProcessor : public testing::FakeProcessor {
 public:
  struct submission {
    std::string name;
    tick_time at;
  };
  // The record is made and `submitted` is bumped only after the fake processor has queued the
  // task, so a test that waits on the counter finds both the record and the queued task.
  void submit(const std::shared_ptr<task_ifc>& task, std::uint8_t priority) override {
    FakeProcessor::submit(task, priority);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      submissions_.push_back({task->get_name(), monotonic_clock::now()});
    }
    submitted.add();
  }
  // Returns a copy made under the lock, so a test can walk it while the scheduler thread goes on
  // submitting.
  std::vector<submission> submissions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submissions_;
  }
  Counter submitted;

 private:
  std::mutex mutex_;
  std::vector<submission> submissions_;
};

// A processor whose queue stays full: a submitter waits for room, as in a
// real pool's full queue, until its work is cancelled (wakes do not count).
class FullProcessor : public RecordingProcessor {
 public:
  // `waiting` is raised before blocking, so a test that sees it reach 1 knows a pass is inside
  // submit. The loop waits again on every wait_woken, so a scheduler wake() never lets the
  // submitter through.
  void submit(const std::shared_ptr<task_ifc>& task, std::uint8_t priority) override {
    waiting.add();
    while (wait_event_cancellable(no_room_, duration::infinite()) == wait_woken) {
    }
    RecordingProcessor::submit(task, priority);
  }
  Counter waiting;

 private:
  // No shown code signals this event, so the wait above does not end for a signal.
  const wrappers::basic_shared_handle no_room_ = platform::create_event(true, false);
};

// Due at a point of the monotonic clock (never by default).
class TestTrigger : public schedule_trigger_ifc {
 public:
  explicit TestTrigger(tick_time due = tick_time_never, bool regular = false)
      : due(due), regular(regular) {}
  bool needs_regular_wakeup() override { return regular; }
  // Counts from the stored tick up to now. For example, a due time 10 ms ahead is 100,000 ticks,
  // which gives a positive duration. Once that point has passed, the result is zero or negative.
  duration time_until_due() override {
    const tick_time at = due.load();
    if (at == tick_time_never) return duration::infinite();
    return ticks_to_duration(at - monotonic_clock::now());
  }
  // Returns true every time, so the entry is always kept. A pass that found the entry due but did
  // not run it is counted in `skipped`.
  bool advance(bool ran) override {
    if (!ran) skipped.add();
    return true;
  }
  bool wake_after_run() override { return true; }

  // Atomic because tests move it from the test thread while the scheduler thread reads it.
  std::atomic<tick_time> due;
  const bool regular;
  Counter skipped;  // passes that found the entry due but ran nothing
};

// Counts in microseconds, the unit the exit budget also stores, so ms(100) is duration(100,000).
constexpr duration ms(std::int64_t n) { return duration(n * 1000); }
// Makes a tick 100 ns long: a due time 10 ms after start is start + 100,000 ticks.
constexpr std::int64_t ticks_per_ms = 10'000;

struct SchedulerFixture {
  SchedulerFixture() { testing::install_fake_tasks_module(); }
  // close runs in the destructor body, while the scheduler and the processor are both still alive,
  // so entries left by a test are cancelled before either one goes.
  ~SchedulerFixture() { scheduler->close(); }

  // Keeps the scheduler's sleeps timed (at most its max sleep), so that a
  // test can tell when a pass is over.
  void keep_awake() {
    // The keeper is never due but asks for regular wake-ups, so the scheduler only ever sleeps
    // with a timeout. That timed sleep is what clock.wait_for_timed_waiters(1) detects between
    // passes.
    scheduler->schedule_once(task_of("keeper", [] { return 0; }), processor,
                             std::make_shared<TestTrigger>(tick_time_never, true), false);
  }

  std::shared_ptr<task_scheduler> scheduler = task_scheduler::create();
  std::shared_ptr<RecordingProcessor> processor = std::make_shared<RecordingProcessor>();
};

TEST(TaskScheduler, AOneShotTaskDueNowIsSubmittedOnceAndLeaves) {
  platform::manual_clock clock;
  SchedulerFixture f;
  f.keep_awake();
  const auto once = task_of("once", [] { return 0; });
  f.scheduler->schedule_once(once, f.processor,
                             std::make_shared<TestTrigger>(monotonic_clock::now()), false);
  f.processor->submitted.wait_for(1);

  // A later pass (the keeper's regular wake-up) submits nothing more.
  clock.wait_for_timed_waiters(1);
  // Five minutes (300,000 ms) outlasts the keeper's timed sleep, so at least one more pass runs
  // before the scheduler waits again.
  clock.advance_ms(5 * 60'000);
  clock.wait_for_timed_waiters(1);
  EXPECT_EQ(f.processor->submissions().size(), 1u);
  // The one entry left is the keeper: the one-shot entry left the list when it was submitted.
  EXPECT_EQ(f.scheduler->entry_count_ForTesting(), 1u);
  // The scheduler only queues the task; it ends when the test runs it here.
  EXPECT_TRUE(f.processor->run_next());
  EXPECT_TRUE(once->has_ended());

  // Cancelled before its time: never submitted, and its entry goes.
  bool ran_cancelled = false;
  const auto dropped = task_of("dropped", [&] {
    ran_cancelled = get_this_task_cancellation()->is_cancelled();
    return 0;
  });
  f.scheduler->schedule_once(dropped, f.processor, std::make_shared<TestTrigger>(), false);
  EXPECT_EQ(f.scheduler->entry_count_ForTesting(), 2u);
  // The cancel runs the task's body before it returns, with its cancellation visible, and it never
  // goes through the processor.
  dropped->cancel();
  EXPECT_EQ(f.scheduler->entry_count_ForTesting(), 1u);
  EXPECT_TRUE(ran_cancelled);
  EXPECT_EQ(f.processor->submissions().size(), 1u);
}

TEST(TaskScheduler, TasksDueInTheStartUpWindowAreSpreadOverItsJitter) {
  platform::manual_clock clock;
  SchedulerFixture f;
  // The task is 100 ms start delay plus 100 ms jitter. A non-exact entry that falls due inside the
  // window is therefore moved to between 100 and 200 ms after `start`.
  f.scheduler->set_start_delay(ms(100));
  f.scheduler->set_jitter(ms(100));
  f.keep_awake();
  const tick_time start = monotonic_clock::now();
  // The window is restarted at `start`, so every due time below is measured from the same point.
  f.scheduler->restart_startup_window();
  const auto schedule = [&](const char* name, std::int64_t due_ms, bool exact) {
    f.scheduler->schedule_once(task_of(name, [] { return 0; }), f.processor,
                               std::make_shared<TestTrigger>(start + due_ms * ticks_per_ms), exact);
  };
  schedule("held back", 10, false);
  // Marked exact, so the start-up window does not move it.
  schedule("exact", 10, true);
  schedule("after the window", 300, false);

  // Forty 10 ms steps cover 400 ms, past the last due time of 300 ms. Each step first waits for
  // the scheduler to be asleep on a timer, so every submission is stamped at a multiple of 10 ms.
  for (int step = 0; step < 40; ++step) {
    clock.wait_for_timed_waiters(1);
    clock.advance_ms(10);
  }
  clock.wait_for_timed_waiters(1);
  std::vector<std::pair<std::string, std::int64_t>> at_ms;
  for (const auto& s : f.processor->submissions())
    at_ms.emplace_back(s.name, (s.at - start) / ticks_per_ms);
  std::sort(at_ms.begin(), at_ms.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_EQ(at_ms.size(), 3u);
  EXPECT_EQ(at_ms[0], std::make_pair(std::string("exact"), std::int64_t{10}));
  EXPECT_EQ(at_ms[1].first, "held back");
  EXPECT_GE(at_ms[1].second, 100);
  EXPECT_LE(at_ms[1].second, 200);
  EXPECT_EQ(at_ms[2], std::make_pair(std::string("after the window"), std::int64_t{300}));
}

// Counts its periods; the first waits for `release`; the third ends the
// schedule.
class CountingWork : public repetitive_work_ifc {
 public:
  // `max_running` keeps the largest number of overlapping periods seen. The first period opens
  // `first_started` and then blocks on `release`, so the test can watch passes while that period
  // is still running.
  bool run_once() override {
    const int now_running = ++running_;
    max_running = std::max(max_running.load(), now_running);
    const int n = ++started_;
    if (n == 1) {
      first_started.open();
      release.wait();
    }
    --running_;
    // Periods 1 and 2 return true to go on; period 3 returns false and ends the schedule.
    return n < 3;
  }
  Gate first_started;
  Gate release;
  std::atomic<int> max_running{0};
  int started() const { return started_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> started_{0};
};

TEST(TaskScheduler, ARepetitiveEntryRunsOnePeriodAtATimeUntilItsWorkSaysNo) {
  testing::install_fake_tasks_module();
  // Uses a real pool, so periods run on worker threads and any overlap between them would show in
  // max_running.
  auto pool =
      task_processor::create(std::make_shared<detail::std_priority_thread_policy>(), "periods");
  auto scheduler = task_scheduler::create();
  auto trigger = std::make_shared<TestTrigger>(0);  // always due
  auto work = std::make_shared<CountingWork>();
  auto state = std::make_shared<repetitive_task_state>();
  std::atomic<int> client_runs{0};
  const auto client = task_of("client", [&] { return ++client_runs; });
  scheduler->schedule_repetitive(client, state, work, pool, trigger, false);

  work->first_started.wait();
  // Three passes found the entry due while the first period was blocked. Each skipped it, which is
  // why only one period has started.
  trigger->skipped.wait_for(3);  // due again while the period runs: nothing started
  EXPECT_EQ(work->started(), 1);
  work->release.open();

  // The schedule ends after the third period; then the client task runs.
  EXPECT_TRUE(client->wait_for(duration::infinite()));
  EXPECT_EQ(client_runs.load(), 1);
  EXPECT_EQ(work->started(), 3);
  EXPECT_EQ(work->max_running.load(), 1);
  EXPECT_EQ(state->active.load(), 0);
  EXPECT_FALSE(state->get_exception());
  // The client's statistics count the three periods, while its own body ran once.
  EXPECT_EQ(client->get_run_statistics().run_count, 3u);
  scheduler->close();
}

// Runs once and ends the schedule.
class OnceWork : public repetitive_work_ifc {
 public:
  bool run_once() override {
    ++runs;
    return false;
  }
  std::atomic<int> runs{0};
};

TEST(TaskScheduler, ARestartedThreadServesTheEntriesThatWaitedOnTheOneThatEnded) {
  NoticeRecorder notices;
  platform::manual_clock clock;
  SchedulerFixture f;
  f.keep_awake();
  const auto once_trigger = std::make_shared<TestTrigger>();
  const auto once = task_of("once", [] { return 0; });
  f.scheduler->schedule_once(once, f.processor, once_trigger, false);
  const auto repeat_trigger = std::make_shared<TestTrigger>();
  const auto work = std::make_shared<OnceWork>();
  const auto client = task_of("client", [] { return 0; });
  f.scheduler->schedule_repetitive(client, std::make_shared<repetitive_task_state>(), work,
                                   f.processor, repeat_trigger, false);
  // Once the scheduler is asleep on a timer, its thread exists and can be fetched.
  clock.wait_for_timed_waiters(1);

  const std::shared_ptr<thread> first = f.scheduler->scheduler_thread_ForTesting();
  ASSERT_TRUE(first);
  // Ends the scheduler thread directly, without going through close, so the scheduler is left
  // without its thread.
  EXPECT_TRUE(first->cancel_and_wait(duration::infinite()));
  // The tasks only waited on that thread: they have not ended with it.
  EXPECT_FALSE(once->has_ended());
  EXPECT_FALSE(client->has_ended());

  f.scheduler->check_scheduler_state();  // quiet within a minute of the first entry
  EXPECT_TRUE(notices.taken().empty());
  // 61,000 ms puts the check just over a minute after the entries were made, past the quiet period
  // of the call above. This check therefore reports the ended thread and starts a new one.
  clock.advance_ms(61'000);
  f.scheduler->check_scheduler_state();
  EXPECT_EQ(notices.taken(),
            (std::vector<std::string>{"task_scheduler: scheduler thread is ended."}));
  const std::shared_ptr<thread> second = f.scheduler->scheduler_thread_ForTesting();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->has_ended());

  once_trigger->due = monotonic_clock::now();
  repeat_trigger->due = monotonic_clock::now();
  f.scheduler->wake();
  // Both entries are submitted by the new thread, which shows it inherited the entries the old one
  // held.
  f.processor->submitted.wait_for(2);
  while (f.processor->run_next()) {
  }
  EXPECT_TRUE(once->has_ended());
  EXPECT_EQ(work->runs.load(), 1);
  // The schedule ends where its entry's last holder lets it go.
  EXPECT_TRUE(client->wait_for(duration::infinite()));
}

TEST(TaskScheduler, ClosingCancelsEveryEntryAndEveryLaterOne) {
  SchedulerFixture f;
  // Returns whether the body saw its cancellation, so get_value() tells a cancelled run from a
  // normal one.
  const auto once = task_of("once", [] { return get_this_task_cancellation()->is_cancelled(); });
  f.scheduler->schedule_once(once, f.processor, std::make_shared<TestTrigger>(), false);
  const auto client = task_of("client", [] { return 0; });
  const auto state = std::make_shared<repetitive_task_state>();
  f.scheduler->schedule_repetitive(client, state, std::make_shared<OnceWork>(), f.processor,
                                   std::make_shared<TestTrigger>(), false);
  f.scheduler->close();
  EXPECT_TRUE(once->has_ended());
  // True because close ran the body with its cancellation already set.
  EXPECT_TRUE(once->get_value());
  EXPECT_TRUE(client->has_ended());
  // The repetitive entry's state carries a canceled_exception instead of a result.
  EXPECT_THROW(std::rethrow_exception(state->get_exception()), canceled_exception);

  const auto late = task_of("late", [] { return 0; });
  // The entry is already due (tick 0), but a closed scheduler cancels it at once instead of
  // submitting it.
  f.scheduler->schedule_once(late, f.processor, std::make_shared<TestTrigger>(0), false);
  EXPECT_TRUE(late->is_cancelled());
  EXPECT_TRUE(late->has_ended());
  EXPECT_TRUE(f.processor->submissions().empty());
}

TEST(TaskScheduler, ClosingWhileThePassWaitsForRoomCancelsEveryEntryItHadTakenOut) {
  SchedulerFixture f;
  const auto full = std::make_shared<FullProcessor>();
  const auto trigger = std::make_shared<TestTrigger>();
  std::vector<std::shared_ptr<detail::task_with_value<bool>>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(task_of("due", [] { return get_this_task_cancellation()->is_cancelled(); }));
    // All five share one trigger, so a single pass finds every one of them due together.
    f.scheduler->schedule_once(tasks.back(), full, trigger, false);
  }
  trigger->due = monotonic_clock::now();
  f.scheduler->wake();
  // The pass blocks in FullProcessor::submit on the first task, while the other four are held by
  // the pass and not yet submitted.
  full->waiting.wait_for(1);  // the pass has taken the due entries out of the list
  f.scheduler->close();
  // Every task, whether or not it had reached submit, ends cancelled and saw its cancellation.
  for (const auto& task : tasks) {
    EXPECT_TRUE(task->has_ended());
    EXPECT_TRUE(task->get_value());
  }
  EXPECT_TRUE(full->submissions().empty());
}

}  // namespace
}  // namespace vrl::tasklib
