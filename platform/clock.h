// The clocks the system measures time with, and the manual clock that tests
// move by hand.
//
//   steady   nanoseconds of CLOCK_MONOTONIC, the clock that stands still while
//            the machine is suspended (Windows' "unbiased interrupt time"
//            and its performance counter are both this clock)
//   system   100-ns ticks since 1 January 1970 UTC (CLOCK_REALTIME)
//
// While a manual_clock lives it replaces both for the whole process, and the
// time limits of every wait in platform/sync.h run on it: a wait with a time
// limit then ends only when the test advances the clock past it (or when it
// is signalled). Tests therefore never sleep to let time pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::platform {

std::int64_t steady_clock_ns() noexcept;
std::int64_t system_clock_ticks() noexcept;
// The steady clock in milliseconds, wrapping at 32 bits (as GetTickCount).
std::uint32_t tick_count_ms() noexcept;
// How long the machine has been suspended since boot: the real CLOCK_BOOTTIME
// less the real CLOCK_MONOTONIC, in nanoseconds. It grows only across a
// suspend, which is how a resume is noticed (Linux keeps no "last wake
// time"). Not moved by a manual_clock.
std::int64_t suspended_ns() noexcept;

// A clock that moves only when advanced. One at a time per process; create
// and destroy it on the test's main thread while no other thread waits with
// a time limit.
class manual_clock {
 public:
  // Starts at the real clocks' current values.
  manual_clock();
  ~manual_clock();
  manual_clock(const manual_clock&) = delete;
  manual_clock& operator=(const manual_clock&) = delete;

  // Moves both clocks forward and wakes every timed wait to look at the new
  // time. Negative amounts are ignored.
  void advance_ns(std::int64_t ns);
  void advance_ms(std::int64_t ms) { advance_ns(ms * 1'000'000); }

  // Returns once at least `count` threads are blocked in a wait with a time
  // limit that began, or looked at the clock again, after the last advance
  // (so that advancing the clock now is seen by all of them). Threads counted
  // include those whose wait is about to end for another reason.
  void wait_for_timed_waiters(std::size_t count) const;
};

}  // namespace vrl::platform
