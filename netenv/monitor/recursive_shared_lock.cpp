/*
 * Implements the recursive reader/writer lock with one internal mutex and two condition variables.
 * Writer re-entry is detected without the mutex through writer_owner_, which only the owning
 * thread can find equal to its own id. Reader re-entry is looked up in the per-thread readers_ map
 * before any wait, so a nested read is only counted, even while a writer is queued.
 * waiting_writers_ is what holds new readers back, and each release wakes whichever side may now
 * enter.
 */
#include "netenv/monitor/recursive_shared_lock.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vrl::nevo {
namespace {

std::uint32_t current_thread() noexcept {
  // Cached per thread, so gettid is called once per thread; kernel thread ids are positive, which
  // lets 0 in writer_owner_ mean that no thread writes.
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
  return id;
}

[[noreturn]] void not_permitted() {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
}

}  // namespace

void recursive_shared_lock::lock() {
  const std::uint32_t self = current_thread();
  if (writer_owner_.load(std::memory_order_relaxed) == self) {
    ++writer_recursion_;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before waiting, so readers that arrive meanwhile block at their own wait.
  ++waiting_writers_;
  writer_may_enter_.wait(lock, [&] { return !writing_ && reading_threads_ == 0; });
  --waiting_writers_;
  writing_ = true;
  writer_owner_.store(self, std::memory_order_relaxed);
  writer_recursion_ = 1;
}

bool recursive_shared_lock::try_lock() {
  const std::uint32_t self = current_thread();
  if (writer_owner_.load(std::memory_order_relaxed) == self) {
    ++writer_recursion_;
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Fails at once instead of waiting, and ignores queued writers; for example, one reader holding
  // the lock makes this return false.
  if (writing_ || reading_threads_ != 0) return false;
  writing_ = true;
  writer_owner_.store(self, std::memory_order_relaxed);
  writer_recursion_ = 1;
  return true;
}

void recursive_shared_lock::unlock() {
  // Checked before the count is touched, so a thread that does not own the writer lock cannot
  // change writer_recursion_.
  if (writer_owner_.load(std::memory_order_relaxed) != current_thread()) not_permitted();
  if (--writer_recursion_ != 0) return;
  writer_owner_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
  }
  // Readers held back only by writing_ may now enter, and a queued writer competes with them;
  // readers still wait while waiting_writers_ is non-zero.
  readers_may_enter_.notify_all();
  writer_may_enter_.notify_all();
}

void recursive_shared_lock::lock_shared() {
  const std::uint32_t self = current_thread();
  std::unique_lock<std::mutex> lock(mutex_);
  if (const auto it = readers_.find(self); it != readers_.end()) {
    ++it->second;
    return;
  }
  // A new reader waits for the active writer and for any queued writer, which is what gives
  // writers preference.
  readers_may_enter_.wait(lock, [&] { return !writing_ && waiting_writers_ == 0; });
  readers_.emplace(self, 1);
  ++reading_threads_;
}

void recursive_shared_lock::unlock_shared() {
  const std::uint32_t self = current_thread();
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = readers_.find(self);
    if (it == readers_.end()) not_permitted();
    // The thread keeps the shared mode while it has releases left; only its last release removes
    // it from the map.
    if (--it->second != 0) return;
    readers_.erase(it);
    last = --reading_threads_ == 0;
  }
  // Only the last reading thread leaving can let a writer in, so writers are woken only then.
  if (last) writer_may_enter_.notify_all();
}

}  // namespace vrl::nevo
