/*
 * Builds the exception base and routes notices. Each reporter fills a notice and passes it to
 * deliver_notice. deliver_notice calls the hook held in g_hook, or default_notice_hook when that
 * is null, and turns anything the hook throws into a false result. The default hook formats one
 * line from the code, the optional message and value, and the text of any carried exception, and
 * writes it to debug output.
 */
#include "core/exceptions.h"

#include <atomic>
#include <cstring>

#include "platform/debug_output.h"

namespace vrl::exceptions {

namespace detail {

base::base(std::uintptr_t raise_address, int code) noexcept
    : raise_address_(raise_address), code_(code) {}

base::base(std::uintptr_t raise_address, int code, std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))),
      raise_address_(raise_address),
      code_(code) {}

const char* base::what() const noexcept {
  // A code-only exception has no message, so it returns std::exception's own text.
  return message_ ? message_->c_str() : std::exception::what();
}

}  // namespace detail

namespace {
std::atomic<notice_hook> g_hook{nullptr};
}  // namespace

bool deliver_notice(const notice& n) noexcept {
  // Null means no hook was installed or it was reset, and selects the default below.
  notice_hook hook = g_hook.load(std::memory_order_acquire);
  try {
    (hook != nullptr ? hook : default_notice_hook)(n);
    return true;
  } catch (...) {
    // A notice never fails visibly.
    return false;
  }
}

notice_hook set_notice_hook(notice_hook hook) noexcept {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

void default_notice_hook(const notice& n) {
  // The code prints as ten characters including the 0x prefix, such as 0x60aa0004.
  std::string line = fmt::format("vrl notice {:#010x}", n.code);
  if (n.message != nullptr) {
    line += ": ";
    // Appends exactly `length` bytes, so the text need not end with a zero at that point.
    line.append(n.message, n.length);
  }
  if (n.has_value) line += fmt::format(" ({:#x})", n.value);
  if (n.exception) {
    try {
      // Rethrowing is the only way to reach the stored object. A std::exception adds its what()
      // text; anything else adds a fixed placeholder.
      std::rethrow_exception(n.exception);
    } catch (const std::exception& e) {
      line += fmt::format(" [{}]", e.what());
    } catch (...) {
      line += " [unknown exception]";
    }
  }
  line += '\n';
  platform::output_debug_string(line);
}

void report_fatal(const char* message) noexcept {
  notice n;
  n.message = message;
  n.length = message != nullptr ? std::strlen(message) : 0;
  deliver_notice(n);
}

void report_fatal_with_value(const char* message, std::uintptr_t value) noexcept {
  notice n;
  n.message = message;
  n.length = message != nullptr ? std::strlen(message) : 0;
  n.has_value = true;
  n.value = value;
  deliver_notice(n);
}

void report_seh_exception(std::exception_ptr caught) noexcept {
  notice n;
  n.code = notice_code_exception;
  n.exception = std::move(caught);
  deliver_notice(n);
}

}  // namespace vrl::exceptions

namespace vrl::main::impl {

bool report_atexit_failure(std::exception_ptr caught) noexcept {
  exceptions::notice n;
  n.message = atexit_failure_text;
  // 31 is the character count of atexit_failure_text, so no strlen is needed.
  n.length = 31;
  n.exception = std::move(caught);
  return exceptions::deliver_notice(n);
}

}  // namespace vrl::main::impl
