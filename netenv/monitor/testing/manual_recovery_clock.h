// Test helper: a recovery clock that moves only when the test moves it and
// tells the test when the recovery thread waits, and until when.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "netenv/monitor/recovery_clock.h"

namespace vrl::nevo::testing {

class ManualRecoveryClock final : public recovery_clock {
 public:
  static constexpr time_point kStart = time_point{} + std::chrono::hours(1000);

  time_point now() override { return now_.load(); }

  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) override {
    {
      const std::lock_guard guard(mutex_);
      waiter_mutex_ = lock.mutex();
      waiter_cv_ = &cv;
      deadline_ = deadline;
      ++sleeps_;
      observers_.notify_all();
    }
    if (now_.load() < deadline) cv.wait(lock);
  }

  // Blocks until the waiter has gone to sleep more than `seen` times in all,
  // and returns the deadline of its last wait.
  time_point await_sleep(int seen) {
    std::unique_lock guard(mutex_);
    observers_.wait(guard, [&] { return sleeps_ > seen; });
    return deadline_;
  }
  int sleeps() {
    const std::lock_guard guard(mutex_);
    return sleeps_;
  }

  // Moves time to `t` and wakes the waiter.
  void advance_to(time_point t) {
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
    {
      const std::lock_guard guard(mutex_);
      mutex = waiter_mutex_;
      cv = waiter_cv_;
    }
    if (mutex == nullptr) {
      now_.store(t);
      return;
    }
    // Under the waiter's lock: it is either waiting or has yet to read the
    // time, so the wake-up is never lost.
    const std::lock_guard held(*mutex);
    now_.store(t);
    cv->notify_all();
  }

 private:
  std::atomic<time_point> now_{kStart};
  std::mutex mutex_;
  std::condition_variable observers_;
  std::mutex* waiter_mutex_ = nullptr;
  std::condition_variable* waiter_cv_ = nullptr;
  time_point deadline_{};
  int sleeps_ = 0;
};

}  // namespace vrl::nevo::testing
