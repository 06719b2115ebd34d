#include "tasks/internal/task_checker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "tasks/testing/pool_testing.h"
#include "tasks/thread.h"

namespace vrl::tasklib {
namespace {

constexpr std::int64_t minute_ns = 60'000'000'000;
constexpr std::int64_t minute_us = 60'000'000;

TEST(ResumeTracker, DatesAResumeFromTheGrowthOfTheSuspendedTime) {
  detail::resume_tracker tracker;
  struct Step {
    std::int64_t suspended_ns, monotonic_ns, expected_us;
  } steps[] = {
      {0, 10 * minute_ns, 10 * minute_us},      // never suspended: awake since boot
      {5'000, 11 * minute_ns, 11 * minute_us},  // jitter of the two reads
      {60 * minute_ns, 12 * minute_ns, 0},      // an hour asleep, noticed now
      {60 * minute_ns, 14 * minute_ns, 2 * minute_us},
      {60 * minute_ns - 1000, 15 * minute_ns, 3 * minute_us},  // never back
  };
  for (const Step& s : steps)
    EXPECT_EQ(tracker.observe(s.suspended_ns, s.monotonic_ns).count(), s.expected_us)
        << s.monotonic_ns;
  // A tracker first seeing a machine that slept before: awake since boot.
  detail::resume_tracker late;
  EXPECT_EQ(late.observe(60 * minute_ns, 20 * minute_ns).count(), 20 * minute_us);
}

TEST(TaskChecker, ChecksEveryThreeMinutesAfterFiveButNotUnderADebuggerOrSoonAfterAResume) {
  platform::manual_clock clock;
  testing::Counter checks;
  std::atomic<bool> debugger{false};
  std::atomic<bool> wake_known{true};
  std::atomic<std::int64_t> since_wake_us{60 * minute_us};
  detail::task_checker_hooks hooks;
  hooks.check = [&] { checks.add(); };
  hooks.debugger_present = [&] { return debugger.load(); };
  hooks.time_since_last_wake = [&](duration& since) {
    since = duration(since_wake_us.load());
    return wake_known.load();
  };
  const auto checker =
      thread::create("task checker", [hooks] { detail::task_checker_loop(hooks); });
  checker->start(0);

  // Each pass: three minutes on, then the checker is asleep again.
  const auto pass = [&] {
    clock.wait_for_timed_waiters(1);
    clock.advance_ms(3 * 60'000);
    clock.wait_for_timed_waiters(1);
  };
  pass();  // 3 minutes: too early
  EXPECT_EQ(checks.value(), 0);
  pass();  // 6 minutes
  EXPECT_EQ(checks.value(), 1);
  debugger = true;
  pass();
  EXPECT_EQ(checks.value(), 1);
  debugger = false;
  since_wake_us = 3 * minute_us - 1;
  pass();
  EXPECT_EQ(checks.value(), 1);
  since_wake_us = 3 * minute_us;
  pass();
  EXPECT_EQ(checks.value(), 2);
  wake_known = false;
  pass();
  EXPECT_EQ(checks.value(), 2);

  EXPECT_TRUE(checker->cancel_and_wait(duration::infinite()));
}

}  // namespace
}  // namespace vrl::tasklib
