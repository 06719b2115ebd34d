/*
 * Runs `work` on one background thread whenever wake(), or an expired wake_after() deadline,
 * raises woken_ above done_. All wakes that arrive during a run fold into one further run. The
 * counters and the retry deadline are guarded by mutex_, and changed_ is notified on each change
 * to them. stopping_ is atomic so that `work` and the cancel hook can poll it without the lock.
 */
#include "netenv/monitor/internal/manager_thread.h"

#include <cxxabi.h>

#include "platform/thread.h"
#include "platform/thread_cancel.h"

namespace vrl::nevo::internal {

void manager_thread::start() {
  std::lock_guard lock(mutex_);
  // A second start, or a start after stop, does nothing.
  if (thread_.joinable() || stopping()) return;
  thread_ = platform::start_thread([this] { run(); });
}

void manager_thread::wake() {
  {
    std::lock_guard lock(mutex_);
    ++woken_;
  }
  changed_.notify_all();
}

void manager_thread::wake_after(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    const auto when = std::chrono::steady_clock::now() + delay;
    // Only the earliest pending deadline is kept.
    if (!retry_ || when < *retry_) retry_ = when;
  }
  changed_.notify_all();
}

void manager_thread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void manager_thread::flush_ForTesting() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  const std::uint64_t target = woken_;
  changed_.wait(lock, [&] { return done_ >= target || stopping(); });
}

void manager_thread::run() {
  const platform::scoped_thread_cancel cancel([this] { return stopping(); });
  std::unique_lock lock(mutex_);
  while (!stopping()) {
    if (woken_ == done_) {
      if (retry_) {
        const auto when = *retry_;
        // A timeout with nothing new turns the deadline into one wake.
        if (!changed_.wait_until(lock, when, [&] { return stopping() || woken_ != done_; })) {
          retry_.reset();
          ++woken_;
        }
      } else {
        changed_.wait(lock, [&] { return stopping() || woken_ != done_ || retry_; });
      }
      continue;
    }
    // woken_ is read before unlocking; wakes that arrive during work_ leave woken_ above target,
    // so another run follows.
    const std::uint64_t target = woken_;
    retry_.reset();
    lock.unlock();
    try {
      work_();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Work that throws loses what it took; the thread serves the wakes
      // after it. Memory that ran short was noted where it ran short.
    }
    lock.lock();
    done_ = target;
    changed_.notify_all();
  }
  // Marks every wake done on exit so that flush_ForTesting waiters return.
  done_ = woken_;
  changed_.notify_all();
}

}  // namespace vrl::nevo::internal
