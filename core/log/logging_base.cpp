#include "core/log/logging_base.h"

namespace vrl::log {

logging_base::logging_base(std::shared_ptr<ILogger> logger, std::string_view tag)
    : source_(make_source(tag)), logger_(std::move(logger)) {
  if (!logger_) logger_ = get_default_logger();
  if (!logger_) logger_ = empty_logger::shared();
}

void logging_base::debug(std::string_view text) const noexcept {
  if (logger_->IsEnabled(level::debug)) write_text(logger_, level::debug, source_, text);
}

void logging_base::debug(std::wstring_view text) const noexcept {
  if (logger_->IsEnabled(level::debug)) write_text(logger_, level::debug, source_, text);
}

logging_base::empty_logger& logging_base::empty_logger::instance() {
  // Never destroyed, so that components destroyed late in the exit still
  // find it alive. It keeps its one module lock for the process.
  static empty_logger* const logger = new empty_logger();
  return *logger;
}

std::shared_ptr<ILogger> logging_base::empty_logger::shared() {
  return std::shared_ptr<ILogger>(std::shared_ptr<void>(), &instance());
}

log_stream logging_base::empty_logger::MakeStream(level l, const source_record& source) {
  return log_stream(nullptr, l, source);
}

}  // namespace vrl::log
