/*
 * Builds one log record per log_stream. The constructor decides once whether the stream is
 * enabled. Text pieces collect in text_ until flush(), which runs from the destructor, sends the
 * text to the logger once and clears the stream. The free helpers write straight to a logger, and
 * format_failure turns a formatting error into message text.
 */
#include <cstring>

#include "core/log/log.h"
#include "core/text/text.h"

namespace vrl::log {

std::string_view level_name(level l) noexcept {
  static constexpr std::string_view names[] = {"debug",   "block",  "info",  "fnction", "notice",
                                               "warning", "thread", "error", "fatal"};
  // A level whose value is past the table gives an empty name rather than reading out of range.
  const auto index = static_cast<std::uint32_t>(to_int(l));
  return index < std::size(names) ? names[index] : std::string_view();
}

std::string_view source_tag(const source_record& source) noexcept {
  // strnlen is bounded by the array size, so a tag that fills the whole array without a
  // terminating null is still read safely.
  return std::string_view(source.tag, ::strnlen(source.tag, sizeof(source.tag)));
}

// ---- log_stream -----------------------------------------------------------------

log_stream::log_stream(level l, const source_record& source) noexcept
    : log_stream(get_default_logger(), l, source) {}

log_stream::log_stream(std::shared_ptr<ILogger> logger, level l,
                       const source_record& source) noexcept
    : logger_(std::move(logger)), level_(l), source_(source) {
  // enabled_ is set only after text_ exists, so every write guarded by enabled_ can use text_; if
  // IsEnabled or emplace throws, the stream stays disabled.
  try {
    if (logger_ && logger_->IsEnabled(l)) {
      text_.emplace();
      enabled_ = true;
    }
  } catch (const std::exception&) {
    enabled_ = false;
  }
}

log_stream::log_stream(log_stream&& other) noexcept
    : logger_(std::move(other.logger_)),
      level_(other.level_),
      source_(other.source_),
      exception_(other.exception_),
      detail_(std::move(other.detail_)),
      text_(std::move(other.text_)),
      enabled_(other.enabled_) {
  // The moved-from stream is disabled and has no logger, so its destructor's flush writes nothing
  // and the record is written only once.
  other.enabled_ = false;
  other.logger_.reset();
}

log_stream::~log_stream() { flush(); }

log_stream& log_stream::operator<<(const char* utf8) noexcept {
  if (enabled_ && utf8 != nullptr) return *this << std::string_view(utf8);
  return *this;
}

log_stream& log_stream::operator<<(const std::string& utf8) noexcept {
  return *this << std::string_view(utf8);
}

log_stream& log_stream::operator<<(std::string_view utf8) noexcept {
  if (enabled_) {
    // A failed write drops only this piece, and the stream stays usable.
    try {
      text_->write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
    } catch (const std::exception&) {
    }
  }
  return *this;
}

log_stream& log_stream::operator<<(const wchar_t* text) noexcept {
  if (enabled_ && text != nullptr) {
    // If the UTF-8 conversion throws, the piece is dropped.
    try {
      *this << to_utf8(std::wstring_view(text));
    } catch (const std::exception&) {
    }
  }
  return *this;
}

log_stream& log_stream::operator<<(const std::wstring& text) noexcept {
  if (enabled_) {
    try {
      *this << to_utf8(text);
    } catch (const std::exception&) {
    }
  }
  return *this;
}

log_stream& log_stream::attach(const std::exception& e) noexcept {
  // Only the address is kept, so the exception must stay alive until the stream flushes.
  if (enabled_) exception_ = &e;
  return *this;
}

log_stream& log_stream::set_detail(std::string detail) noexcept {
  if (enabled_) detail_ = std::move(detail);
  return *this;
}

void log_stream::flush() noexcept {
  if (logger_ && enabled_) {
    try {
      std::string text = text_->str();
      // When an exception is attached, the detail is not written. Otherwise the detail goes on a
      // new line after the text, for example "text" plus "detail" becomes "text\ndetail", and a
      // detail alone is the whole message.
      if (exception_ != nullptr) {
        logger_->WriteWithException(level_, source_, *exception_, text.data(), text.size());
      } else {
        if (!detail_.empty()) {
          if (!text.empty()) text += '\n';
          text += detail_;
        }
        logger_->Write(level_, source_, text.data(), text.size());
      }
    } catch (const std::exception&) {
    }
  }
  // Clearing the state makes a second flush, such as the destructor's after an explicit flush, a
  // no-op.
  enabled_ = false;
  text_.reset();
  detail_.clear();
  logger_.reset();
}

// ---- Formatting and write helpers ---------------------------------------------------

namespace internal {

std::string format_failure(std::string_view format, const std::exception& reason) {
  // Raised and caught at once, so that a debugger stopping on throws sees the
  // bad format where it happened.
  try {
    throw exceptions::fatal(vrl::format("Failed to format message '{}' due to: {}", format,
                                        std::string_view(reason.what()))
                                .c_str());
  } catch (const exceptions::fatal& failure) {
    return failure.what();
  }
}

}  // namespace internal

void write_text(const std::shared_ptr<ILogger>& logger, level l, const source_record& source,
                std::string_view utf8) noexcept {
  // A null logger makes both overloads do nothing.
  if (logger) logger->Write(l, source, utf8.data(), utf8.size());
}

void write_text(const std::shared_ptr<ILogger>& logger, level l, const source_record& source,
                std::wstring_view text) noexcept {
  if (logger) logger->Write(l, source, text.data(), text.size());
}

void log_exception(const source_record& source, const std::exception& e) noexcept {
  // Writes at error level with an empty message, so the record holds only the exception.
  if (const std::shared_ptr<ILogger> logger = get_default_logger())
    logger->WriteWithException(level::error, source, e, "", 0);
}

}  // namespace vrl::log
