/*
 * Implements time.h's conversions and clock reads. Scaling into microseconds goes through scaled,
 * which passes INT64_MAX through as infinite and saturates whatever else is out of range; tick
 * sums and products saturate through the compiler's overflow builtins. remaining turns a span and
 * a start on one clock into a deadline in that clock's units (10 per µs for 100-ns ticks, 1,000
 * for nanoseconds) and answers what is left.
 */
#include "tasks/time.h"

#include "platform/clock.h"
#include "platform/win32.h"

namespace vrl::tasklib {

namespace {

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An overflowing sum went past the end that b's sign points to.
  return b > 0 ? max64 : min64;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? max64 : min64;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t factor) noexcept {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, factor, &product)) return product;
  // A product overflows toward the negative end only when the operands' signs differ.
  return (a < 0) != (factor < 0) ? min64 : max64;
}

// INT64_MAX stays infinite; beyond the range of the product, the ends.
duration scaled(std::int64_t value, std::int64_t factor) noexcept {
  if (value == max64) return duration::infinite();
  // Comparing with max64 / factor avoids the multiply: for seconds that bound is
  // 9,223,372,036,854, so one second more is infinite; the negative bound truncates toward zero
  // the same way.
  if (value > max64 / factor) return duration::infinite();
  if (value < min64 / factor) return duration(min64);
  return duration(value * factor);
}

duration remaining(duration d, std::int64_t start, std::int64_t now, std::int64_t factor) noexcept {
  const std::int64_t deadline = saturating_add(start, saturating_mul(d.count(), factor));
  // A negative span puts the deadline before start and so answers 0; a deadline equal to now gives
  // 0 through r.
  if (now > deadline) return duration::zero();
  const std::int64_t r = saturating_sub(deadline, now);
  // A saturated deadline or difference leaves r at max64, and such a far deadline stays infinite.
  if (r == max64) return duration::infinite();
  return duration(r / factor);
}

}  // namespace

duration minutes_to_duration(std::int32_t minutes) noexcept {
  if (minutes == std::numeric_limits<std::int32_t>::max()) return duration::infinite();
  // Any int32 count times 60,000,000 fits in int64, so no saturation is needed.
  return duration(static_cast<std::int64_t>(minutes) * 60'000'000);
}

duration seconds_to_duration(std::int64_t seconds) noexcept { return scaled(seconds, 1'000'000); }

duration milliseconds_to_duration(std::int64_t milliseconds) noexcept {
  return scaled(milliseconds, 1'000);
}

duration ticks_to_duration(std::int64_t ticks) noexcept {
  if (ticks == max64) return duration::infinite();
  return duration(ticks / 10);
}

std::uint32_t duration_to_wait_ms(duration d) noexcept {
  if (d.count() <= 0) return 0;
  const std::int64_t ms = d.count() / 1'000;
  if (ms >= static_cast<std::int64_t>(win::INFINITE)) return win::INFINITE;
  return static_cast<std::uint32_t>(ms);
}

std::int64_t duration_to_seconds(duration d) noexcept {
  if (d.is_infinite()) return max64;
  return d.count() / 1'000'000;
}

tick_time monotonic_clock::now() noexcept { return platform::steady_clock_ns() / 100; }

tick_time add_duration(tick_time t, duration d) noexcept {
  if (t == tick_time_never || d.is_infinite()) return tick_time_never;
  return saturating_add(t, saturating_mul(d.count(), 10));
}

tick_time add_minutes(tick_time t, std::int32_t minutes) noexcept {
  return saturating_add(t, static_cast<std::int64_t>(minutes) * 600'000'000);
}

std::int64_t system_clock_ticks() noexcept { return platform::system_clock_ticks(); }
std::int64_t steady_clock_ns() noexcept { return platform::steady_clock_ns(); }

duration remaining_on_system_clock(duration d, std::int64_t start) noexcept {
  if (d.is_infinite()) return d;
  return remaining(d, start, system_clock_ticks(), 10);
}

duration remaining_on_steady_clock(duration d, std::int64_t start) noexcept {
  if (d.is_infinite()) return d;
  return remaining(d, start, steady_clock_ns(), 1'000);
}

}  // namespace vrl::tasklib
