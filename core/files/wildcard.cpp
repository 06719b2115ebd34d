/*
 * Implements the wildcard matchers with one iterative matcher, match_plain. Masks and path
 * patterns are told apart by a rule value and by whether an implied trailing dot is allowed.
 * match_mask tries the name as it is and then, for a dotless name, with the dot added. match_spec
 * splits a ';' list and tries each trimmed mask in turn until one matches.
 */
#include "core/files/wildcard.h"

#include <cstddef>

#include "platform/unicode.h"

namespace vrl::files {
namespace {

// Exact equality comes first, so identical characters skip the case folding.
bool same(wchar_t a, wchar_t b) noexcept {
  return a == b || unicode::to_lower(a) == unicode::to_lower(b);
}

enum class rule {
  mask,  // "?" matches any character
  path,  // "?" never matches "."
};

// Greedy match with one backtracking point per star: linear in practice,
// O(name x mask) at worst, never recursive. With `implied_dot` the name is
// read as if a "." followed it.
bool match_plain(std::wstring_view name, bool implied_dot, std::wstring_view mask,
                 rule kind = rule::mask) noexcept {
  const std::size_t length = name.size() + (implied_dot ? 1 : 0);
  // Positions past the real name read as the implied '.'.
  auto at = [&](std::size_t i) { return i < name.size() ? name[i] : L'.'; };
  std::size_t n = 0;
  std::size_t m = 0;
  std::size_t star = std::wstring_view::npos;
  std::size_t resume = 0;
  while (n < length) {
    if (m < mask.size() && mask[m] == L'*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() &&
               (mask[m] == L'?' ? kind == rule::mask || at(n) != L'.' : same(mask[m], at(n)))) {
      ++m;
      ++n;
    } else if (star != std::wstring_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == L'*') ++m;
  return m == mask.size();
}

}  // namespace

bool match_mask(std::wstring_view name, std::wstring_view mask) noexcept {
  if (match_plain(name, false, mask)) return true;
  // The retry runs only for dotless names, so "readme" matches "*.*" as if it were "readme.".
  return name.find(L'.') == std::wstring_view::npos && match_plain(name, true, mask);
}

bool match_spec(std::wstring_view name, std::wstring_view spec) noexcept {
  while (!spec.empty()) {
    const std::size_t end = spec.find(L';');
    std::wstring_view one = spec.substr(0, end);
    while (!one.empty() && one.front() == L' ') one.remove_prefix(1);
    if (!one.empty() && match_mask(name, one)) return true;
    if (end == std::wstring_view::npos) break;
    spec.remove_prefix(end + 1);
  }
  return false;
}

bool match_path_pattern(std::wstring_view path, std::wstring_view pattern) noexcept {
  return match_plain(path, false, pattern, rule::path);
}

}  // namespace vrl::files
