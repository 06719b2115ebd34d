// Test helper: a point other threads wait at until the test opens it (a
// gate left closed is opened when it goes, so nothing waits for ever).
#pragma once

#include <future>
#include <mutex>

namespace vrl::nevo::testing {

class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    if (!opened_) {
      opened_ = true;
      promise_.set_value();
    }
  }
  void wait() { future_.wait(); }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace vrl::nevo::testing
