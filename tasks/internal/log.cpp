#include "tasks/internal/log.h"

#include <mutex>

#include "core/exceptions.h"

namespace vrl::tasklib::detail {

namespace {

std::mutex& capture_lock() {
  static auto* const m = new std::mutex;
  return *m;
}
log_capture& capture() {
  static auto* const c = new log_capture;
  return *c;
}

}  // namespace

void write_log(int level, const char* tag, std::string_view text,
               std::exception_ptr attached) noexcept {
  try {
    std::lock_guard<std::mutex> lock(capture_lock());
    if (capture()) {
      capture()(level, tag, text, attached);
      return;
    }
  } catch (...) {
    return;
  }
  // The default logger takes the line here.
}

void log_caught_exception(std::exception_ptr caught) noexcept {
  int level = log_error;
  try {
    std::rethrow_exception(caught);
  } catch (const exceptions::fatal&) {
    level = log_fatal;
  } catch (...) {
  }
  write_log(level, log_tag_tasks, {}, caught);
}

void set_log_capture_ForTesting(log_capture c) {
  std::lock_guard<std::mutex> lock(capture_lock());
  capture() = std::move(c);
}

}  // namespace vrl::tasklib::detail
