// The working logger: each write that some sink takes becomes an event
// (core/log/log_event.h) handed to up to four sinks.
//
//   immediate sinks   the debug output (platform/debug_output.h; from
//                     "error" by default) and a stdio stream (none by default)
//   stored sinks      the in-memory records (none kept by default) and the
//                     log file (from "info"), both active only while a file
//                     is open
//
// Events for the stored sinks written before a file is open wait in a queue
// of 1024 (the oldest are dropped first) and reach the file, in order, with
// the first write after it opened. Without a writer thread every sink runs
// on the writing thread; StartWriterThread moves all of them to one thread
// of the logger's own, which drains the queue before the logger goes.
//
// Any thread may write, open the file or change thresholds. Thresholds are
// single words; a write racing with a change sees either value. Lines of
// different threads may reach the file in either order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/internal/pending_queue.h"
#include "core/log/log.h"
#include "core/log/log_event.h"
#include "core/log/log_file.h"

namespace vrl::log {

class Logger : public mi::Exportable<ILogger>, public std::enable_shared_from_this<Logger> {
 public:
  // Fills the time and the process and thread ids of a new event.
  using event_stamp = std::function<void(log_event&)>;

  static constexpr std::int64_t kDefaultMaxFileSize = 0x400000;
  static constexpr std::uint32_t kNoLimit = 0xFFFFFFFF;

  // Use make_shared: MakeStream needs shared ownership.
  explicit Logger(log_file_system& fs = native_log_file_system());
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void WriteWithException(level l, const source_record& source, const std::exception& e,
                          const wchar_t* text, std::size_t length) noexcept override;
  void WriteWithException(level l, const source_record& source, const std::exception& e,
                          const char* utf8, std::size_t length) noexcept override;
  void Write(level l, const source_record& source, const wchar_t* text,
             std::size_t length) noexcept override;
  void Write(level l, const source_record& source, const char* utf8,
             std::size_t length) noexcept override;
  log_stream MakeStream(level l, const source_record& source) override;
  std::string DescribeException(const std::exception& e) override;
  void SetMemoryLevel(level threshold, std::uint32_t maximum) override;
  void SetDebugOutputLevel(level threshold) override;
  level GetFileLevel() const noexcept override;
  void SetFileLevel(level threshold) override;
  void SetFlushLevel(level threshold) override;
  void OpenFile(const wchar_t* path, std::int64_t max_size, level threshold) noexcept override;
  void SetStream(std::FILE* stream, level threshold) override;
  std::vector<std::vector<std::wstring>> GetRecentRecords() const override;
  void StartWriterThread() override;
  bool IsEnabled(level l) const noexcept override;
  std::wstring GetFilePath() const override;

  // REQUIRES: no write has started yet.
  void SetEventStampForTesting(event_stamp stamp) { stamp_ = std::move(stamp); }

 private:
  enum sinks : unsigned { immediate = 1, stored = 2, all = immediate | stored };
  struct writer_state;

  static void writer_thread_proc(Logger* logger, writer_state* writer);

  std::shared_ptr<log_file> current_file() const;
  void enqueue(log_event* event) noexcept;
  void signal_writer(writer_state& writer) noexcept;
  void dispatch(const log_event& event, unsigned to);
  void WriteToFile(const log_event& event);
  void CheckRotation();

  static void check_threshold(level threshold);
  static bool passes(level l, const std::atomic<std::int32_t>& threshold) noexcept {
    return to_int(l) >= threshold.load(std::memory_order_relaxed);
  }

  log_file_system& fs_;
  event_stamp stamp_;

  std::unique_ptr<internal::pending_queue<log_event>> pending_;

  mutable std::mutex list_lock_;
  std::list<log_event> records_;  // guarded by list_lock_
  std::atomic<std::int32_t> memory_threshold_{9};
  std::atomic<std::uint32_t> memory_maximum_{kNoLimit};

  std::atomic<std::int32_t> debug_threshold_{7};
  std::atomic<std::FILE*> stream_{nullptr};
  std::atomic<std::int32_t> stream_threshold_{2};

  mutable std::mutex file_lock_;
  std::shared_ptr<log_file> file_;  // guarded by file_lock_
  std::wstring log_path_;           // the path asked for; guarded by file_lock_
  std::wstring file_path_;          // the file written; guarded by file_lock_
  std::atomic<std::int64_t> max_file_size_{kDefaultMaxFileSize};
  std::atomic<std::int32_t> file_threshold_{2};
  std::atomic<std::int32_t> flush_threshold_{9};

  std::atomic<writer_state*> writer_{nullptr};  // owned; set once
};

}  // namespace vrl::log
