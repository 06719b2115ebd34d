// The time of the managers' recovery threads: one steady clock and a wait
// on a condition variable until a deadline of it. Tests replace it with a
// clock they move (testing/manual_recovery_clock.h), so that the minute
// between two registration attempts passes without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vrl::nevo {

class recovery_clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~recovery_clock() = default;
  virtual time_point now() = 0;
  // Waits on `cv` (with `lock` held on entry and on return) until notified
  // or until `deadline`; may return early, so callers check again.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline) = 0;
};

// The machine's steady clock.
std::shared_ptr<recovery_clock> steady_recovery_clock();

// How long a recovery thread waits between two attempts.
inline constexpr std::chrono::minutes kRecoveryInterval{1};

}  // namespace vrl::nevo
