// The logging interface every component writes through.
//
// A component logs with a level and a source record (its tag) through the
// process's default logger, which the log module owns:
//
//   constexpr auto kSource = vrl::log::make_source("tasks");
//   vrl::log::log_stream(vrl::log::level::info, kSource) << "pool " << name << " started";
//   vrl::log::write_formatted(vrl::log::level::warning, kSource, "queue of {} is full", name);
//   catch (const std::exception& e) { vrl::log::log_exception(kSource, e); }
//
// or, holding a logger (a logging_base member, core/log/logging_base.h):
//
//   if (logger->IsEnabled(level::debug)) write_text(logger, level::debug, kSource, text);
//
// Logging never throws into its caller and a disabled level costs a
// threshold test and nothing else: streams and the write helpers format
// only when some sink takes the level. Any thread may write.
//
// Traps:
//   - get_default_logger() is empty once exit has destroyed the log module
//     (or when it could not be created); every helper here checks for that.
//   - A log_stream belongs to the thread that made it; it writes its one
//     record when it goes out of scope. An exception attached to it must
//     outlive it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/process/module_interface.h"
#include "core/text/format.h"
#include "platform/unique_fd.h"

namespace vrl::log {

// ---- Levels ---------------------------------------------------------------------

// A level of an event, or a sink's threshold: an event passes a sink when its
// level is at least the threshold. Values above 8 may be written (they print
// with an empty name); a threshold of 9 lets none of the named levels pass.
enum class level : std::int32_t {
  debug = 0,
  block = 1,
  info = 2,
  fnction = 3,
  notice = 4,
  warning = 5,
  thread = 6,
  error = 7,
  fatal = 8,
};
inline constexpr level level_off = static_cast<level>(9);

constexpr std::int32_t to_int(level l) noexcept { return static_cast<std::int32_t>(l); }

// "debug" ... "fatal"; the empty text for any other value (negative ones too).
std::string_view level_name(level l) noexcept;

// ---- Source record --------------------------------------------------------------

// Who wrote an event: a component tag (NUL-terminated, at most 11
// characters), an 8-character identifier and a number. Only the tag is
// printed; the whole record is kept with in-memory records.
struct source_record {
  char tag[12];
  char identifier[8];
  std::int32_t number;
};
static_assert(sizeof(source_record) == 24);

// The record every call site of this system builds: the tag (cut to 11
// characters), the identifier "E94FCF0D" and the number 25.
constexpr source_record make_source(std::string_view tag) noexcept {
  source_record r{};
  for (std::size_t i = 0; i < tag.size() && i < sizeof(r.tag) - 1; ++i) r.tag[i] = tag[i];
  constexpr std::string_view id = "E94FCF0D";
  for (std::size_t i = 0; i < sizeof(r.identifier); ++i) r.identifier[i] = id[i];
  r.number = 25;
  return r;
}

// The tag as text (up to its NUL, at most 12 characters).
std::string_view source_tag(const source_record& source) noexcept;

// ---- The logger interface ----------------------------------------------------------

class log_stream;

// The four write operations take counted texts (no terminator needed) and
// never throw: a write that fails is lost. Threshold setters accept 0 to 9
// and throw exceptions::error 87 for anything else, leaving the setting
// unchanged. Thread-safe.
class ILogger : public mi::IExportable {
 public:
  // The text, a line break when the text is not empty, and DescribeException.
  virtual void WriteWithException(level l, const source_record& source, const std::exception& e,
                                  const wchar_t* text, std::size_t length) noexcept = 0;
  virtual void WriteWithException(level l, const source_record& source, const std::exception& e,
                                  const char* utf8, std::size_t length) noexcept = 0;
  virtual void Write(level l, const source_record& source, const wchar_t* text,
                     std::size_t length) noexcept = 0;
  virtual void Write(level l, const source_record& source, const char* utf8,
                     std::size_t length) noexcept = 0;
  // A stream bound to this logger. Throws std::bad_weak_ptr when the logger
  // is not owned by a shared pointer.
  virtual log_stream MakeStream(level l, const source_record& source) = 0;
  // "Exception: what", "Code: 0x%08x (%d)" for framework exceptions with a
  // code, and the nested exceptions' descriptions, one per line.
  virtual std::string DescribeException(const std::exception& e) = 0;
  // `maximum` records are kept (all bits set: no limit), and only while a
  // file is open.
  virtual void SetMemoryLevel(level threshold, std::uint32_t maximum) = 0;
  virtual void SetDebugOutputLevel(level threshold) = 0;
  virtual level GetFileLevel() const noexcept = 0;
  virtual void SetFileLevel(level threshold) = 0;
  virtual void SetFlushLevel(level threshold) = 0;
  // Opens or creates the log file (UTF-8 with byte-order mark, rotated to
  // ".old" at `max_size` bytes). Never throws: a failure goes to the debug
  // output and the logger keeps its previous file and settings. Leaves 0
  // in the thread's last error, or the failure's Win32 code
  // (ERROR_NOT_ENOUGH_MEMORY for memory, ERROR_INVALID_DATA where the
  // failure has none). The logger's first failure to open or write its
  // file is also told on standard error, once.
  virtual void OpenFile(const wchar_t* path, std::int64_t max_size, level threshold) noexcept = 0;
  // `stream` is not owned and may be null; it must outlive its use here.
  virtual void SetStream(std::FILE* stream, level threshold) = 0;
  // Oldest first; each: UTC time, level name, tag, process id, thread id,
  // message.
  virtual std::vector<std::vector<std::wstring>> GetRecentRecords() const = 0;
  // Moves all sink work to a thread of the logger's own. At most once.
  virtual void StartWriterThread() = 0;
  // True when some sink (debug output, file, stream) takes `l`.
  virtual bool IsEnabled(level l) const noexcept = 0;
  // The file being written (a copy); empty before a file was opened.
  virtual std::wstring GetFilePath() const = 0;
  // A new descriptor (close on exec) of the file being written, whatever
  // name that file has now (another process may have moved it away and put
  // its own under the path); none before a file was opened.
  virtual platform::unique_fd DuplicateFile() const = 0;
  // New descriptors (close on exec) of the files this logger wrote since its
  // file was last opened (OpenFile) and writes no more: moved to ".old" by a
  // rotation, or moved away by another process. Oldest first; the lines
  // they hold stay readable through them whatever happens to their names.
  // A file whose descriptor cannot be had has an empty one in its place.
  virtual std::vector<platform::unique_fd> DuplicateEarlierFiles() const = 0;
};

// The log module's default logger; empty when the module cannot be had
// (not creatable, or destroyed at exit). Never throws.
std::shared_ptr<ILogger> get_default_logger() noexcept;

// The default logger's file path; empty without a default logger.
std::wstring GetLogFilePath();
// The default logger's DuplicateFile; none without a default logger.
platform::unique_fd DuplicateLogFile();
// The default logger's DuplicateEarlierFiles; none without a default logger.
std::vector<platform::unique_fd> DuplicateEarlierLogFiles();

// ---- Streams ----------------------------------------------------------------------

// Collects text and writes it as one record when destroyed. Disabled (no
// logger, or the level taken by no sink) it allocates nothing and ignores
// everything. Insertions and the final write never throw.
class log_stream {
 public:
  // Bound to the default logger.
  log_stream(level l, const source_record& source) noexcept;
  log_stream(std::shared_ptr<ILogger> logger, level l, const source_record& source) noexcept;
  log_stream(log_stream&& other) noexcept;
  log_stream(const log_stream&) = delete;
  log_stream& operator=(const log_stream&) = delete;
  log_stream& operator=(log_stream&&) = delete;
  ~log_stream();

