#include "core/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "core/log/internal/failure_notice.h"
#include "core/text/printf_format.h"
#include "core/text/text.h"
#include "platform/debug_output.h"
#include "platform/environment_user.h"
#include "platform/last_error.h"
#include "platform/thread.h"

namespace vrl::log {

struct Logger::writer_state {
  std::mutex mutex;
  std::condition_variable wake;
  bool signalled = false;  // guarded by mutex
  bool stop = false;       // guarded by mutex
  std::thread thread;
};

namespace {

void stamp_now(log_event& event) {
  event.time = current_filetime();
  event.process_id = static_cast<std::uint32_t>(::getpid());
  event.thread_id = static_cast<std::uint32_t>(::gettid());
}

std::string utf8_of(const wchar_t* text, std::size_t length) {
  return text != nullptr ? to_utf8(std::wstring_view(text, length)) : std::string();
}

// The logger whose queue this thread is draining: a sink that writes to it
// again must neither drain (the drain is its caller) nor wait for room.
thread_local const Logger* t_draining = nullptr;

class draining_scope {
 public:
  explicit draining_scope(const Logger* logger) noexcept : previous_(t_draining) {
    t_draining = logger;
  }
  ~draining_scope() { t_draining = previous_; }
  draining_scope(const draining_scope&) = delete;
  draining_scope& operator=(const draining_scope&) = delete;

 private:
  const Logger* previous_;
};

}  // namespace

Logger::Logger(log_file_system& fs)
    : fs_(fs),
      stamp_(&stamp_now),
      pending_(std::make_unique<internal::pending_queue<queued_event>>()) {}

Logger::~Logger() {
  if (writer_state* writer = writer_.exchange(nullptr)) {
    {
      std::lock_guard<std::mutex> lock(writer->mutex);
      writer->stop = true;
      writer->signalled = true;
    }
    writer->wake.notify_one();
    // The thread drains the queue, then ends. It never owns the logger, so
    // this never runs on it.
    writer->thread.join();
    delete writer;
  }
  queued_event* event = nullptr;
  while (pending_->pop(event)) delete event;
}

// ---- Writing ------------------------------------------------------------------------

bool Logger::IsEnabled(level l) const noexcept {
  return passes(l, debug_threshold_) || passes(l, file_threshold_) ||
         (stream_.load(std::memory_order_relaxed) != nullptr && passes(l, stream_threshold_));
}

void Logger::Write(level l, const source_record& source, const char* utf8,
                   std::size_t length) noexcept {
  try {
    if (!IsEnabled(l)) return;
    auto queued = std::make_unique<queued_event>();
    log_event& event = queued->event;
    event.lvl = l;
    event.source = source;
    event.message = format_event_message(
        source_tag(source), utf8 != nullptr ? std::string_view(utf8, length) : std::string_view());
    stamp_(event);

    if (writer_state* writer = writer_.load(std::memory_order_acquire)) {
      hand_to_writer(std::move(queued), *writer);
      return;
    }
    dispatch(event, immediate);
    queued->sinks = stored;
    if (writer_state* writer = writer_.load(std::memory_order_acquire)) {
      hand_to_writer(std::move(queued), *writer);
      return;
    }
    if (current_file()) {
      drain_before_writing();
      dispatch(event, stored);
    } else {
      enqueue_dropping_oldest(queued.release());
      // The file may have opened meanwhile; the event must not wait for a
      // later write.
      if (current_file()) drain_before_writing();
    }
  } catch (...) {
    // A write that fails is lost; the caller never sees it.
  }
}

void Logger::Write(level l, const source_record& source, const wchar_t* text,
                   std::size_t length) noexcept {
  try {
    if (!IsEnabled(l)) return;
    const std::string utf8 = utf8_of(text, length);
    Write(l, source, utf8.data(), utf8.size());
  } catch (...) {
  }
}

void Logger::WriteWithException(level l, const source_record& source, const std::exception& e,
                                const char* utf8, std::size_t length) noexcept {
  try {
    if (!IsEnabled(l)) return;
    std::string text = utf8 != nullptr ? std::string(utf8, length) : std::string();
    if (!text.empty()) text += '\n';
    text += DescribeException(e);
    Write(l, source, text.data(), text.size());
  } catch (...) {
  }
}

void Logger::WriteWithException(level l, const source_record& source, const std::exception& e,
                                const wchar_t* text, std::size_t length) noexcept {
  try {
    if (!IsEnabled(l)) return;
    const std::string utf8 = utf8_of(text, length);
    WriteWithException(l, source, e, utf8.data(), utf8.size());
  } catch (...) {
  }
}

log_stream Logger::MakeStream(level l, const source_record& source) {
  return log_stream(shared_from_this(), l, source);
}

std::string Logger::DescribeException(const std::exception& e) {
  std::string text;
  const auto* framework = dynamic_cast<const exceptions::detail::base*>(&e);
  // A framework exception made without a message has no text of its own.
  const char* what = framework == nullptr || framework->has_message() ? e.what() : nullptr;
  if (what != nullptr && *what != '\0') {
    text = "Exception: ";
    text += what;
  }
  if (framework != nullptr && framework->code() != -1) {
    std::string code;
    sprintf_to_string(code, "0x%08x (%d)", framework->code(), framework->code());
    text += text.empty() ? "Code: " : "\nCode: ";
    text += code;
  }
  // An empty nested pointer adds nothing (rethrowing it would terminate);
  // a nested object that is not a std::exception is named as such.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      nested != nullptr && nested->nested_ptr()) {
    std::string inner;
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& cause) {
      inner = DescribeException(cause);
    } catch (...) {
      inner = "Exception: (not a std::exception)";
    }
    if (!text.empty() && !inner.empty()) text += '\n';
    text += inner;
  }
  return text;
}

