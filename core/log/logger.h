// The working logger: each write that some sink takes becomes an event
// (core/log/log_event.h) handed to up to four sinks.
//
//   immediate sinks   the debug output (platform/debug_output.h; from
//                     "error" by default) and a stdio stream (none by default)
//   stored sinks      the in-memory records (none kept by default) and the
//                     log file (from "info"), both active only while a file
//                     is open; the first failure to open or write the file
//                     is told on standard error, once
//
// Events for the stored sinks written before a file is open wait (1024 of
// them, up to twice that with a writer thread; the oldest are dropped
// first) and reach the file, in order, before any later line: the first
// write after it opened drains them (an event the writer thread cannot keep
// for want of memory is lost, and told on standard error as a failure of the
// file once it opens). Without a writer thread every sink runs
// on the writing thread; StartWriterThread moves all of them to one thread
// of the logger's own, which serves the queue in order, keeps what waits for
// the file, and drains everything before the logger goes. Writers then
// never drop a line: one that finds the queue full waits for room (up to
// kRoomWait); the writer thread itself, and a writer whose wait ran out,
// write their line themselves, out of turn. Every line reaches each sink
// once.
//
// Any thread may write, open the file or change thresholds. Thresholds are
// single words; a write racing with a change sees either value. Lines of
// different threads may reach the file in either order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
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
  // How long a writer waits for room in a full queue while a file is open.
  static constexpr std::chrono::seconds kRoomWait{2};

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
  platform::unique_fd DuplicateFile() const override;
  std::vector<platform::unique_fd> DuplicateEarlierFiles() const override;

  // REQUIRES: no write has started yet.
  void SetEventStampForTesting(event_stamp stamp) { stamp_ = std::move(stamp); }

 private:
  enum sinks : unsigned { immediate = 1, stored = 2, all = immediate | stored };
  struct writer_state;
  // An event with the sinks it has still to reach.
  struct queued_event {
    log_event event;
    unsigned sinks = all;
  };

  static void writer_thread_proc(Logger* logger, writer_state* writer);

  std::shared_ptr<log_file> current_file() const;
  void enqueue_dropping_oldest(queued_event* event) noexcept;
  void hand_to_writer(std::unique_ptr<queued_event> event, writer_state& writer);
  bool wait_for_room(queued_event* event, writer_state& writer);
  void drain_before_writing();
  // REQUIRES drain_lock_.
  void drain();
  void serve(std::unique_ptr<queued_event> event, bool& file_open);
  void release_held();
  void signal_writer(writer_state& writer) noexcept;
  void dispatch(const log_event& event, unsigned to);
  void WriteToFile(const log_event& event);
  // The first failure of the file, to open or to write, is told on standard
  // error: a run whose log loses lines says so where it was started.
  void TellFailure(const log_file& file, const char* what, const std::exception& e) noexcept;
  // The file to write to: reopened when its path names another file or
  // none, moved to ".old" when it reached its limit.
  std::shared_ptr<log_file> CheckRotation();
  // REQUIRES file_lock_. False when the log path cannot be opened.
  bool reopen_log_path();

  static void check_threshold(level threshold);
  static bool passes(level l, const std::atomic<std::int32_t>& threshold) noexcept {
    return to_int(l) >= threshold.load(std::memory_order_relaxed);
  }

  log_file_system& fs_;
  event_stamp stamp_;

  std::unique_ptr<internal::pending_queue<queued_event>> pending_;
  // One drain at a time, so that queued events leave in order; draining_
  // is raised before the first pop, so a writer that finds the queue empty
  // while a drain still dispatches waits for it.
  std::mutex drain_lock_;
  std::atomic<bool> draining_{false};
  // Events the writer thread took while no file was open, oldest first, at
  // most the queue's capacity; guarded by drain_lock_.
  std::deque<std::unique_ptr<queued_event>> held_;
  // Events the writer thread could not keep for want of memory, until the
  // file that misses them opens; guarded by drain_lock_.
  std::size_t held_lost_ = 0;
  // Writers waiting for room in a full queue.
  std::mutex room_lock_;
  std::condition_variable room_;
  std::atomic<int> room_waiters_{0};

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
  // The files written since OpenFile that file_ replaced, oldest first: a
  // run's lines from before a rotation are there. Each file once, and never
  // file_ itself. Guarded by file_lock_.
  std::vector<std::shared_ptr<log_file>> earlier_files_;
  std::atomic<bool> failure_told_{false};
  std::atomic<std::int64_t> max_file_size_{kDefaultMaxFileSize};
  std::atomic<std::int32_t> file_threshold_{2};
  std::atomic<std::int32_t> flush_threshold_{9};

  std::atomic<writer_state*> writer_{nullptr};  // owned; set once
};

}  // namespace vrl::log
