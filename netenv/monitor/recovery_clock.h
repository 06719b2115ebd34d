// The managers' recovery: when their notifications cannot be registered at
// start, a thread of theirs tries again once a minute until it succeeds or
// the manager goes. Its time comes from a recovery_clock, which tests
// replace with one they move (testing/manual_recovery_clock.h), so that the
// minute passes without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log/trace.h"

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

// The thread. Every kRecoveryInterval it runs the attempt with the owner's
// mutex held (and holds that mutex except while it waits): an attempt that
// returns ends the thread, one that throws vrl::exceptions::error waits
// another interval, any other exception ends the thread. The owner calls
// stop() before it goes (not holding its mutex); the trace channel must
// outlive the thread.
class recovery_thread {
 public:
  // `clock` null: the steady clock.
  recovery_thread(std::shared_ptr<recovery_clock> clock, log::trace_channel* channel);
  ~recovery_thread();
  recovery_thread(const recovery_thread&) = delete;
  recovery_thread& operator=(const recovery_thread&) = delete;

  // Once.
  void start(std::mutex& owner_mutex, std::function<void()> attempt);
  // Sets the stop flag under the owner's mutex, wakes the thread and waits
  // for it; returns at once when none was started. Idempotent.
  void stop();

 private:
  void run(std::function<void()> attempt) noexcept;

  const std::shared_ptr<recovery_clock> clock_;
  log::trace_channel* const channel_;
  std::mutex* owner_mutex_ = nullptr;
  bool stop_ = false;  // guarded by the owner's mutex
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace vrl::nevo
