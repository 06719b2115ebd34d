// A value computed once per process by its first caller and kept: the caches
// of the product's keys, folders and ids.
//
// get() may be called from any thread: one caller computes while the others
// wait; when the computation throws, the exception goes to that caller and
// the value stays unset, so the next call computes again. Values are handed
// out as copies. reset_ForTesting forgets the value.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vrl::internal {

template <typename T>
class once_value {
 public:
  constexpr once_value() = default;
  once_value(const once_value&) = delete;
  once_value& operator=(const once_value&) = delete;

  template <typename F>
  T get(F&& compute) {
    const std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(std::forward<F>(compute)());
    return *value_;
  }

  void reset_ForTesting() {
    const std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
};

}  // namespace vrl::internal
