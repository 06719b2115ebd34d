#include "tasks/task_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/notice_recorder.h"
#include "core/testing/temp_folder.h"
#include "platform/clock.h"
#include "platform/host_paths.h"
#include "platform/testing/allocation_failures.h"
#include "platform/thread.h"
#include "tasks/task.h"
#include "tasks/testing/fake_tasks_module.h"
#include "tasks/testing/pool_testing.h"
#include "tasks/thread_policy.h"

namespace vrl::tasklib {
namespace {

using testing::Counter;
using testing::Gate;
using testing::LimitedPolicy;
using testing::task_of;
using vrl::testing::NoticeRecorder;

std::shared_ptr<task_processor> limited_pool(std::uint32_t max, const char* name) {
  testing::install_fake_tasks_module();
  return task_processor::create(std::make_shared<LimitedPolicy>(max), name);
}

bool current_work_cancelled() { return get_this_task_cancellation()->is_cancelled(); }

// Submits a task that holds its worker until `release` opens; returns once
// it runs.
std::shared_ptr<basic_task> occupy(task_processor& pool, const Gate& release) {
  const Gate started;
  auto task = task_of("occupier", [started, release] {
    started.open();
    release.wait();
    return 0;
  });
  pool.submit(task->task_view(), 0);
  started.wait();
  return task;
}

TEST(TaskProcessor, TakesTheHighestPriorityFirstAndEqualPrioritiesInTheOrderSubmitted) {
  auto pool = limited_pool(1, "ordered");
  Gate release;
  const auto occupier = occupy(*pool, release);

  std::mutex lock;
  std::vector<std::string> order;
  const auto recorder = [&](const char* name) {
    return task_of(name, [&, name] {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(name);
      return 0;
    });
  };
  const auto a = recorder("A");
  const auto b = recorder("B");
  const auto c = recorder("C");
  pool->submit(a->task_view(), 0);
  pool->submit(b->task_view(), 0);
  EXPECT_EQ(pool->worker_count_ForTesting(), 1u);  // the limit holds for priority 0
  // A priority above 0 always gets a worker, which takes C before A and B.
  pool->submit(c->task_view(), 1);
  for (const auto& t : {a, b, c}) EXPECT_TRUE(t->wait_for(duration::infinite()));
  EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "B"}));
  release.open();
}

// Memory that runs short on a worker (each of its allocations after a
// task's work returned refused in turn: that task's end and records, the
// pool's books, the next task's name and beginning) fails a task's work
// or nothing, never the worker: both tasks end, the second on the same
// worker, having run or kept the failure.
TEST(TaskProcessor, MemoryThatRunsShortOnAWorkerEndsEveryTask) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  for (std::size_t after = 0; after < 60; ++after) {
    SCOPED_TRACE(after);
    auto pool = limited_pool(1, "short of memory");
    const Gate release;
    const auto first = task_of("first", [after, release] {
      release.wait();
      vrl::testing::RefusedAllocation::arm(1, after);
      return 0;
    });
    std::atomic<bool> ran{false};
    const auto second = task_of("", [&ran] {  // unnamed: its run names it
      ran = true;
      return 0;
    });
    pool->submit(first->task_view(), 0);
    pool->submit(second->task_view(), 0);
    release.open();
    EXPECT_TRUE(first->wait_for(seconds_to_duration(20)));
    ASSERT_TRUE(second->wait_for(seconds_to_duration(20)));
    EXPECT_TRUE(ran || second->get_exception());
  }
}

TEST(TaskProcessor, ThirtyBusyWorkersGetAThirtyFirstOnlyForAPriorityTask) {
  testing::install_fake_tasks_module();
  auto pool =
      task_processor::create(std::make_shared<detail::std_priority_thread_policy>(), "thirty");
  Gate release;
  Counter running;
  std::vector<std::shared_ptr<basic_task>> busy;
  for (int i = 0; i < 30; ++i) {
    busy.push_back(task_of("busy", [&running, release] {
      running.add();
      release.wait();
      return 0;
    }));
    pool->submit(busy.back()->task_view(), 0);
  }
  running.wait_for(30);
  EXPECT_EQ(pool->worker_count_ForTesting(), 30u);

  const auto ordinary = task_of("ordinary", [] { return 0; });
  pool->submit(ordinary->task_view(), 0);
  EXPECT_EQ(pool->worker_count_ForTesting(), 30u);
  EXPECT_EQ(pool->queued_ForTesting(), 1u);

  const auto urgent = task_of("urgent", [] { return 0; });
  pool->submit(urgent->task_view(), 1);
  EXPECT_TRUE(urgent->wait_for(duration::infinite()));
  EXPECT_TRUE(ordinary->wait_for(duration::infinite()));  // the same worker took it next
  EXPECT_EQ(pool->worker_count_ForTesting(), 31u);
  release.open();
  for (const auto& t : busy) EXPECT_TRUE(t->wait_for(duration::infinite()));
}