void Logger::enqueue_dropping_oldest(queued_event* event) noexcept {
  // Before a file is open a full queue loses its oldest events first.
  while (!pending_->push(event)) {
    queued_event* oldest = nullptr;
    if (pending_->pop(oldest)) delete oldest;
  }
}

void Logger::hand_to_writer(std::unique_ptr<queued_event> event, writer_state& writer) {
  // The writer thread keeps what waits for the file (held_), so the queue
  // is only the way to it: a full one is waited on, never cut.
  if (!pending_->push(event.get())) {
    if (t_draining == this || !wait_for_room(event.get(), writer)) {
      // Out of turn rather than lost.
      dispatch(event->event, event->sinks);
      return;
    }
  }
  event.release();
  signal_writer(writer);
}

bool Logger::wait_for_room(queued_event* event, writer_state& writer) {
  signal_writer(writer);
  std::unique_lock<std::mutex> lock(room_lock_);
  // Pairs with the read-modify-write after each pop in drain(): whichever
  // comes second in the count's order sees the other, so either the drain
  // sees this waiter or the push below sees the freed node.
  room_waiters_.fetch_add(1, std::memory_order_acq_rel);
  const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
  bool pushed = pending_->push(event);
  while (!pushed) {
    const bool timed_out = room_.wait_until(lock, deadline) == std::cv_status::timeout;
    pushed = pending_->push(event);
    if (timed_out) break;
  }
  room_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return pushed;
}

