/*
 * Implements the ended latch: a manual-reset event plus an atomic flag set by set_ended, and,
 * under one mutex, the id and handle of the thread recorded as running the work and the events to
 * set when that record changes. is_ended and was_killed test without blocking. wait blocks on the
 * event, a change event of its own and the running thread's handle, and rebuilds that list each
 * time set_running_thread signals a change. A recorded thread that ended without set_ended makes
 * the work count as ended.
 */
#include "tasks/ended_state.h"

#include <algorithm>
#include <array>

#include "core/exceptions.h"
#include "core/process/lifetime.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/win32.h"

namespace vrl::tasklib::detail {

namespace {

// Both notices of the ended state share one flag: the first made silences
// the other as well.
std::atomic<std::uint32_t> g_notice_made{0};

}  // namespace

task_ended_state::task_ended_state() : ended_event_(platform::create_event(true, false)) {}

task_ended_state::~task_ended_state() = default;

void task_ended_state::set_ended() {
  // The flag is set before the event, so is_ended, once it sees the event, also sees the flag and
  // reports no mismatch.
  ended_.exchange(1, std::memory_order_acq_rel);
  platform::set_event(ended_event_);
  // Declared before the lock guard, so it is destroyed after it: the old thread handle is released
  // outside the lock.
  wrappers::basic_shared_handle released;
  std::lock_guard<std::mutex> lock(lock_);
  // Forgetting the thread makes was_killed false from now on and drops the handle from waiters'
  // next lists.
  running_thread_id_ = 0;
  released = std::exchange(running_thread_, wrappers::basic_shared_handle());
}

bool task_ended_state::is_ended() {
  switch (platform::wait_one(ended_event_, 0)) {
    case win::WAIT_TIMEOUT: {
      std::lock_guard<std::mutex> lock(lock_);
      // Latch not set: the work still counts as ended when the recorded thread's handle is already
      // signalled (the thread has ended) or the test of it fails.
      return present(running_thread_) &&
             platform::wait_one(running_thread_, 0) != win::WAIT_TIMEOUT;
    }
    case win::WAIT_OBJECT_0:
      // The event set without the flag is reported once per process; the flag is shared with the
      // failure notice below.
      if (ended_.load(std::memory_order_acquire) == 0 && !atomic_test_and_set(g_notice_made))
        exceptions::report_fatal("Task ended state mismatch");
      return true;
    default:
      // The test itself failed: reported once with the last error, and the work counts as ended so
      // no caller blocks on it.
      if (!atomic_test_and_set(g_notice_made))
        exceptions::report_fatal_with_value("Task ended state WaitForSingleObject failed",
                                            win::get_last_error());
      return true;
  }
}

bool task_ended_state::was_killed() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!present(running_thread_)) return false;
  // The event comes first, so when both are signalled the result is the event's and the work
  // counts as ended normally.
  const std::array<wrappers::basic_shared_handle, 2> both = {ended_event_, running_thread_};
  const std::uint32_t r = platform::wait_any(both, 0);
  // Only the thread handle, or a failed wait, gives true; after set_ended no thread is recorded
  // and the early return gives false.
  return r != win::WAIT_TIMEOUT && r != win::WAIT_OBJECT_0;
}

void task_ended_state::set_running_thread(std::uint32_t thread_id,
                                          wrappers::basic_shared_handle thread_handle) {
  std::lock_guard<std::mutex> lock(lock_);
  running_thread_id_ = thread_id;
  running_thread_ = std::move(thread_handle);
  // Wakes every registered waiter so it rebuilds its handle list with the new thread.
  for (const auto& event : change_events_) platform::set_event(event);
}

wrappers::basic_shared_handle task_ended_state::get_running_thread_handle() {
  std::lock_guard<std::mutex> lock(lock_);
  return running_thread_;
}

std::shared_ptr<keep_registered> task_ended_state::AddChangeEvent(
    wrappers::basic_shared_handle event) {
  std::lock_guard<std::mutex> lock(lock_);
  if (std::none_of(change_events_.begin(), change_events_.end(),
                   [&](const auto& e) { return e == event; }))
    change_events_.push_back(event);
  // The cookie captures this, so the state must outlive it; its release takes the lock itself.
  return make_reg_cookie([this, event] {
    std::lock_guard<std::mutex> inner(lock_);
    const auto it = std::find(change_events_.begin(), change_events_.end(), event);
    if (it != change_events_.end()) change_events_.erase(it);
  });
}

bool task_ended_state::wait(duration timeout) {
  // During library shutdown it never blocks and reports ended.
  if (lifetime::is_dll_shutdown_in_progress()) return true;
  const std::uint32_t self = platform::current_thread_id();
  const auto on_running_thread = [&] {
    std::lock_guard<std::mutex> lock(lock_);
    return running_thread_id_ == self;
  };
  // On the running thread a wait would wait on itself, and a zero timeout is only a test; both
  // answer without blocking.
  if (on_running_thread() || duration_equal(timeout, duration::zero())) return is_ended();

  const std::int64_t start = steady_clock_ns();
  // A private change event; it is reset under the lock before each wait.
  const wrappers::basic_shared_handle changed = platform::create_event(true, true);
  std::shared_ptr<keep_registered> cookie = AddChangeEvent(changed);

  bool result = false;
  duration remaining = remaining_on_steady_clock(timeout, start);
  while (remaining.count() > 0) {
    std::array<wrappers::basic_shared_handle, 3> list = {ended_event_, changed, {}};
    std::size_t count = 2;
    bool waiting_on_itself = false;
    {
      // Reading the handle and resetting the change event under the lock set_running_thread takes
      // means a record made after this point sets the event again, so no change is lost between
      // building the list and waiting.
      std::lock_guard<std::mutex> lock(lock_);
      if (present(running_thread_)) list[count++] = running_thread_;
      platform::reset_event(changed);
      waiting_on_itself = running_thread_id_ == self;
    }
    const std::uint32_t ms = duration_to_wait_ms(remaining);
    if (waiting_on_itself) {
      // The work runs on this very thread now: it cannot end while we wait,
      // and passing again would only spin until the time is up.
      result = is_ended();
      break;
    } else {
      const std::uint32_t r = platform::wait_any(
          std::span<const wrappers::basic_shared_handle>(list.data(), count), ms);
      // The first handle is the ended event: the latch is set. Any other wake (a change, the
      // thread ending, a failure) lets is_ended decide, and a false answer loops with the time
      // left.
      if (r == win::WAIT_OBJECT_0)
        result = true;
      else if (r == win::WAIT_TIMEOUT)
        result = false;
      else
        result = is_ended();
    }
    if (result) break;
    remaining = remaining_on_steady_clock(timeout, start);
  }
  // The time ran out without a wake: one last test catches a latch set at the very end.
  if (!result && remaining.count() <= 0) result = is_ended();
  // Unregisters the change event, so set_running_thread stops setting it.
  cookie.reset();
  return result;
}

}  // namespace vrl::tasklib::detail
