// The reader/writer lock that guards the notifier's and the managers'
// tables: many threads read at once, one thread writes, and a thread may
// take the lock again in the mode it already holds.
//
// Writers are preferred: a waiting writer holds back the first reader lock
// of any other thread, but never a thread that already reads (its re-entry
// is only counted), so nested reads cannot deadlock against a pending
// writer. The lock does not convert between modes: a writer must not take
// the reader lock and a reader must not take the writer lock (either would
// wait for itself). Release the writer lock before calling out to handlers.
//
// Meets the standard shared-mutex requirements: use std::unique_lock to
// write and std::shared_lock to read. Threads are told apart by their kernel
// thread ids (gettid). Unlocking a mode the calling thread does not hold
// throws std::system_error (operation not permitted).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace vrl::nevo {

class recursive_shared_lock {
 public:
  recursive_shared_lock() = default;
  recursive_shared_lock(const recursive_shared_lock&) = delete;
  recursive_shared_lock& operator=(const recursive_shared_lock&) = delete;

  void lock();
  // Takes the writer lock only when no thread holds it in either mode (or
  // the calling thread already writes).
  bool try_lock();
  void unlock();

  void lock_shared();
  void unlock_shared();

 private:
  // Guards the reader map and the state of the two modes below.
  std::mutex mutex_;
  std::map<std::uint32_t, unsigned> readers_;  // reader locks per thread
  unsigned reading_threads_ = 0;               // threads that hold the shared mode
  unsigned waiting_writers_ = 0;
  bool writing_ = false;  // the exclusive mode is held
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;

  // Written only by the owner, so only the owner can find its own id here.
  std::atomic<std::uint32_t> writer_owner_{0};
  unsigned writer_recursion_ = 0;  // touched only by the owner
};

}  // namespace vrl::nevo
