// The base of components that log (the network libraries): a component tag
// and a logger that is never null.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/log/log.h"

namespace vrl::log {

class logging_base {
 public:
  // Keeps `logger` when given; otherwise takes the default logger, or the
  // empty logger when there is none (no module, or exit destroyed it). The
  // tag is cut to 11 characters.
  logging_base(std::shared_ptr<ILogger> logger, std::string_view tag);

  // Never null.
  const std::shared_ptr<ILogger>& logger() const noexcept { return logger_; }
  std::string_view tag() const noexcept { return source_tag(source_); }
  // The tag as the source record of this component's writes.
  const source_record& source() const noexcept { return source_; }

  // Level-checked writes with this component's tag: nothing is formatted or
  // written unless the logger takes the level. A format that does not fit
  // its arguments is written as format_message's failure text. Never throw.
  void debug(std::string_view text) const noexcept;
  void debug(std::wstring_view text) const noexcept;
  template <typename... Args>
  void write_format(level l, std::string_view format, const Args&... args) const noexcept {
    write_format_impl(l, format, args...);
  }
  template <typename... Args>
  void write_format(level l, std::wstring_view format, const Args&... args) const noexcept {
    write_format_impl(l, format, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) const noexcept {
    write_format_impl(level::warning, format, args...);
  }
  template <typename... Args>
  void warning(std::wstring_view format, const Args&... args) const noexcept {
    write_format_impl(level::warning, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) const noexcept {
    write_format_impl(level::error, format, args...);
  }
  template <typename... Args>
  void error(std::wstring_view format, const Args&... args) const noexcept {
    write_format_impl(level::error, format, args...);
  }

  // A logger that takes nothing and writes nothing. One per process, made
  // on first use (thread-safe) and never destroyed; copies hold it without
  // owning it.
  class empty_logger final : public ILogger {
   public:
    static empty_logger& instance();
    // An owner-less shared pointer to the instance.
    static std::shared_ptr<ILogger> shared();

    void WriteWithException(level, const source_record&, const std::exception&, const wchar_t*,
                            std::size_t) noexcept override {}
    void WriteWithException(level, const source_record&, const std::exception&, const char*,
                            std::size_t) noexcept override {}
    void Write(level, const source_record&, const wchar_t*, std::size_t) noexcept override {}
    void Write(level, const source_record&, const char*, std::size_t) noexcept override {}
    log_stream MakeStream(level l, const source_record& source) override;
    std::string DescribeException(const std::exception&) override { return {}; }
    void SetMemoryLevel(level, std::uint32_t) override {}
    void SetDebugOutputLevel(level) override {}
    level GetFileLevel() const noexcept override { return level_off; }
    void SetFileLevel(level) override {}
    void SetFlushLevel(level) override {}
    void OpenFile(const wchar_t*, std::int64_t, level) noexcept override {}
    void SetStream(std::FILE*, level) override {}
    std::vector<std::vector<std::wstring>> GetRecentRecords() const override { return {}; }
    void StartWriterThread() override {}
    bool IsEnabled(level) const noexcept override { return false; }
    std::wstring GetFilePath() const override { return {}; }
    platform::unique_fd DuplicateFile() const override { return {}; }
    std::vector<platform::unique_fd> DuplicateEarlierFiles() const override { return {}; }

   private:
    empty_logger() = default;
  };

 private:
  template <typename Char, typename... Args>
  void write_format_impl(level l, std::basic_string_view<Char> format,
                         const Args&... args) const noexcept {
    if (!logger_->IsEnabled(l)) return;
    try {
      write_text(logger_, l, source_, format_message(format, args...));
    } catch (const std::exception&) {
      // Out of memory while formatting: the record is lost.
    }
  }

  source_record source_;
  std::shared_ptr<ILogger> logger_;
};

}  // namespace vrl::log
