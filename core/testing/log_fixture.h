// Test helpers for the logging tests: folder listings, debug-output and
// standard-error capture, the default logger swapped for a test's own and a
// fixed event stamp.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_event.h"
#include "core/testing/temp_folder.h"
#include "platform/debug_output.h"

namespace vrl::testing {

// The names in the folder, sorted.
inline std::vector<std::string> names_in(const TempFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.native()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Records every text sent to the debug output while it lives.
class DebugOutputCapture {
 public:
  DebugOutputCapture() {
    platform::set_debug_output_capture([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  ~DebugOutputCapture() { platform::set_debug_output_capture({}); }
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Takes what the process writes to standard error while it lives (its
// descriptor, so the writes of every thread), into a file in memory.
class StandardErrorCapture {
 public:
  StandardErrorCapture()
      : saved_(::dup(STDERR_FILENO)), taken_(::memfd_create("stderr", MFD_CLOEXEC)) {
    ::dup2(taken_, STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(taken_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(taken_, buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  const int saved_;
  const int taken_;
};

// Makes `logger` (may be null) the process's default logger while it lives.
class DefaultLoggerSwap {
 public:
  explicit DefaultLoggerSwap(std::shared_ptr<log::ILogger> logger) {
    previous_ = log::detail::LogModuleInterface::get()->GetDefaultLogger();
    log::detail::LogModuleInterface::get()->SetDefaultLogger(std::move(logger));
  }
  ~DefaultLoggerSwap() { log::detail::LogModuleInterface::get()->SetDefaultLogger(previous_); }
  DefaultLoggerSwap(const DefaultLoggerSwap&) = delete;
  DefaultLoggerSwap& operator=(const DefaultLoggerSwap&) = delete;

 private:
  std::shared_ptr<log::ILogger> previous_;
};

// 2024-05-01 10:20:30.456 UTC.
inline constexpr std::uint64_t kExampleFiletime = 133590324304560000;

// Every event at the example time, from process 1234, thread 5678.
inline void stamp_example(log::log_event& event) {
  event.time = kExampleFiletime;
  event.process_id = 1234;
  event.thread_id = 5678;
}

inline constexpr std::string_view kExamplePrefix =
    "[2024-05-01 10:20:30.456] [info   ] [caddiwex   ] [ 1234: 5678] [000000:   0] ";

// An "info" line of the tag "caddiwex" in the log file, stamped as above.
inline std::string example_line(std::string_view message) {
  return std::string(kExamplePrefix) + std::string(message) + "\r\n";
}

// The byte-order mark every log file starts with.
inline const std::string kMark = "\xEF\xBB\xBF";

// The messages of a log file of example lines, in file order. A missing
// mark, a line without the example prefix and a last line without its end
// each show as a message starting with "<bad", so comparisons fail on them.
inline std::vector<std::string> messages_in_log(std::string_view content) {
  std::vector<std::string> messages;
  if (content.substr(0, kMark.size()) != kMark) return {"<bad mark>"};
  content.remove_prefix(kMark.size());
  while (!content.empty()) {
    const std::size_t end = content.find("\r\n");
    const std::string_view line = content.substr(0, end);
    if (line.substr(0, kExamplePrefix.size()) != kExamplePrefix)
      messages.push_back("<bad line> " + std::string(line));
    else if (end == std::string_view::npos)
      messages.push_back("<bad end> " + std::string(line));
    else
      messages.emplace_back(line.substr(kExamplePrefix.size()));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 2);
  }
  return messages;
}

}  // namespace vrl::testing