void Logger::drain_before_writing() {
  if (t_draining == this) return;
  // In this order: a drain raises the flag before it pops.
  if (pending_->empty() && !draining_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(drain_lock_);
  drain();
}

void Logger::drain() {
  const draining_scope scope(this);
  draining_.store(true, std::memory_order_seq_cst);
  bool file_open = current_file() != nullptr;
  if (file_open) release_held();
  queued_event* popped = nullptr;
  while (pending_->pop(popped)) {
    std::unique_ptr<queued_event> event(popped);
    if (room_waiters_.fetch_add(0, std::memory_order_acq_rel) > 0) {
      std::lock_guard<std::mutex> lock(room_lock_);
      room_.notify_all();
    }
    serve(std::move(event), file_open);
  }
  draining_.store(false, std::memory_order_release);
}

void Logger::serve(std::unique_ptr<queued_event> event, bool& file_open) {
  if ((event->sinks & immediate) != 0) {
    try {
      dispatch(event->event, immediate);
    } catch (...) {
    }
  }
  if ((event->sinks & stored) == 0) return;
  if (!file_open && current_file()) {
    file_open = true;
    release_held();
  }
  if (!file_open) {
    // Only the writer thread gets here: it keeps the event for the file.
    try {
      held_.push_back(std::move(event));
    } catch (const std::bad_alloc&) {
      // Lost, and told as lost once the file opens.
      ++held_lost_;
      return;
    }
    if (held_.size() > internal::pending_queue<queued_event>::kCapacity) held_.pop_front();
    return;
  }
  try {
    dispatch(event->event, stored);
  } catch (...) {
  }
}

void Logger::release_held() {
  if (held_lost_ != 0) {
    held_lost_ = 0;
    if (const std::shared_ptr<log_file> file = current_file())
      TellFailure(*file, "written", std::bad_alloc());
  }
  while (!held_.empty()) {
    const std::unique_ptr<queued_event> event = std::move(held_.front());
    held_.pop_front();
    try {
      dispatch(event->event, stored);
    } catch (...) {
    }
  }
}

void Logger::signal_writer(writer_state& writer) noexcept {
  {
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (writer.signalled) return;
    writer.signalled = true;
  }
  writer.wake.notify_one();
}

void Logger::dispatch(const log_event& event, unsigned to) {
  if ((to & immediate) != 0) {
    const bool to_debug = passes(event.lvl, debug_threshold_);
    std::FILE* stream = stream_.load(std::memory_order_relaxed);
    const bool to_stream = stream != nullptr && passes(event.lvl, stream_threshold_);
    if (to_debug || to_stream) {
      const std::string line = format_log_line(event, "\n");
      if (to_debug) platform::output_debug_string(line);
      if (to_stream) {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
      }
    }
  }
  if ((to & stored) != 0) {
    // Nothing is stored while no file is open.
    if (!current_file()) return;
    if (passes(event.lvl, memory_threshold_)) {
      std::lock_guard<std::mutex> lock(list_lock_);
      records_.push_back(event);
      const std::uint32_t maximum = memory_maximum_.load(std::memory_order_relaxed);
      if (maximum != kNoLimit) {
        while (records_.size() > maximum) records_.pop_front();
      }
    }
    WriteToFile(event);
  }
}

// ---- The file sink ---------------------------------------------------------------------

namespace {

// The Win32 code of why the file failed.
win::DWORD code_of(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return win::ERROR_NOT_ENOUGH_MEMORY;
  const auto* error = dynamic_cast<const exceptions::detail::base*>(&e);
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  return error != nullptr && error->code() != -1 ? static_cast<win::DWORD>(error->code())
         : system != nullptr                     ? static_cast<win::DWORD>(system->code().value())
                                                 : win::ERROR_INVALID_DATA;
}

}  // namespace

std::shared_ptr<log_file> Logger::current_file() const {
  std::lock_guard<std::mutex> lock(file_lock_);
  return file_;
}

void Logger::WriteToFile(const log_event& event) {
  if (!passes(event.lvl, file_threshold_)) return;
  // The log is the program's own file, also when a line of a thread that
  // reaches another user's folders brings a rotation or a reopening.
  const platform::own_reach own;
  const std::shared_ptr<log_file> file = CheckRotation();
  const std::string line = format_log_line(event, "\r\n");
  if (line.empty() || !file) return;
  try {
    file->append(line);
    if (passes(event.lvl, flush_threshold_)) file->flush();
  } catch (const std::exception& e) {
    TellFailure(*file, "written", e);
    throw;
  }
}

void Logger::TellFailure(const log_file& file, const char* what, const std::exception& e) noexcept {
  if (failure_told_.exchange(true)) return;
  try {
    internal::tell_log_failure(file.path(), what, code_of(e));
  } catch (const std::bad_alloc&) {
    internal::tell_log_failure({}, what, code_of(e));
  }
}

std::shared_ptr<log_file> Logger::CheckRotation() {
  const auto limit = static_cast<std::uint64_t>(max_file_size_.load(std::memory_order_relaxed));
  const std::shared_ptr<log_file> file = current_file();
  if (!file) return file;
  if (const log_file::state state = file->status(); state.in_place && state.size < limit)
    return file;

  std::lock_guard<std::mutex> lock(file_lock_);
  if (file_ != file) return file_;  // another thread reopened or rotated meanwhile
  log_file::state state = file_->status();
  if (!state.in_place) {
    // Another process rotated the log, or its folder went: follow the path.
    // When that fails the lines go on where they went; the next write tries
    // again.
    if (!reopen_log_path()) return file_;
    state = file_->status();
  }
  if (state.size < limit) return file_;
  rotate_log_file(fs_, *file_);
  // Still under the log name: not rotatable, or the move was undone to keep
  // the content. It grows past its limit.
  if (file_->path() == log_path_) return file_;
  // On failure the log goes on in the file it has (under its new name).
  reopen_log_path();
  return file_;
}

bool Logger::reopen_log_path() {
  try {
    std::shared_ptr<log_file> file = open_or_create_log_file(fs_, log_path_, log_opening::follow);
    file->watch(file->path());
    // A file the run holds already is kept once (device and inode), however
    // often it comes back under the name (another process exchanging the
    // name with that file after each line): as the file written now, or
    // once among the earlier ones.
    std::erase_if(earlier_files_, [&](const std::shared_ptr<log_file>& earlier) {
      return earlier->same_file(*file);
    });
    if (file_ && !file_->same_file(*file)) earlier_files_.push_back(std::move(file_));
    file_ = std::move(file);
    file_path_ = file_->path();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Logger::OpenFile(const wchar_t* path, std::int64_t max_size, level threshold) noexcept {
  try {
    try {
      if (path == nullptr || max_size < 0 || static_cast<std::uint32_t>(to_int(threshold)) > 8)
        throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));
      const std::wstring full = files::get_absolute_path(path);
      std::shared_ptr<log_file> file = open_or_create_log_file(fs_, full);
      file->watch(file->path());
      {
        std::lock_guard<std::mutex> lock(file_lock_);
        file_ = std::move(file);
        earlier_files_.clear();
        log_path_ = full;
        file_path_ = file_->path();
        max_file_size_.store(max_size, std::memory_order_relaxed);
        SetFileLevel(threshold);
      }
      // Events the writer thread kept for the file go there now.
      if (writer_state* writer = writer_.load(std::memory_order_acquire)) signal_writer(*writer);
      win::set_last_error(win::ERROR_SUCCESS);
    } catch (const std::exception& e) {
      const win::DWORD code = code_of(e);
      win::set_last_error(code);
      if (!failure_told_.exchange(true))
        internal::tell_log_failure(path != nullptr ? std::wstring(path) : std::wstring(), "opened",
                                   code);
      platform::output_debug_string(DescribeException(e) + "\n");
    }
  } catch (...) {
  }
}

std::wstring Logger::GetFilePath() const {
  std::lock_guard<std::mutex> lock(file_lock_);
  return file_path_;
}

platform::unique_fd Logger::DuplicateFile() const {
  std::lock_guard<std::mutex> lock(file_lock_);
  if (!file_) return {};
  return platform::unique_fd(::fcntl(file_->fd(), F_DUPFD_CLOEXEC, 0));
}

std::vector<platform::unique_fd> Logger::DuplicateEarlierFiles() const {
  std::lock_guard<std::mutex> lock(file_lock_);
  std::vector<platform::unique_fd> files;
  for (const std::shared_ptr<log_file>& file : earlier_files_) {
    // One that cannot be had (no descriptors left) stays in its place, empty.
    files.emplace_back(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
  }
  return files;
}

// ---- Settings ---------------------------------------------------------------------------

void Logger::check_threshold(level threshold) {
  if (static_cast<std::uint32_t>(to_int(threshold)) > 9)
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER));
}

