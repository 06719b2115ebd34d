// Byte classes of the identifier texts, fixed to the "C" locale: the texts
// come from firmware and disks, never from the user, and must not change with
// the process locale.
#pragma once

#include <string_view>

namespace vrl::internal {

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_ascii_printable(char c) noexcept { return c >= 0x20 && c <= 0x7E; }

// The text without leading and trailing white space (empty when it is all
// white space).
constexpr std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The text up to its first zero byte.
constexpr std::string_view cut_at_zero(std::string_view text) noexcept {
  return text.substr(0, text.find('\0'));
}

}  // namespace vrl::internal
