// "{}" formatting for both kinds of string, on {fmt}.
//
// A wide string inside a narrow format prints as its UTF-8, and a narrow
// (UTF-8) string inside a wide format prints as its wide text. {fmt} refuses
// such arguments directly, so vrl::format and vrl::wformat pass each one
// through a small wrapper with its own formatter; format strings are still
// checked at compile time against the wrapped types. Use these two (and
// vrl::format_runtime for a format only known at run time) instead of calling
// fmt::format with mixed strings.
#pragma once

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/text/text.h"

namespace vrl::fmt_adapt {

// Printed as UTF-8 inside a narrow format.
struct utf8_of {
  std::wstring_view text;
  bool null = false;
};
// Printed as wide text inside a wide format.
struct wide_of {
  std::string_view text;
  bool null = false;
};

template <typename T>
using bare_t = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
inline constexpr bool is_wide_text_v =
    std::is_same_v<bare_t<T>, std::wstring> || std::is_same_v<bare_t<T>, std::wstring_view> ||
    std::is_same_v<std::decay_t<T>, const wchar_t*> || std::is_same_v<std::decay_t<T>, wchar_t*>;

template <typename T>
inline constexpr bool is_narrow_text_v =
    std::is_same_v<bare_t<T>, std::string> || std::is_same_v<bare_t<T>, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

template <typename T>
decltype(auto) for_narrow(T&& value) {
  if constexpr (is_wide_text_v<T>) {
    if constexpr (std::is_pointer_v<bare_t<T>>) {
      return value == nullptr ? utf8_of{{}, true} : utf8_of{std::wstring_view(value)};
    } else {
      return utf8_of{std::wstring_view(value)};
    }
  } else {
    return std::forward<T>(value);
  }
}

template <typename T>
decltype(auto) for_wide(T&& value) {
  if constexpr (is_narrow_text_v<T>) {
    if constexpr (std::is_pointer_v<bare_t<T>>) {
      return value == nullptr ? wide_of{{}, true} : wide_of{std::string_view(value)};
    } else {
      return wide_of{std::string_view(value)};
    }
  } else {
    return std::forward<T>(value);
  }
}

template <typename T>
using narrow_arg_t = std::remove_cvref_t<decltype(for_narrow(std::declval<T>()))>;
template <typename T>
using wide_arg_t = std::remove_cvref_t<decltype(for_wide(std::declval<T>()))>;

}  // namespace vrl::fmt_adapt

template <>
struct fmt::formatter<vrl::fmt_adapt::utf8_of, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const vrl::fmt_adapt::utf8_of& v, Ctx& ctx) const {
    const std::string utf8 = v.null ? std::string("(null)") : vrl::to_utf8(v.text);
    return fmt::formatter<std::string_view, char>::format(utf8, ctx);
  }
};

template <>
struct fmt::formatter<vrl::fmt_adapt::wide_of, wchar_t>
    : fmt::formatter<std::wstring_view, wchar_t> {
  template <typename Ctx>
  auto format(const vrl::fmt_adapt::wide_of& v, Ctx& ctx) const {
    const std::wstring wide = v.null ? std::wstring(L"(null)") : vrl::to_wide_utf8(v.text);
    return fmt::formatter<std::wstring_view, wchar_t>::format(wide, ctx);
  }
};

namespace vrl {

template <typename... Args>
using format_string = fmt::format_string<fmt_adapt::narrow_arg_t<Args>...>;
template <typename... Args>
using wformat_string = fmt::wformat_string<fmt_adapt::wide_arg_t<Args>...>;

template <typename... Args>
std::string format(format_string<Args...> f, Args&&... args) {
  // The format was checked at compile time against the adapted types.
  return fmt::vformat(fmt::string_view(f),
                      fmt::make_format_args(fmt_adapt::for_narrow(std::forward<Args>(args))...));
}

template <typename... Args>
std::wstring wformat(wformat_string<Args...> f, Args&&... args) {
  return fmt::vformat(fmt::wstring_view(f),
                      fmt::make_wformat_args(fmt_adapt::for_wide(std::forward<Args>(args))...));
}

// For formats only known at run time; throws fmt::format_error on a bad one.
template <typename... Args>
std::string format_runtime(std::string_view f, Args&&... args) {
  return fmt::vformat(f, fmt::make_format_args(fmt_adapt::for_narrow(std::forward<Args>(args))...));
}

template <typename... Args>
std::wstring wformat_runtime(std::wstring_view f, Args&&... args) {
  return fmt::vformat(fmt::wstring_view(f.data(), f.size()),
                      fmt::make_wformat_args(fmt_adapt::for_wide(std::forward<Args>(args))...));
}

// Formatter base for an enumeration printed as its integer value.
template <typename Enum, typename Char>
struct enum_as_int_formatter : fmt::formatter<std::underlying_type_t<Enum>, Char> {
  template <typename Ctx>
  auto format(Enum v, Ctx& ctx) const {
    return fmt::formatter<std::underlying_type_t<Enum>, Char>::format(
        static_cast<std::underlying_type_t<Enum>>(v), ctx);
  }
};

}  // namespace vrl
