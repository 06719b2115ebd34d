/*
 * Writes the task library's log records without letting an exception out. write_log renders an
 * attached exception by rethrowing it, and log_caught_exception picks the level from the
 * exception's type before handing it to write_log.
 */
#include "tasks/internal/log.h"

#include "core/exceptions.h"

namespace vrl::tasklib::detail {

void write_log(log::level level, const log::source_record& source, std::string_view text,
               std::exception_ptr attached) noexcept {
  // The outer try drops any failure of the logging itself, since a throw out of a noexcept
  // function would end the program.
  try {
    if (!attached) {
      log::log_stream(level, source) << text;
      return;
    }
    try {
      // Rethrowing is the only way to reach the type and text behind an exception_ptr.
      std::rethrow_exception(attached);
    } catch (const std::exception& e) {
      log::log_stream record(level, source);  // ends before `e`
      record << text;
      record.attach(e);
    } catch (...) {
      log::log_stream record(level, source);
      record << text;
      record.set_detail("Unknown exception");
    }
  } catch (...) {
  }
}

void log_caught_exception(std::exception_ptr caught, std::string_view text,
                          const log::source_record& source) noexcept {
  log::level level = log::level::error;
  try {
    std::rethrow_exception(caught);
  } catch (const exceptions::fatal&) {
    // Only exceptions::fatal raises the level; everything else, standard or not, stays at error.
    level = log::level::fatal;
  } catch (...) {
  }
  write_log(level, source, text, caught);
}

}  // namespace vrl::tasklib::detail