TEST(TaskProcessor, AClosedPoolCancelsWhatIsQueuedAndWhatComesAndRunsItOutsideItsLock) {
  auto pool = limited_pool(1, "closing");
  Gate release;
  const auto occupier = occupy(*pool, release);

  std::atomic<bool> queued_saw_cancel{false};
  const auto queued = task_of("queued", [&] {
    queued_saw_cancel = current_work_cancelled();
    return 0;
  });
  pool->submit(queued->task_view(), 0);
  pool->close();
  EXPECT_TRUE(queued->has_ended());
  EXPECT_TRUE(queued_saw_cancel.load());
  EXPECT_FALSE(pool->wait_threads(duration::zero()));  // the occupier's worker still runs

  // The cancelled task runs on the submitting thread and may use the pool.
  const std::uint32_t caller = platform::current_thread_id();
  std::uint32_t ran_on = 0;
  std::size_t queue_seen = 99;
  const auto late = task_of("late", [&] {
    ran_on = platform::current_thread_id();
    queue_seen = pool->queued_ForTesting();
    return current_work_cancelled();
  });
  pool->submit(late->task_view(), 0);
  EXPECT_TRUE(late->has_ended());
  EXPECT_TRUE(late->get_value());
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(queue_seen, 0u);

  release.open();
  EXPECT_TRUE(pool->wait_threads(duration::infinite()));
  EXPECT_TRUE(pool->wait_threads(duration::zero()));
  EXPECT_TRUE(pool->close_and_wait(duration::zero()));
}

// A one-worker policy reporting `version`. Its first version check, made
// while the pool makes a worker, waits for `go`.
class PausingPolicy : public LimitedPolicy {
 public:
  explicit PausingPolicy(int version) : LimitedPolicy(1), version_(version) {}
  int own_version() const noexcept override {
    if (!asked_.exchange(true)) {
      checking.open();
      go.wait();
    }
    return version_;
  }
  Gate checking;
  Gate go;

 private:
  const int version_;
  mutable std::atomic<bool> asked_{false};
};

TEST(TaskProcessor, AfterStopAcceptingQueuedTasksStillRun) {
  auto pool = limited_pool(1, "stopping");
  Gate release;
  const auto occupier = occupy(*pool, release);
  const auto queued = task_of("queued", [] { return current_work_cancelled(); });
  pool->submit(queued->task_view(), 0);
  pool->stop_accepting();
  release.open();
  EXPECT_TRUE(queued->wait_for(duration::infinite()));
  EXPECT_FALSE(queued->get_value());
}

TEST(TaskProcessor, AWorkerBeingMadeWhenThePoolStopsAcceptingStillRunsTheQueue) {
  testing::install_fake_tasks_module();
  auto policy = std::make_shared<PausingPolicy>(task_processor_thread_policy_ifc::version);
  auto pool = task_processor::create(policy, "stopped while starting");
  const auto queued = task_of("queued", [] { return current_work_cancelled(); });
  std::thread submitter([&] { pool->submit(queued->task_view(), 0); });
  policy->checking.wait();  // queued, and its worker is being made
  pool->stop_accepting();
  policy->go.open();
  submitter.join();
  // The worker drains the queue and then leaves on its own.
  EXPECT_TRUE(pool->wait_threads(duration::infinite()));
  EXPECT_TRUE(queued->has_ended());
  EXPECT_FALSE(queued->get_value());
  EXPECT_EQ(pool->queued_ForTesting(), 0u);
}

TEST(TaskProcessor, ASubmitRacingWithStopAcceptingOrCloseOnAFreshPoolEndsItsTask) {
  testing::install_fake_tasks_module();
  for (const bool closing : {false, true}) {
    for (int i = 0; i < 200; ++i) {
      auto pool = task_processor::create(std::make_shared<LimitedPolicy>(1), "raced");
      const auto task = task_of("raced", [] { return 0; });
      std::thread stopper([&] { closing ? pool->close() : pool->stop_accepting(); });
      pool->submit(task->task_view(), 0);
      stopper.join();
      EXPECT_TRUE(pool->wait_threads(duration::infinite()));
      // Run (queued before the stop) or cancelled; never left behind.
      ASSERT_TRUE(task->has_ended()) << (closing ? "close" : "stop_accepting") << ", round " << i;
    }
  }
}

