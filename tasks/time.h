// Spans and points of time of the task library.
//
//   duration    signed 64-bit microseconds; INT64_MAX is infinite (wait
//               forever, never expire), 0 a wait that only looks, and a
//               negative span waits like 0
//   tick_time   signed 64-bit 100-ns ticks of the monotonic clock, which
//               stands still while the machine is suspended; INT64_MAX is
//               "never"
//
// Every conversion saturates or passes "infinite" through; nothing here
// throws or allocates. The clocks are those of platform/clock.h, so a test's
// manual_clock moves them all.
#pragma once

#include <cstdint>
#include <limits>

namespace vrl::tasklib {

class duration {
 public:
  constexpr duration() noexcept = default;
  constexpr explicit duration(std::int64_t microseconds) noexcept : value_(microseconds) {}

  static constexpr duration zero() noexcept { return duration(0); }
  static constexpr duration infinite() noexcept {
    return duration(std::numeric_limits<std::int64_t>::max());
  }
  constexpr bool is_infinite() const noexcept {
    return value_ == std::numeric_limits<std::int64_t>::max();
  }
  constexpr std::int64_t count() const noexcept { return value_; }

  friend constexpr bool operator==(duration a, duration b) noexcept = default;

 private:
  std::int64_t value_ = 0;
};

using tick_time = std::int64_t;
inline constexpr tick_time tick_time_never = std::numeric_limits<std::int64_t>::max();

// Infinite equals only infinite.
constexpr bool duration_equal(duration a, duration b) noexcept { return a.count() == b.count(); }
// Nothing is longer than infinite; everything finite is shorter.
constexpr bool duration_less(duration a, duration b) noexcept {
  if (a.is_infinite()) return false;
  if (b.is_infinite()) return true;
  return a.count() < b.count();
}

// INT32_MAX minutes is infinite.
duration minutes_to_duration(std::int32_t minutes) noexcept;
// INT64_MAX is infinite; beyond the range, INT64_MAX (infinite) or INT64_MIN.
duration seconds_to_duration(std::int64_t seconds) noexcept;
duration milliseconds_to_duration(std::int64_t milliseconds) noexcept;
// A count of 100-ns ticks (such as a difference of two tick_times); INT64_MAX
// stays infinite, others are truncated toward zero.
duration ticks_to_duration(std::int64_t ticks) noexcept;

// The time limit of a wait: 0 for a span of 0 or less, else whole
// milliseconds; anything from 4,294,967,295 ms up is INFINITE.
std::uint32_t duration_to_wait_ms(duration d) noexcept;
// Infinite stays INT64_MAX; others are truncated toward zero.
std::int64_t duration_to_seconds(duration d) noexcept;

struct monotonic_clock {
  static tick_time now() noexcept;
};

// "Never" when t or d is; otherwise t + d, saturating at the ends of the
// range (so a huge finite sum is "never" too).
tick_time add_duration(tick_time t, duration d) noexcept;
tick_time add_minutes(tick_time t, std::int32_t minutes) noexcept;

// What is left of `d` since `start` (read from the same clock when the wait
// began): infinite stays infinite without reading the clock; 0 once the
// deadline has come.
//   system clock: 100-ns ticks since 1970    steady clock: nanoseconds
duration remaining_on_system_clock(duration d, std::int64_t start) noexcept;
duration remaining_on_steady_clock(duration d, std::int64_t start) noexcept;
std::int64_t system_clock_ticks() noexcept;
std::int64_t steady_clock_ns() noexcept;

}  // namespace vrl::tasklib
