// Test helper: records what the task library writes to the log while it
// lives, as "<level> <tag> <text>[ | <exception text>]" lines.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "tasks/internal/log.h"

namespace vrl::tasklib::testing {

class LogRecorder {
 public:
  LogRecorder() {
    detail::set_log_capture_ForTesting(
        [this](int level, std::string_view tag, std::string_view text, std::exception_ptr e) {
          std::string line = std::to_string(level) + " " + std::string(tag) + " " +
                             std::string(text);
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              line += std::string(" | ") + x.what();
            } catch (...) {
              line += " | unknown";
            }
          }
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(std::move(line));
        });
  }
  ~LogRecorder() { detail::set_log_capture_ForTesting(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vrl::tasklib::testing