TEST(TaskProcessor, TasksThatCannotBeQueuedLeaveTheQueueAsItWas) {
  auto pool = limited_pool(1, "refusing");
  auto other = limited_pool(1, "other");
  Gate release;
  const auto occupier = occupy(*pool, release);

  const auto bound = task_of("bound", [] { return 0; });
  other->run_inline(bound->task_view(), true);  // bound to the other live pool
  EXPECT_THROW(pool->submit(bound->task_view(), 0), task_is_already_submitted);

  const auto cancelled = task_of("cancelled", [] { return 0; });
  cancelled->cancel();
  pool->submit(cancelled->task_view(), 5);  // a priority would start a worker
  EXPECT_EQ(pool->queued_ForTesting(), 0u);
  EXPECT_EQ(pool->worker_count_ForTesting(), 1u);

  EXPECT_FALSE(pool->remove(occupier->task_view()));  // running, not queued

  // Queued twice, run once: the second entry is dropped when taken.
  const auto twice = task_of("twice", [] { return 0; });
  pool->submit(twice->task_view(), 0);
  pool->submit(twice->task_view(), 0);
  EXPECT_EQ(pool->queued_ForTesting(), 2u);
  release.open();
  EXPECT_TRUE(twice->wait_for(duration::infinite()));
  EXPECT_EQ(twice->get_run_statistics().run_count, 1u);
}

TEST(TaskProcessor, AFullQueueHoldsASubmitterForASecondOrUntilThereIsRoom) {
  platform::manual_clock clock;
  auto pool = limited_pool(1, "full");
  Gate release;
  const auto occupier = occupy(*pool, release);
  std::vector<std::shared_ptr<basic_task>> tasks;
  for (std::size_t i = 0; i < task_processor::room_limit + 1; ++i) {
    tasks.push_back(task_of("filler", [] { return 0; }));
    pool->submit(tasks.back()->task_view(), 0);
  }

  // Nothing is taken: the submitter goes on after a second anyway.
  std::atomic<bool> returned{false};
  const auto late = task_of("late", [] { return 0; });
  std::thread submitter([&] {
    pool->submit(late->task_view(), 0);
    returned = true;
  });
  clock.wait_for_timed_waiters(1);
  EXPECT_FALSE(returned.load());
  clock.advance_ms(1000);
  submitter.join();
  EXPECT_EQ(pool->queued_ForTesting(), task_processor::room_limit + 2);

  // Room made by removals lets the next one through without the second.
  const auto later = task_of("later", [] { return 0; });
  std::thread second([&] { pool->submit(later->task_view(), 0); });
  clock.wait_for_timed_waiters(1);
  EXPECT_TRUE(pool->remove(tasks[0]->task_view()));
  EXPECT_TRUE(pool->remove(tasks[1]->task_view()));
  second.join();
  EXPECT_EQ(pool->queued_ForTesting(), task_processor::room_limit + 1);

  pool->close();
  release.open();
}

