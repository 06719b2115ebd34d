// The tasks module's watchdog: the "task checker" thread, which every three
// minutes runs the state checks of the global pool and the scheduler, but
// never in the module's first five minutes, never while a debugger is
// attached and never within three minutes of the machine's resume from a
// suspend (a pool is slow then for reasons of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "tasks/time.h"

namespace vrl::tasklib::detail {

// Notices resumes. Linux keeps no "last wake time": the time the machine has
// spent suspended grows across a suspend, so a growth seen between two looks
// dates a resume, no earlier than it really happened (the look comes later),
// which only keeps the checks off for longer. Before the first growth seen,
// the machine counts as awake since boot. Thread-safe.
class resume_tracker {
 public:
  // Smaller growths are the jitter of reading two clocks one after the other.
  static constexpr std::int64_t resume_threshold_ns = 10'000'000;

  // The time since the last resume noticed, given the suspended time since
  // boot and the monotonic clock now (both in nanoseconds).
  duration observe(std::int64_t suspended_ns, std::int64_t monotonic_ns);

 private:
  std::mutex lock_;
  bool seen_ = false;            // guarded by lock_
  std::int64_t suspended_ = 0;   // guarded by lock_
  std::int64_t resumed_at_ = 0;  // guarded by lock_: monotonic ns
};

// The time since the machine last resumed, from the process-wide tracker.
// Never fails on Linux (the signature keeps the failure case Windows has).
bool time_since_last_wake(duration& since);

struct task_checker_hooks {
  std::function<void()> check;
  std::function<bool(duration&)> time_since_last_wake = &detail::time_since_last_wake;
  std::function<bool()> debugger_present;
};

// The checker's body. Ends by canceled_exception when its thread is
// cancelled; exceptions of the checks (standard ones and cancellations) are
// swallowed.
void task_checker_loop(const task_checker_hooks& hooks);

}  // namespace vrl::tasklib::detail
