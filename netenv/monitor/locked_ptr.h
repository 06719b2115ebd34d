// A record found in a table guarded by a recursive_shared_lock, handed out
// together with one reader lock on that table: the record stays valid and
// unchanged while the locked_ptr is held. Dropping (or resetting) it
// releases the reader lock once, so it must be dropped on the thread that
// made it. An empty locked_ptr holds no lock.
//
// The holder must not take the writer lock of the same table while it holds
// a locked_ptr into it (see recursive_shared_lock).
#pragma once

#include <utility>

#include "netenv/monitor/recursive_shared_lock.h"

namespace vrl::nevo {

template <typename T>
class locked_ptr {
 public:
  locked_ptr() noexcept = default;
  // Adopts a reader lock the calling thread already holds on `lock`.
  locked_ptr(T* record, recursive_shared_lock& lock) noexcept
      : record_(record), lock_(&lock), owns_(true) {}
  locked_ptr(locked_ptr&& other) noexcept
      : record_(std::exchange(other.record_, nullptr)),
        lock_(std::exchange(other.lock_, nullptr)),
        owns_(std::exchange(other.owns_, false)) {}
  locked_ptr& operator=(locked_ptr&& other) noexcept {
    if (this != &other) {
      reset();
      record_ = std::exchange(other.record_, nullptr);
      lock_ = std::exchange(other.lock_, nullptr);
      owns_ = std::exchange(other.owns_, false);
    }
    return *this;
  }
  locked_ptr(const locked_ptr&) = delete;
  locked_ptr& operator=(const locked_ptr&) = delete;
  ~locked_ptr() { reset(); }

  void reset() noexcept {
    if (owns_) lock_->unlock_shared();
    record_ = nullptr;
    lock_ = nullptr;
    owns_ = false;
  }

  T* get() const noexcept { return record_; }
  T& operator*() const noexcept { return *record_; }
  T* operator->() const noexcept { return record_; }
  explicit operator bool() const noexcept { return record_ != nullptr; }
  bool owns_lock() const noexcept { return owns_; }

 private:
  T* record_ = nullptr;
  recursive_shared_lock* lock_ = nullptr;
  bool owns_ = false;
};

// The lookup pattern: takes the reader lock, runs `find` (returning a T* or
// null) and hands the record out with the lock, or releases the lock and
// returns an empty locked_ptr. An exception of `find` releases the lock.
template <typename T, typename Find>
locked_ptr<T> find_locked(recursive_shared_lock& lock, Find&& find) {
  lock.lock_shared();
  T* record = nullptr;
  try {
    record = std::forward<Find>(find)();
  } catch (...) {
    lock.unlock_shared();
    throw;
  }
  if (record == nullptr) {
    lock.unlock_shared();
    return {};
  }
  return locked_ptr<T>(record, lock);
}

}  // namespace vrl::nevo