// The processors' times of a fixture machine: `idle` of every 1000 ticks.
void write_stat(const std::filesystem::path& root, std::uint64_t total, std::uint64_t idle) {
  const std::uint64_t busy = total - idle;
  std::ofstream(root / "stat") << "cpu  " << busy / 2 << " 0 " << busy / 2 << " " << idle
                               << " 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(TaskProcessor, AStallIsReportedOnceOnAnIdleMachineAndGetsOneExtraWorkerAMinute) {
  detail::reset_reports_ForTesting();
  NoticeRecorder notices;
  platform::manual_clock clock;
  vrl::testing::TempFolder folder;
  const std::filesystem::path root = folder.path();
  write_stat(root, 1000, 10);
  const platform::scoped_host_paths machine(
      platform::current_host_paths()->with_proc(root.string()));

  auto pool = limited_pool(1, "stalled");
  Gate release;
  const auto occupier = occupy(*pool, release);
  Gate waiting_started;
  const auto waiting = task_of("waiting", [waiting_started, release] {
    waiting_started.open();
    release.wait();
    return 0;
  });
  const auto behind = task_of("behind", [] { return 0; });
  pool->submit(waiting->task_view(), 0);
  pool->submit(behind->task_view(), 0);

  // Quiet for three minutes after creation.
  clock.advance_ms(179'000);
  pool->check_state();
  EXPECT_EQ(pool->worker_count_ForTesting(), 1u);

  // A machine that is more than 95 % busy is not reported either.
  clock.advance_ms(2'000);
  write_stat(root, 2000, 40);  // 3 % idle over the interval
  pool->check_state();
  EXPECT_TRUE(notices.taken().empty());
  EXPECT_EQ(pool->worker_count_ForTesting(), 1u);

  clock.advance_ms(30'000);
  write_stat(root, 3000, 940);  // 90 % idle
  pool->check_state();
  EXPECT_EQ(
      notices.taken(),
      (std::vector<std::string>{"task_processor (stalled): all threads are busy for long time."}));
  waiting_started.wait();  // the extra worker took the first queued task
  EXPECT_EQ(pool->worker_count_ForTesting(), 2u);

  // A second later the task behind has waited too long, but was just taken
  // after: the other notice, and no further worker within the minute.
  clock.advance_ms(1'000);
  pool->check_state();
  pool->check_state();
  EXPECT_EQ(pool->worker_count_ForTesting(), 2u);
  EXPECT_EQ(notices.taken(), (std::vector<std::string>{
                                 "task_processor (stalled): all threads are busy for long time.",
                                 "task_processor (stalled): task not processed for long time."}));
  EXPECT_EQ(pool->queued_ForTesting(), 1u);
  release.open();
  EXPECT_TRUE(behind->wait_for(duration::infinite()));
}

TEST(TaskProcessor, AnIdleLowPriorityWorkerLeavesAfterTenSeconds) {
  platform::manual_clock clock;
  testing::install_fake_tasks_module();
  auto pool = task_processor::create(std::make_shared<detail::low_priority_thread_policy>(), "low");
  const auto task = task_of("one", [] { return 0; });
  pool->submit(task->task_view(), 0);
  EXPECT_TRUE(task->wait_for(duration::infinite()));
  std::shared_ptr<thread> worker;
  for (const auto& [id, entry] : thread::ClassData::instance().snapshot())
    if (const auto t = entry.object.lock(); t && t->name() == "low") worker = t;
  ASSERT_TRUE(worker);

  clock.wait_for_timed_waiters(1);  // its idle sleep
  clock.advance_ms(9'999);
  clock.wait_for_timed_waiters(1);
  EXPECT_FALSE(worker->has_ended());
  clock.advance_ms(1);
  EXPECT_TRUE(worker->wait_for(duration::infinite()));
  EXPECT_EQ(pool->worker_count_ForTesting(), 0u);
}

// A worker that cannot start costs no task: with no worker left, the
// submitting thread runs the queue; beside a worker that runs, the queue
// waits for it.
TEST(TaskProcessor, AWorkerThatCannotStartCostsNoTask) {
  testing::install_fake_tasks_module();
  const auto ran_uncancelled_on = [](std::thread::id* on) {
    return [on] {
      *on = std::this_thread::get_id();
      return !current_work_cancelled();
    };
  };
  {
    SCOPED_TRACE("no worker can be made");
    auto policy = std::make_shared<PausingPolicy>(7);  // its workers cannot be made
    auto pool = task_processor::create(policy, "broken");
    std::thread::id first_on, second_on, third_on;
    const auto first = task_of("first", ran_uncancelled_on(&first_on));
    const auto second = task_of("second", ran_uncancelled_on(&second_on));
    std::thread submitter([&] { pool->submit(first->task_view(), 0); });
    const std::thread::id submitter_id = submitter.get_id();
    policy->checking.wait();  // the first start is under way: the second waits in the queue
    pool->submit(second->task_view(), 0);
    EXPECT_EQ(pool->queued_ForTesting(), 2u);
    policy->go.open();
    submitter.join();
    for (const auto& t : {first, second}) {
      EXPECT_TRUE(t->has_ended());
      EXPECT_TRUE(t->get_value());
    }
    EXPECT_EQ(first_on, submitter_id);
    EXPECT_EQ(second_on, submitter_id);
    EXPECT_EQ(pool->queued_ForTesting(), 0u);

    // Nothing is left counted as starting: the next submission tries again.
    const auto third = task_of("third", ran_uncancelled_on(&third_on));
    pool->submit(third->task_view(), 0);
    EXPECT_TRUE(third->has_ended());
    EXPECT_TRUE(third->get_value());
    EXPECT_EQ(third_on, std::this_thread::get_id());
    EXPECT_EQ(pool->worker_count_ForTesting(), 0u);
  }
  {
    SCOPED_TRACE("the system has no room for more threads");
    auto pool = limited_pool(4, "crowded");
    Gate release;
    const auto occupier = occupy(*pool, release);
    platform::fail_thread_starts_ForTesting(EAGAIN, -1);
    std::vector<std::thread::id> ran_on(3);
    std::vector<std::shared_ptr<detail::task_with_value<bool>>> tasks;
    for (std::size_t i = 0; i < ran_on.size(); ++i) {
      tasks.push_back(task_of("waiting", ran_uncancelled_on(&ran_on[i])));
      // A priority above 0 asks for a worker of its own too.
      pool->submit(tasks.back()->task_view(), i == 0 ? 1 : 0);
    }
    platform::fail_thread_starts_ForTesting(0, 0);
    EXPECT_EQ(pool->queued_ForTesting(), 3u);
    EXPECT_EQ(pool->worker_count_ForTesting(), 1u);
    release.open();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_TRUE(tasks[i]->wait_for(duration::infinite()));
      EXPECT_TRUE(tasks[i]->get_value());
      EXPECT_NE(ran_on[i], std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace vrl::tasklib
