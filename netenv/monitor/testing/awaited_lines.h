// Test helper: events of other threads as text lines, with a bounded wait
// for one that matches, so that a missing event fails a test, never hangs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vrl::nevo::testing {

class AwaitedLines {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Waits (at most 20 s) for a line that `match` accepts, among those not
  // consumed yet; consumes everything up to it.
  bool await(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (; next_ < lines_.size(); ++next_) {
        if (match(lines_[next_])) {
          ++next_;
          return true;
        }
      }
      return false;
    });
  }
  bool await(const std::string& line) {
    return await([&](const std::string& l) { return l == line; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

}  // namespace vrl::nevo::testing