void Logger::SetMemoryLevel(level threshold, std::uint32_t maximum) {
  check_threshold(threshold);
  memory_threshold_.exchange(to_int(threshold));
  memory_maximum_.exchange(maximum);
}

void Logger::SetDebugOutputLevel(level threshold) {
  check_threshold(threshold);
  debug_threshold_.exchange(to_int(threshold));
}

level Logger::GetFileLevel() const noexcept {
  return static_cast<level>(file_threshold_.load(std::memory_order_relaxed));
}

void Logger::SetFileLevel(level threshold) {
  check_threshold(threshold);
  file_threshold_.exchange(to_int(threshold));
}

void Logger::SetFlushLevel(level threshold) {
  check_threshold(threshold);
  flush_threshold_.exchange(to_int(threshold));
}

void Logger::SetStream(std::FILE* stream, level threshold) {
  check_threshold(threshold);
  stream_.exchange(stream);
  stream_threshold_.exchange(to_int(threshold));
}

std::vector<std::vector<std::wstring>> Logger::GetRecentRecords() const {
  std::vector<std::vector<std::wstring>> result;
  std::lock_guard<std::mutex> lock(list_lock_);
  result.reserve(records_.size());
  for (const log_event& record : records_) {
    if (!to_calendar_time(record.time))
      throw std::system_error(EINVAL, std::generic_category(), "FileTimeToSystemTime");
    result.push_back({to_wide_utf8(format_time(record.time)), to_wide_utf8(level_name(record.lvl)),
                      to_wide_utf8(source_tag(record.source)), std::to_wstring(record.process_id),
                      std::to_wstring(record.thread_id), to_wide_utf8(record.message)});
  }
  return result;
}

// ---- The writer thread ------------------------------------------------------------------

void Logger::StartWriterThread() {
  if (writer_.load(std::memory_order_acquire) != nullptr) return;
  // The thread starts before the state is published, so a failed start
  // leaves nothing behind; it sleeps until the first signal.
  auto writer = std::make_unique<writer_state>();
  writer->thread =
      platform::start_thread([this, state = writer.get()] { writer_thread_proc(this, state); });
  writer_state* expected = nullptr;
  if (writer_.compare_exchange_strong(expected, writer.get(), std::memory_order_acq_rel)) {
    writer.release();
    return;
  }
  // Another thread started one first: end this one.
  {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->stop = true;
    writer->signalled = true;
  }
  writer->wake.notify_one();
  writer->thread.join();
}

void Logger::writer_thread_proc(Logger* logger, writer_state* writer) {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(writer->mutex);
      writer->wake.wait(lock, [writer] { return writer->signalled; });
      stopping = writer->stop;
      if (!stopping) writer->signalled = false;
    }
    {
      std::lock_guard<std::mutex> lock(logger->drain_lock_);
      logger->drain();
    }
    // Stopping drains the queue completely first.
    if (stopping && logger->pending_->empty()) return;
  }
}

}  // namespace vrl::log
