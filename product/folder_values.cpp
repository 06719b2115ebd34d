/*
 * Checks folder values before they are joined to paths. unwrap strips spaces, tabs and one pair of
 * quotes; has_parent_part splits on either slash and looks for a ".." part. Each is_safe_* check
 * runs on the unwrapped text, and each safe_* form returns that same unwrapped text only when its
 * check passes.
 */
#include "product/folder_values.h"

namespace vrl::product {

namespace {

bool separator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The loop runs while start <= size, so the last part is examined too, even an empty one after a
// trailing slash. For example, "a\..\b" splits into "a", "..", "b" and answers true at the second
// part, while "..." does not count.
bool has_parent_part(std::wstring_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = start;
    while (end < value.size() && !separator(value[end])) ++end;
    if (value.substr(start, end - start) == L"..") return true;
    start = end + 1;
  }
  return false;
}

// The value without its blanks and one pair of quotes.
std::wstring_view unwrap(std::wstring_view value) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // A size of at least 2 keeps a lone quote from being taken as a pair. "\"\"" unwraps to empty
  // and then fails both checks.
  if (value.size() > 1 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

bool is_safe_root_folder(std::wstring_view value) noexcept {
  value = unwrap(value);
  return !value.empty() && value.front() == L'/' && !has_parent_part(value);
}

bool is_safe_relative_folder(std::wstring_view value) noexcept {
  value = unwrap(value);
  if (value.empty() || separator(value.front())) return false;
  // A drive ("C:") makes a Windows path absolute.
  if (value.size() >= 2 && value[1] == L':') return false;
  return !has_parent_part(value);
}

std::optional<std::wstring> safe_root_folder(std::wstring_view value) {
  if (!is_safe_root_folder(value)) return std::nullopt;
  return std::wstring(unwrap(value));
}

std::optional<std::wstring> safe_relative_folder(std::wstring_view value) {
  if (!is_safe_relative_folder(value)) return std::nullopt;
  return std::wstring(unwrap(value));
}

}  // namespace vrl::product
