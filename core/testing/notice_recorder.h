// Test helper: records the fatal-condition notices raised while it lives, as
// "message | exception text" lines.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/exceptions.h"

namespace vrl::testing {

class NoticeRecorder {
 public:
  // Installs record as the notice hook and keeps the hook it replaces, which the destructor puts
  // back.
  NoticeRecorder() { previous_ = exceptions::set_notice_hook(&record); }
  ~NoticeRecorder() {
    exceptions::set_notice_hook(previous_);
    std::lock_guard<std::mutex> lock(mutex());
    // The lines are static and shared by all recorders; clearing them here keeps one recorder's
    // notices out of the next.
    lines().clear();
  }
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  std::vector<std::string> taken() const {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }

 private:
  static void record(const exceptions::notice& n) {
    // The length comes from n.length, not a terminating zero; a null message becomes empty text.
    std::string text(n.message != nullptr ? n.message : "", n.length);
    if (n.exception) {
      try {
        // Rethrowing is how the stored exception's text is reached; anything that is not a
        // std::exception records "unknown".
        std::rethrow_exception(n.exception);
      } catch (const std::exception& e) {
        text += std::string(" | ") + e.what();
      } catch (...) {
        text += " | unknown";
      }
    }
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(std::move(text));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }

  exceptions::notice_hook previous_;
};

}  // namespace vrl::testing
