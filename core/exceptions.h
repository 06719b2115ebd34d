// The framework's exception tree and its fatal-condition notices.
//
// Failures are thrown as vrl::exceptions::error (recoverable) or
// vrl::exceptions::fatal (a broken invariant), each with a UTF-8 message, a
// code (a Win32 code, registry status or HRESULT; -1 for none) and the address
// of the code that raised it.
//
// Notices report conditions that should never happen without stopping the
// program. Linux has no structured exception handling to raise them through:
// each notice is handed to the installed hook (by default a line on the
// debug-output stand-in) and the call returns. Where Windows code recovers a
// thrown object from an SEH record, callers keep it with
// std::current_exception() instead.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/text/format.h"

namespace vrl::exceptions {

namespace detail {

class base : public std::exception {
 public:
  const char* what() const noexcept override;
  int code() const noexcept { return code_; }
  std::uintptr_t raise_address() const noexcept { return raise_address_; }
  bool has_message() const noexcept { return message_ != nullptr; }

 protected:
  base(std::uintptr_t raise_address, int code) noexcept;
  base(std::uintptr_t raise_address, int code, std::string message);

 private:
  // Shared and immutable, so that copying an exception never throws.
  std::shared_ptr<const std::string> message_;
  std::uintptr_t raise_address_;
  int code_;
};

inline std::uintptr_t caller_address(void* address) {
  return reinterpret_cast<std::uintptr_t>(address);
}

}  // namespace detail

// Raise address of the current function's caller: use only in a
// [[gnu::noinline]] constructor.
#define VRL_RAISE_ADDRESS() ::vrl::exceptions::detail::caller_address(__builtin_return_address(0))

class error : public detail::base {
 public:
  [[gnu::noinline]] explicit error(int code) noexcept : base(VRL_RAISE_ADDRESS(), code) {}
  [[gnu::noinline]] explicit error(const char* message)
      : base(VRL_RAISE_ADDRESS(), -1, message_text(message)) {}
  [[gnu::noinline]] error(int code, const char* message)
      : base(VRL_RAISE_ADDRESS(), code, message_text(message)) {}
  [[gnu::noinline]] error(int code, std::string message)
      : base(VRL_RAISE_ADDRESS(), code, std::move(message)) {}
  [[gnu::noinline]] explicit error(const wchar_t* message)
      : base(VRL_RAISE_ADDRESS(), -1, message_text(message)) {}
  [[gnu::noinline]] error(int code, const wchar_t* message)
      : base(VRL_RAISE_ADDRESS(), code, message_text(message)) {}

  template <typename... Args>
  requires(sizeof...(Args) > 0)
      [[gnu::noinline]] error(int code, vrl::format_string<Args...> f, Args&&... args)
      : base(VRL_RAISE_ADDRESS(), code, vrl::format(f, std::forward<Args>(args)...)) {}

  template <typename... Args>
  requires(sizeof...(Args) > 0)
      [[gnu::noinline]] error(int code, vrl::wformat_string<Args...> f, Args&&... args)
      : base(VRL_RAISE_ADDRESS(), code, to_utf8(vrl::wformat(f, std::forward<Args>(args)...))) {}

 protected:
  // For derived exceptions that capture their own raise address.
  error(std::uintptr_t raise_address, int code, std::string message)
      : base(raise_address, code, std::move(message)) {}
  error(std::uintptr_t raise_address, int code) noexcept : base(raise_address, code) {}

  static std::string message_text(const char* message) { return message ? message : ""; }
  static std::string message_text(const wchar_t* message) {
    return message ? to_narrow<wchar_t>(message, -1, win::CP_UTF8) : std::string();
  }
};

class fatal : public detail::base {
 public:
  [[gnu::noinline]] explicit fatal(const char* message)
      : base(VRL_RAISE_ADDRESS(), -1, message ? message : "") {}
  [[gnu::noinline]] fatal(int code, const char* message)
      : base(VRL_RAISE_ADDRESS(), code, message ? message : "") {}
  [[gnu::noinline]] fatal(int code, const wchar_t* message)
      : base(VRL_RAISE_ADDRESS(), code,
             message ? to_narrow<wchar_t>(message, -1, win::CP_UTF8) : std::string()) {}

 protected:
  fatal(std::uintptr_t raise_address, int code, std::string message)
      : base(raise_address, code, std::move(message)) {}
};

// ---- Fatal-condition notices -------------------------------------------------

inline constexpr std::uint32_t notice_code_message = 0x60AA0004;
inline constexpr std::uint32_t notice_code_exception = 0x60AA0006;

// What a notice carries. `message` may be null (length 0).
struct notice {
  std::uint32_t code = notice_code_message;
  const char* message = nullptr;
  std::size_t length = 0;
  bool has_value = false;
  std::uintptr_t value = 0;
  // The caught exception of an at-exit failure or an unhandled exception.
  std::exception_ptr exception;
};

// Called for every notice, on the reporting thread, possibly under the
// reporter's locks and during exit: it must not block or throw.
using notice_hook = void (*)(const notice&);

// Installs `hook` (null restores the default) and returns the previous one.
notice_hook set_notice_hook(notice_hook hook) noexcept;
// The default hook: one line on the debug-output stand-in.
void default_notice_hook(const notice& n);

// Hands a notice to the hook; the reporters below build their notice and
// call this. False when the hook threw (as one that found no memory does):
// the notice is lost.
bool deliver_notice(const notice& n) noexcept;

void report_fatal(const char* message) noexcept;
void report_fatal_with_value(const char* message, std::uintptr_t value) noexcept;
// An exception that escaped a guarded region (the SEH filters of Windows code).
void report_seh_exception(std::exception_ptr caught) noexcept;

}  // namespace vrl::exceptions

namespace vrl::main::impl {

inline constexpr const char* atexit_failure_text = "Atexit action throws exception!";
// False when the notice was lost (deliver_notice).
bool report_atexit_failure(std::exception_ptr caught) noexcept;

}  // namespace vrl::main::impl