  bool enabled() const noexcept { return enabled_; }

  log_stream& operator<<(const char* utf8) noexcept;
  log_stream& operator<<(const std::string& utf8) noexcept;
  log_stream& operator<<(std::string_view utf8) noexcept;
  log_stream& operator<<(char c) noexcept { return *this << std::string_view(&c, 1); }
  log_stream& operator<<(const wchar_t* text) noexcept;
  log_stream& operator<<(const std::wstring& text) noexcept;
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
           !std::is_same_v<T, bool>) log_stream&
  operator<<(T value) noexcept {
    if (enabled_) {
      try {
        *text_ << value;
      } catch (const std::exception&) {
      }
    }
    return *this;
  }

  // The record becomes the exception's description after the text. `e`
  // must outlive the stream. Ignored when disabled.
  log_stream& attach(const std::exception& e) noexcept;
  // Written on a line of its own after the text (when no exception is
  // attached).
  log_stream& set_detail(std::string detail) noexcept;

 private:
  void flush() noexcept;

  std::shared_ptr<ILogger> logger_;
  level level_;
  source_record source_;
  const std::exception* exception_ = nullptr;
  std::string detail_;
  std::optional<std::ostringstream> text_;
  bool enabled_ = false;
};

// ---- Formatting -----------------------------------------------------------------

