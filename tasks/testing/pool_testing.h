// Test helpers for pools and schedulers: gates that hold work until a test
// opens them, and policies with chosen values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sync.h"
#include "platform/win32.h"
#include "tasks/task.h"
#include "tasks/thread_policy.h"

namespace vrl::tasklib::testing {

// A manual-reset event: once open, stays open. Copies share the event, so
// work that may still wait on it when a test ends captures a copy.
class Gate {
 public:
  void open() const { platform::set_event(event_); }
  void wait() const { platform::wait_one(event_, win::INFINITE); }
  bool is_open() const { return platform::wait_one(event_, 0) == win::WAIT_OBJECT_0; }

 private:
  wrappers::basic_shared_handle event_ = platform::create_event(true, false);
};

// Counts up and lets a test wait until a count is reached.
class Counter {
 public:
  // Notifies under the lock: a waiter that sees the count may destroy the
  // counter at once.
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++value_;
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void wait_for(int at_least) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return value_ >= at_least; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int value_ = 0;
};

// The standard policy with another limit of workers.
class LimitedPolicy : public detail::std_priority_thread_policy {
 public:
  explicit LimitedPolicy(std::uint32_t max) : max_(max) {}
  std::uint32_t max_threads() override { return max_; }

 private:
  std::uint32_t max_;
};

// A task whose body is `f` (returning anything).
template <typename F>
auto task_of(std::string name, F f) {
  return detail::make_task(std::move(name), std::move(f));
}

}  // namespace vrl::tasklib::testing
