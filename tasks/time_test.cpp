/*
 * Checks time.h's conversions at the last values that fit and just beyond, truncation of wait
 * limits and seconds, the ordering of infinite, saturating tick_time sums, and that the monotonic,
 * steady and system clocks and what remains of a timeout all follow platform::manual_clock.
 */
#include "tasks/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/clock.h"
#include "platform/win32.h"

namespace vrl::tasklib {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Durations, ConversionsSaturateAtTheLastValueThatFits) {
  struct Case {
    const char* what;
    duration got;
    std::int64_t expected;
  } cases[] = {
      {"3 minutes", minutes_to_duration(3), 180'000'000},
      {"-1 minute", minutes_to_duration(-1), -60'000'000},
      {"INT32_MAX minutes", minutes_to_duration(2'147'483'647), kMax},
      {"0 minutes", minutes_to_duration(0), 0},
      {"largest seconds", seconds_to_duration(9'223'372'036'854), 9'223'372'036'854'000'000},
      {"one second more", seconds_to_duration(9'223'372'036'855), kMax},
      {"one second less", seconds_to_duration(-9'223'372'036'855), kMin},
      {"INT64_MAX seconds", seconds_to_duration(kMax), kMax},
      {"20 ms", milliseconds_to_duration(20), 20'000},
      {"INT64_MAX ms", milliseconds_to_duration(kMax), kMax},
      {"largest ms", milliseconds_to_duration(9'223'372'036'854'775), 9'223'372'036'854'775'000},
      {"one ms more", milliseconds_to_duration(9'223'372'036'854'776), kMax},
      {"one ms less", milliseconds_to_duration(-9'223'372'036'854'776), kMin},
      {"-15 ticks", ticks_to_duration(-15), -1},
      {"INT64_MAX ticks", ticks_to_duration(kMax), kMax},
  };
  // c.what names the failing case; the largest seconds, 9,223,372,036,854, is INT64_MAX /
  // 1,000,000, so one more saturates to infinite.
  for (const Case& c : cases) EXPECT_EQ(c.got.count(), c.expected) << c.what;
  EXPECT_TRUE(seconds_to_duration(9'223'372'036'855).is_infinite());
}

TEST(Durations, WaitTimesAndSecondsTruncate) {
  struct Case {
    std::int64_t microseconds;
    std::uint32_t wait_ms;
  } cases[] = {{999, 0},
               {1'000, 1},
               {-5, 0},
               {0, 0},
               {4'294'967'294'999, 0xFFFFFFFE},
               {4'294'967'295'000, win::INFINITE},
               {kMax, win::INFINITE}};
  // 4,294,967,294,999 µs truncates to 4,294,967,294 ms; 1 µs more reaches 4,294,967,295 ms, which
  // equals INFINITE and is answered as INFINITE.
  for (const Case& c : cases)
    EXPECT_EQ(duration_to_wait_ms(duration(c.microseconds)), c.wait_ms) << c.microseconds;
  EXPECT_EQ(duration_to_seconds(duration(1'999'999)), 1);
  // Truncation is toward zero: -1.999999 s gives -1, not -2.
  EXPECT_EQ(duration_to_seconds(duration(-1'999'999)), -1);
  EXPECT_EQ(duration_to_seconds(duration::infinite()), kMax);
}

TEST(Durations, InfiniteIsLongerThanEverythingAndEqualOnlyToItself) {
  const duration inf = duration::infinite();
  EXPECT_FALSE(duration_less(inf, inf));
  EXPECT_TRUE(duration_less(duration(5), inf));
  EXPECT_FALSE(duration_less(inf, duration(5)));
  EXPECT_TRUE(duration_less(duration(-5), duration(5)));
  EXPECT_TRUE(duration_equal(inf, inf));
  // kMax - 1 is finite, so it does not equal infinite.
  EXPECT_FALSE(duration_equal(inf, duration(kMax - 1)));
}

TEST(TimePoints, AddingSaturatesAndNeverStaysNever) {
  EXPECT_EQ(add_duration(100, duration::infinite()), tick_time_never);
  EXPECT_EQ(add_duration(tick_time_never, duration(1)), tick_time_never);
  EXPECT_EQ(add_duration(100, duration(5)), 150);
  // kMax / 10 µs is about kMax ticks, so the sum saturates to kMax, which is tick_time_never, and
  // the negative sum below to kMin.
  EXPECT_EQ(add_duration(kMax - 10, duration(kMax / 10)), kMax);  // no wrap to the past
  EXPECT_EQ(add_duration(kMin + 10, duration(kMin / 10)), kMin);
  // -2 minutes is -2 × 600,000,000 ticks.
  EXPECT_EQ(add_minutes(0, -2), -1'200'000'000);
  EXPECT_EQ(add_minutes(kMax - 5, 1), kMax);
}

TEST(TimePoints, TheClocksAndWhatRemainsOfATimeoutRunOnTheManualClock) {
  platform::manual_clock clock;
  const tick_time t0 = monotonic_clock::now();
  const std::int64_t steady0 = steady_clock_ns();
  const std::int64_t system0 = system_clock_ticks();
  clock.advance_ms(3);
  // 3 ms moved on the manual clock is 30,000 ticks of 100 ns, that is 3,000 µs.
  EXPECT_EQ(monotonic_clock::now() - t0, 30'000);  // 100-ns ticks
  EXPECT_EQ(ticks_to_duration(monotonic_clock::now() - t0).count(), 3'000);

  const duration ten_ms = milliseconds_to_duration(10);
  // 10 ms from the start minus the 3 ms moved leaves 7,000 µs on either clock.
  EXPECT_EQ(remaining_on_steady_clock(ten_ms, steady0).count(), 7'000);
  EXPECT_EQ(remaining_on_system_clock(ten_ms, system0).count(), 7'000);
  clock.advance_ms(7);
  EXPECT_EQ(remaining_on_steady_clock(ten_ms, steady0).count(), 0);  // deadline == now
  clock.advance_ms(1);
  EXPECT_EQ(remaining_on_steady_clock(ten_ms, steady0).count(), 0);
  EXPECT_EQ(remaining_on_system_clock(ten_ms, system0).count(), 0);
  // A negative span's deadline lies before its start, so nothing remains.
  EXPECT_EQ(remaining_on_steady_clock(duration(-5), steady0).count(), 0);
  EXPECT_TRUE(remaining_on_steady_clock(duration::infinite(), steady0).is_infinite());
  // A deadline beyond the clock's range saturates instead of wrapping.
  EXPECT_TRUE(remaining_on_steady_clock(duration(kMax - 1), kMax - 5).count() > 0);
}

}  // namespace
}  // namespace vrl::tasklib
