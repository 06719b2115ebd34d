// Test helper: a logger handed straight to a component, that keeps each
// record as (level, tag, UTF-8 text) and takes the levels from a threshold
// on. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "core/text/text.h"

namespace vrl::testing {

// Write and WriteWithException keep every record they receive, whatever its level. threshold_ only
// answers IsEnabled and GetFileLevel, so filtering is up to callers that ask first. The file,
// stream and memory settings are accepted and ignored.
class CapturingLogger final : public mi::Exportable<log::ILogger> {
 public:
  // tag is what log::source_tag gives for the record's source.
  struct record {
    log::level level;
    std::string tag;
    std::string text;
    friend bool operator==(const record&, const record&) = default;
  };

  explicit CapturingLogger(log::level threshold = log::level::debug) : threshold_(threshold) {}

  void set_threshold(log::level threshold) { threshold_ = threshold; }

  // Returns a copy taken under the lock, so a test can walk it while other threads keep logging.
  std::vector<record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // The texts alone, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const record& r : records()) texts.push_back(r.text);
    return texts;
  }

  // Waits until `count` records contain `text`, at most `limit`; false
  // when the limit passed first.
  bool wait_for_text(std::string_view text, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any wait, so text already present returns true at once. It
    // counts records, not occurrences: a record holding the text twice counts once, so count 2
    // needs two separate records.
    return arrived_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const record& r : records_)
        if (r.text.find(text) != std::string::npos) ++n;
      return n >= count;
    });
  }

  void WriteWithException(log::level l, const log::source_record& source, const std::exception& e,
                          const wchar_t* text, std::size_t length) noexcept override {
    // The text is converted to UTF-8 and forwarded. The wide length passed along goes unused,
    // because the char overload reads to the terminating zero.
    WriteWithException(l, source, e, to_utf8(std::wstring_view(text, length)).c_str(), length);
  }
  void WriteWithException(log::level l, const log::source_record& source, const std::exception& e,
                          const char* utf8, std::size_t) noexcept override {
    // Kept as the message, a newline, then the exception's what() text.
    keep(l, source, std::string(utf8) + "\n" + e.what());
  }
  void Write(log::level l, const log::source_record& source, const wchar_t* text,
             std::size_t length) noexcept override {
    keep(l, source, to_utf8(std::wstring_view(text, length)));
  }
  void Write(log::level l, const log::source_record& source, const char* utf8,
             std::size_t length) noexcept override {
    keep(l, source, std::string(utf8, length));
  }
  log::log_stream MakeStream(log::level l, const log::source_record& source) override {
    return log::log_stream(nullptr, l, source);
  }
  std::string DescribeException(const std::exception& e) override { return e.what(); }
  void SetMemoryLevel(log::level, std::uint32_t) override {}
  void SetDebugOutputLevel(log::level) override {}
  log::level GetFileLevel() const noexcept override { return threshold_; }
  void SetFileLevel(log::level threshold) override { threshold_ = threshold; }
  void SetFlushLevel(log::level) override {}
  void OpenFile(const wchar_t*, std::int64_t, log::level) noexcept override {}
  void SetStream(std::FILE*, log::level) override {}
  std::vector<std::vector<std::wstring>> GetRecentRecords() const override { return {}; }
  void StartWriterThread() override {}
  bool IsEnabled(log::level l) const noexcept override {
    // A level is enabled when its integer value is at or above the threshold's. Lowering the
    // threshold therefore enables more levels.
    return log::to_int(l) >= log::to_int(threshold_.load());
  }
  std::wstring GetFilePath() const override { return {}; }
  platform::unique_fd DuplicateFile() const override { return {}; }
  std::vector<platform::unique_fd> DuplicateEarlierFiles() const override { return {}; }

 private:
  void keep(log::level l, const log::source_record& source, std::string text) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // notify_all wakes every wait_for_text caller, and each one rechecks its own predicate.
    records_.push_back({l, std::string(log::source_tag(source)), std::move(text)});
    arrived_.notify_all();
  }

  // Atomic so that set_threshold and IsEnabled can run on different threads without the mutex.
  std::atomic<log::level> threshold_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<record> records_;
};

}  // namespace vrl::testing
