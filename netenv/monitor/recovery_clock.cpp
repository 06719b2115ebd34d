/*
 * Supplies the steady-clock recovery_clock and the loop that retries an owner's attempt on its own
 * thread. start records the owner's mutex and launches run, which holds that mutex except while it
 * waits on wake_. stop sets stop_ under the same mutex before it notifies and joins, so the flag
 * cannot slip in between the loop's check and its wait.
 */
#include "netenv/monitor/recovery_clock.h"

#include "core/exceptions.h"
#include "netenv/trace_at.h"
#include "platform/thread.h"

namespace vrl::nevo {

namespace {

constexpr trace_site kRecoveryBegins;
constexpr trace_site kRecoveryStopped;
constexpr trace_site kRecovered;
constexpr trace_site kRecoveryRetry;
constexpr trace_site kRecoveryFailed;

class steady final : public recovery_clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline) override {
    // Returns on notification, timeout or a spurious wake; run's loop checks the clock and stop_
    // again after each return.
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<recovery_clock> steady_recovery_clock() { return std::make_shared<steady>(); }

recovery_thread::recovery_thread(std::shared_ptr<recovery_clock> clock, log::trace_channel* channel)
    : clock_(clock ? std::move(clock) : steady_recovery_clock()), channel_(channel) {}

// run uses this and owner_mutex_, so the thread must be joined before the members go away.
recovery_thread::~recovery_thread() { stop(); }

void recovery_thread::start(std::mutex& owner_mutex, std::function<void()> attempt) {
  owner_mutex_ = &owner_mutex;
  thread_ = platform::start_thread(
      [this, attempt = std::move(attempt)]() mutable { run(std::move(attempt)); });
}

void recovery_thread::stop() {
  // A thread that was never started, or was already joined, is not joinable, which makes a second
  // stop a no-op.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(*owner_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void recovery_thread::run(std::function<void()> attempt) noexcept {
  trace_at(channel_, kRecoveryBegins, 4);
  std::unique_lock<std::mutex> held(*owner_mutex_);
  for (;;) {
    // The deadline is fixed once per attempt, so an early wake only waits out the rest of the same
    // interval; a test clock whose now() passes the deadline ends the wait.
    const auto deadline = clock_->now() + kRecoveryInterval;
    while (!stop_ && clock_->now() < deadline) clock_->wait_until(wake_, held, deadline);
    if (stop_) {
      trace_at(channel_, kRecoveryStopped, 4);
      return;
    }
    try {
      attempt();
      trace_at(channel_, kRecovered, 4);
      return;
    } catch (const exceptions::error& e) {
      trace_at(channel_, kRecoveryRetry, 5, e, e.code());
    } catch (...) {
      trace_at(channel_, kRecoveryFailed, 2);
      return;
    }
  }
}

}  // namespace vrl::nevo
