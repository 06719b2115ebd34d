/*
 * Implements the resume tracking and the checker loop. time_since_last_wake feeds one
 * never-destroyed resume_tracker with the suspended time and the steady clock. task_checker_loop
 * sleeps in three-minute steps and runs the check hook only when none of its skip conditions
 * holds.
 */
#include "tasks/internal/task_checker.h"

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "tasks/cancellation.h"

namespace vrl::tasklib::detail {

duration resume_tracker::observe(std::int64_t suspended_ns, std::int64_t monotonic_ns) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!seen_) {
    seen_ = true;
    // The first look only sets the baseline; with resumed_at_ still 0 the result is the whole
    // monotonic time.
    suspended_ = suspended_ns;
  } else if (suspended_ns - suspended_ > resume_threshold_ns) {
    resumed_at_ = monotonic_ns;
  }
  // Only grows, so a smaller reading never lowers the baseline.
  if (suspended_ns > suspended_) suspended_ = suspended_ns;
  // Nanoseconds divided by 1000 give the duration's count.
  return duration((monotonic_ns - resumed_at_) / 1000);
}

bool time_since_last_wake(duration& since) {
  static resume_tracker* const tracker = new resume_tracker();  // never destroyed
  since = tracker->observe(platform::suspended_ns(), platform::steady_clock_ns());
  return true;
}

void task_checker_loop(const task_checker_hooks& hooks) {
  const tick_time start = monotonic_clock::now();
  for (;;) {
    // Sleeps first; a cancellation of the thread throws here and ends the loop.
    sleep_cancellable(minutes_to_duration(3));
    if (hooks.debugger_present && hooks.debugger_present()) continue;
    // Skips the first five minutes after the loop started.
    if (monotonic_clock::now() < add_minutes(start, 5)) continue;
    duration since;
    // A missing hook, a failed lookup or a resume less than three minutes ago skips the check.
    if (!hooks.time_since_last_wake || !hooks.time_since_last_wake(since) ||
        duration_less(since, minutes_to_duration(3)))
      continue;
    // Only std::exception and canceled_exception from the check are swallowed; the loop then goes
    // on to its next sleep.
    try {
      if (hooks.check) hooks.check();
    } catch (const std::exception&) {
    } catch (const canceled_exception&) {
    }
  }
}

}  // namespace vrl::tasklib::detail
