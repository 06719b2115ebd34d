/*
 * Checks the shared policy decisions against each policy's values at their boundaries, and that
 * each kind of stall notice is made once per process while every report still asks for a worker.
 */
#include "tasks/thread_policy.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/notice_recorder.h"
#include "platform/win32.h"
#include "tasks/task_processor.h"
#include "tasks/testing/fake_tasks_module.h"

namespace vrl::tasklib {
namespace {

using vrl::testing::NoticeRecorder;

// duration counts microseconds, so seconds(10) is 10'000'000.
constexpr duration seconds(std::int64_t s) { return duration(s * 1'000'000); }

// The decisions need a processor and a worker only to pass them on.
struct PolicyFixture {
  std::shared_ptr<task_processor> processor =
      task_processor::create(std::make_shared<detail::std_priority_thread_policy>(), "p");
  std::shared_ptr<thread> worker = thread::create("w", [] {});
};

TEST(ThreadPolicies, DecideOnWorkersFromTheirValues) {
  // Installed before the fixture, whose members create a task processor and a thread.
  testing::install_fake_tasks_module();
  PolicyFixture f;
  detail::std_priority_thread_policy standard;
  detail::low_priority_thread_policy low;
  detail::background_priority_thread_policy background;
  // With idle_count 9 the standard policy keeps the worker even when idle is infinite, since the
  // kept-worker check precedes the infinite one; 9'999'999 is one microsecond short of the 10 s
  // exit time.
  struct Case {
    task_processor_thread_policy_ifc& policy;
    duration idle;
    std::uint32_t idle_count;
    bool exits;
  } cases[] = {
      {standard, seconds(10), 10, true},
      {standard, seconds(3600), 9, false},  // nine kept idle workers stay
      {standard, duration::infinite(), 9, false},
      {standard, duration::infinite(), 10, true},
      {low, duration(9'999'999), 1, false},
      {low, seconds(10), 1, true},
      {background, seconds(10), 1, true},
  };
  // The worker count of 30 is ignored by the shared decision; the message names the failing case's
  // idle time and count.
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.should_thread_exit(*f.processor, *f.worker, c.idle, 30, c.idle_count),
              c.exits)
        << c.idle.count() << " " << c.idle_count;
  }

  EXPECT_TRUE(standard.can_start_thread(29));
  EXPECT_FALSE(standard.can_start_thread(30));
  EXPECT_FALSE(low.can_start_thread(20));
  // The whole exit time up to 10 s, an endless sleep one microsecond past it.
  EXPECT_EQ(standard.idle_wait_time(seconds(10)), seconds(10));
  EXPECT_EQ(standard.idle_wait_time(duration(10'000'001)), duration::infinite());

  class Unlimited : public detail::std_priority_thread_policy {
    std::uint32_t max_threads() override { return 0; }
  } unlimited;
  EXPECT_TRUE(unlimited.can_start_thread(1'000'000));

  // The background policy brackets each task with background mode.
  EXPECT_EQ(background.task_priority(), win::THREAD_MODE_BACKGROUND_BEGIN);
  EXPECT_EQ(background.idle_priority(), win::THREAD_MODE_BACKGROUND_END);
  EXPECT_EQ(low.task_priority(), win::THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(low.task_wait_alarm(), duration::infinite());
  EXPECT_EQ(standard.task_wait_alarm(), seconds(120));
}

TEST(ThreadPolicies, EachStallIsReportedOnceForAllPoliciesButAlwaysAsksForAWorker) {
  // Clears the shared flags first, so notices made by earlier tests in the process do not hide
  // these.
  detail::reset_reports_ForTesting();
  NoticeRecorder notices;
  detail::std_priority_thread_policy standard;
  detail::low_priority_thread_policy low;
  EXPECT_TRUE(standard.report_task_not_processed("a"));
  EXPECT_TRUE(low.report_task_not_processed("b"));
  EXPECT_TRUE(low.report_all_threads_busy("c"));
  EXPECT_TRUE(standard.report_all_threads_busy("d"));
  // b and d return true but make no notice, because a and c already set the flag of their kind.
  EXPECT_EQ(notices.taken(),
            (std::vector<std::string>{"task_processor (a): task not processed for long time.",
                                      "task_processor (c): all threads are busy for long time."}));
}

}  // namespace
}  // namespace vrl::tasklib