namespace internal {
std::string format_failure(std::string_view format, const std::exception& reason);
}  // namespace internal

// "{}" formatting at run time that never throws a bad format at its caller:
// an invalid format gives "Failed to format message '{format}' due to: {reason}".
template <typename... Args>
std::string format_message(std::string_view format, const Args&... args) {
  try {
    return vrl::format_runtime(format, args...);
  } catch (const std::exception& e) {
    return internal::format_failure(format, e);
  }
}

template <typename... Args>
std::wstring format_message(std::wstring_view format, const Args&... args) {
  try {
    return vrl::wformat_runtime(format, args...);
  } catch (const std::exception& e) {
    return to_wide_utf8(internal::format_failure(to_utf8(format), e));
  }
}

// The wide twin by its own name.
template <typename... Args>
std::wstring format_to_string(std::wstring_view format, const Args&... args) {
  return format_message(format, args...);
}

// ---- Write helpers --------------------------------------------------------------

// Writes `utf8` through `logger` (which may be empty).
void write_text(const std::shared_ptr<ILogger>& logger, level l, const source_record& source,
                std::string_view utf8) noexcept;
void write_text(const std::shared_ptr<ILogger>& logger, level l, const source_record& source,
                std::wstring_view text) noexcept;

namespace internal {
template <typename Char, typename... Args>
void write_formatted(level l, const source_record& source, std::basic_string_view<Char> format,
                     const Args&... args) noexcept {
  try {
    const std::shared_ptr<ILogger> logger = get_default_logger();
    if (logger && logger->IsEnabled(l))
      write_text(logger, l, source, format_message(format, args...));
  } catch (const std::exception&) {
  }
}
}  // namespace internal

// Formats and writes through the default logger, only when it takes `l`
// ("info" when not given).
template <typename... Args>
void write_formatted(level l, const source_record& source, std::string_view format,
                     const Args&... args) noexcept {
  internal::write_formatted(l, source, format, args...);
}
template <typename... Args>
void write_formatted(level l, const source_record& source, std::wstring_view format,
                     const Args&... args) noexcept {
  internal::write_formatted(l, source, format, args...);
}
template <typename... Args>
void write_formatted(const source_record& source, std::string_view format,
                     const Args&... args) noexcept {
  internal::write_formatted(level::info, source, format, args...);
}
template <typename... Args>
void write_formatted(const source_record& source, std::wstring_view format,
                     const Args&... args) noexcept {
  internal::write_formatted(level::info, source, format, args...);
}

// The exception's description alone, at "error", through the default logger.
void log_exception(const source_record& source, const std::exception& e) noexcept;

// ---- The log module ----------------------------------------------------------------

namespace detail {

// Owns the default logger and makes further loggers. Reached through
// LogModuleInterface; alive from first use to its at-exit action (201001).
class ILogModule : public ModuleInterfaceBase {
 public:
  // A new Logger with default settings.
  virtual std::shared_ptr<ILogger> CreateLogger() = 0;
  virtual std::shared_ptr<ILogger> GetDefaultLogger() = 0;
  // May be called while other threads read the default logger.
  virtual void SetDefaultLogger(std::shared_ptr<ILogger> logger) = 0;
  // A new PrivateLogger with default settings.
  virtual std::shared_ptr<ILogger> CreatePrivateLogger() = 0;
};

inline constexpr std::uint32_t log_module_longevity = 201001;

std::shared_ptr<ILogModule> AcquireLogModule();
// Makes the next making of the log module fail as memory that ran out
// makes it fail (std::bad_alloc from its default logger). Tests only, in a
// process of their own, before anything logs.
void fail_logger_making_ForTesting();
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();
using LogModuleInterface =
    mi::ModuleInterface<ILogModule, &AcquireLogModule, &GetModuleLifetimeObject,
                        mi::EmptyLibraryDescriptor>;

}  // namespace detail
}  // namespace vrl::log
