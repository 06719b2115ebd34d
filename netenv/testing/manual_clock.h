// Test helper: a clock that moves only when the test moves it, and that
// tells the test when the worker waiting on it sleeps and until when, so
// schedule tests neither sleep nor guess. One template serves the clock
// interfaces of the checker and of the monitors' recovery threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "netenv/connectivity_checker.h"

namespace vrl::nevo::testing {

// `Clock` declares now() and wait_until(ConditionVariable&,
// std::unique_lock<Mutex>&, time_point).
template <typename Clock, typename Mutex, typename ConditionVariable>
class BasicManualClock : public Clock {
 public:
  using time_point = typename Clock::time_point;
  // Far from the zero time point, which the checker reads as "never".
  static constexpr time_point kStart = time_point{} + std::chrono::hours(1000);

  time_point now() override {
    if (fail_in_.load() > 0 && fail_in_.fetch_sub(1) == 1)
      throw std::runtime_error("clock reading refused for the test");
    return now_.load();
  }

  void wait_until(ConditionVariable& cv, std::unique_lock<Mutex>& lock,
                  time_point deadline) override {
    {
      const std::lock_guard guard(mutex_);
      waiter_mutex_ = lock.mutex();
      waiter_cv_ = &cv;
      deadline_ = deadline;
      asleep_ = true;
      ++sleeps_;
      observers_.notify_all();
    }
    if (now_.load() < deadline) cv.wait(lock);
    const std::lock_guard guard(mutex_);
    asleep_ = false;
  }

  // Blocks until the worker waits for a due time, and returns that time.
  time_point await_sleep() {
    std::unique_lock guard(mutex_);
    observers_.wait(guard, [&] { return asleep_; });
    return deadline_;
  }
  // Blocks until the worker has gone to sleep more than `seen` times in
  // all, and returns the due time of its last wait.
  time_point await_sleep(int seen) {
    std::unique_lock guard(mutex_);
    observers_.wait(guard, [&] { return sleeps_ > seen; });
    return deadline_;
  }

  // Moves time to `t` and wakes the sleeping worker.
  void advance_to(time_point t) {
    Mutex* mutex = nullptr;
    ConditionVariable* cv = nullptr;
    {
      const std::lock_guard guard(mutex_);
      mutex = waiter_mutex_;
      cv = waiter_cv_;
      asleep_ = false;
    }
    if (mutex == nullptr) {
      now_.store(t);
      return;
    }
    // Under the worker's lock, so the worker is either waiting or has yet
    // to read the time: the wake-up is never lost.
    const std::lock_guard held(*mutex);
    now_.store(t);
    cv->notify_all();
  }

  // The reading after the next `readings` ones throws.
  void fail_reading_after(int readings) { fail_in_.store(readings + 1); }

 private:
  std::atomic<time_point> now_{kStart};
  std::atomic<int> fail_in_{0};
  std::mutex mutex_;
  std::condition_variable observers_;
  Mutex* waiter_mutex_ = nullptr;
  ConditionVariable* waiter_cv_ = nullptr;
  time_point deadline_{};
  bool asleep_ = false;
  int sleeps_ = 0;
};

class ManualClock final
    : public BasicManualClock<checker_clock, std::recursive_mutex, std::condition_variable_any> {};

}  // namespace vrl::nevo::testing
