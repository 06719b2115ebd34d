// The thread a manager does its work on, so that the system's reader
// threads only leave their news and return: a reader never waits for the
// manager (so stopping it stays quick while events keep coming), and what
// arrives while the thread works is taken in one go the next time.
//
// The owner keeps the news in a news_queue (below), which wakes the
// thread; `work` takes all of it. Work that throws loses what it took, and
// the thread goes on serving. `work` runs on this thread only, one call
// at a time, and looks at stopping() between its steps. stop() is also the
// cancel of the thread (platform/thread_cancel.h), so that a reading of the
// kernel in progress, which a storm of changes makes long, ends at its next
// step rather than hold the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vrl::nevo::internal {

class manager_thread {
 public:
  explicit manager_thread(std::function<void()> work) : work_(std::move(work)) {}
  ~manager_thread() { stop(); }
  manager_thread(const manager_thread&) = delete;
  manager_thread& operator=(const manager_thread&) = delete;

  // Once; wakes before it are not lost.
  void start();
  // `work` runs (again) after this call. Any thread, also after stop().
  void wake();
  // `work` runs again once `delay` has passed, unless woken before: the
  // retry of work that failed.
  void wake_after(std::chrono::milliseconds delay);
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
  // No work starts after it; waits for the running one. Never from `work`.
  void stop();
  // Waits until the work of every wake() before the call has run, or the
  // thread stopped.
  void flush_ForTesting();

 private:
  void run();

  const std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t woken_ = 0;                                     // guarded by mutex_
  std::uint64_t done_ = 0;                                      // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> retry_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What the readers leave for a manager's thread, taken in one go. Its lock
// is never held while anything else is taken.
template <typename News>
class news_queue {
 public:
  explicit news_queue(manager_thread& thread) : thread_(thread) {}

  // Changes the news under the queue's lock, then wakes the thread.
  template <typename Change>
  void post(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      change(news_);
    }
    thread_.wake();
  }
  // Changes the news without waking the thread: work left for a retry,
  // which wake_after() asks for.
  template <typename Change>
  void keep(Change&& change) {
    std::lock_guard lock(mutex_);
    change(news_);
  }
  News take() {
    std::lock_guard lock(mutex_);
    return std::exchange(news_, {});
  }

 private:
  manager_thread& thread_;
  std::mutex mutex_;
  News news_;  // guarded by mutex_
};

}  // namespace vrl::nevo::internal
