/*
 * Converts between UTF-8 and wide text, compares and searches wide text without regard to case,
 * and splits, joins, replaces, hex-formats and path-joins strings. Code-page conversions accept
 * only the code pages that is_utf8_code_page lets through, treat all of them as UTF-8, and
 * delegate to the platform unicode routines. Every case-insensitive function funnels into
 * compare_n, which lowercases one character at a time through unicode::to_lower. The functions
 * share no state.
 */
#include "core/text/text.h"

#include <algorithm>
#include <cwchar>
#include <gsl/narrow>
#include <stdexcept>

#include "platform/unicode.h"

namespace vrl {
namespace {

// The ANSI, OEM and thread code pages are all handled as UTF-8 here; any other code page makes the
// callers throw.
bool is_utf8_code_page(unsigned code_page) {
  return code_page == win::CP_UTF8 || code_page == win::CP_ACP || code_page == win::CP_OEMCP ||
         code_page == win::CP_THREAD_ACP;
}

// A length of -1 means NUL-terminated; anything below -1 throws. A null `text` is allowed only
// with length 0 or -1 and yields 0, otherwise it throws std::invalid_argument with `what`.
template <typename C>
std::size_t checked_length(const C* text, std::ptrdiff_t length, const char* what) {
  if (length < -1) throw gsl::narrowing_error();
  if (text == nullptr) {
    if (length == -1 || length == 0) return 0;
    throw std::invalid_argument(what);
  }
  if (length == -1) return std::char_traits<C>::length(text);
  return static_cast<std::size_t>(length);
}

}  // namespace

template <>
std::wstring to_wide<char>(const char* text, std::ptrdiff_t length, unsigned code_page) {
  const std::size_t n = checked_length(text, length, "to_wide<char> invalid arguments");
  // Empty input returns before the code page is checked, so it succeeds with any code page.
  if (n == 0) return {};
  if (!is_utf8_code_page(code_page)) throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  return unicode::utf8_to_wide(std::string_view(text, n));
}

template <>
std::string to_narrow<wchar_t>(const wchar_t* text, std::ptrdiff_t length, unsigned code_page) {
  const std::size_t n = checked_length(text, length, "to_narrow<wchar_t> invalid arguments");
  if (n == 0) return {};
  if (!is_utf8_code_page(code_page))
    throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  return unicode::wide_to_utf8(std::wstring_view(text, n));
}

std::wstring to_wide_utf8(std::string_view utf8) { return unicode::utf8_to_wide(utf8); }
std::string to_utf8(std::wstring_view wide) { return unicode::wide_to_utf8(wide); }

namespace nocase {

int compare_n(const wchar_t* left, std::size_t left_len, const wchar_t* right,
              std::size_t right_len, std::size_t max_count) noexcept {
  // Compares at most `max_count` characters; equal characters skip the lowercasing.
  const std::size_t n = std::min({left_len, right_len, max_count});
  for (std::size_t i = 0; i < n; ++i) {
    if (left[i] == right[i]) continue;
    const auto l = static_cast<std::uint32_t>(unicode::to_lower(left[i]));
    const auto r = static_cast<std::uint32_t>(unicode::to_lower(right[i]));
    if (l != r) return l < r ? -1 : 1;
  }
  // Having compared `max_count` characters counts as equal, otherwise the shorter text is smaller:
  // "ab" against "ABc" gives 0 with a limit of 2 and -1 without one.
  if (n == max_count || left_len == right_len) return 0;
  return left_len < right_len ? -1 : 1;
}

int compare(const wchar_t* left, const wchar_t* right, std::ptrdiff_t left_len,
            std::ptrdiff_t right_len, std::size_t max_count) {
  if (left == nullptr) throw std::invalid_argument("nocase::compare left nullparam");
  if (right == nullptr) throw std::invalid_argument("nocase::compare right nullparam");
  const std::size_t ll = left_len < 0 ? std::wcslen(left) : static_cast<std::size_t>(left_len);
  const std::size_t rl = right_len < 0 ? std::wcslen(right) : static_cast<std::size_t>(right_len);
  return compare_n(left, ll, right, rl, max_count);
}

// An empty needle matches at 0; no match gives -1. The lowered first character is a quick filter
// before the full comparison.
std::ptrdiff_t find(std::wstring_view haystack, std::wstring_view needle) noexcept {
  if (needle.empty()) return 0;
  if (haystack.size() < needle.size()) return -1;
  const wchar_t first = unicode::to_lower(needle.front());
  const std::size_t last_start = haystack.size() - needle.size();
  for (std::size_t pos = 0; pos <= last_start; ++pos) {
    if (unicode::to_lower(haystack[pos]) != first) continue;
    if (compare_n(haystack.data() + pos, needle.size(), needle.data(), needle.size()) == 0)
      return static_cast<std::ptrdiff_t>(pos);
  }
  return -1;
}

bool iequals(std::wstring_view a, std::wstring_view b) noexcept {
  // Sizes are checked first, since compare_n alone would call a prefix equal once it ran out of
  // characters.
  return a.size() == b.size() && compare_n(a.data(), a.size(), b.data(), b.size()) == 0;
}

bool istarts_with(std::wstring_view text, std::wstring_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         compare_n(text.data(), prefix.size(), prefix.data(), prefix.size()) == 0;
}

}  // namespace nocase

void replace_all_w(std::wstring& text, std::wstring_view from, std::wstring_view to) {
  if (from.empty()) return;
  std::size_t count = 0;
  // The first pass counts non-overlapping matches so the result can be sized once.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::wstring::npos; pos += from.size())
    ++count;
  if (count == 0) return;
  std::size_t final_size = text.size() - count * from.size();
  // Refuses a result larger than max_size. "aXaXa" with "X" replaced by "YY" gives count 2 and
  // final size 5 - 2 + 4 = 7.
  if (to.size() != 0 && count > (text.max_size() - final_size) / to.size())
    throw std::length_error("replace_all_w");
  final_size += count * to.size();
  std::wstring out;
  out.reserve(final_size);
  std::size_t read = 0;
  for (std::size_t pos; (pos = text.find(from, read)) != std::wstring::npos;) {
    out.append(text, read, pos - read);
    out.append(to);
    read = pos + from.size();
  }
  out.append(text, read, std::wstring::npos);
  text.swap(out);
}

void push_unique(std::vector<std::wstring>& target, std::wstring piece, bool keep_empty,
                 bool unique) {
  // Empty pieces are dropped unless `keep_empty`; with `unique` a piece already in `target` is not
  // added again.
  if (piece.empty() && !keep_empty) return;
  if (unique && std::find(target.begin(), target.end(), piece) != target.end()) return;
  target.push_back(std::move(piece));
}

void split(std::wstring_view text, const split_options& options,
           std::vector<std::wstring>& target) {
  std::wstring delimiters = options.delimiters;
  if (options.enclose != 0) {
    if (delimiters.find(options.enclose) != std::wstring::npos)
      throw std::invalid_argument("enclose char presented in delimiters");
    // The enclose character is searched for along with the delimiters so the loop can stop at it
    // and skip to its closing partner.
    delimiters.push_back(options.enclose);
  }
  std::size_t piece_start = 0;
  std::size_t search = 0;
  for (;;) {
    std::size_t found = text.find_first_of(delimiters, search);
    while (found != std::wstring_view::npos && options.enclose != 0 &&
           text[found] == options.enclose) {
      // Delimiters between an enclose character and its partner are skipped and the enclose
      // characters stay in the piece: "a,'b,c',d" split on "," with "'" gives "a", "'b,c'" and
      // "d".
      const std::size_t close = text.find(options.enclose, found + 1);
      // An enclose character that is never closed runs to the end of the text.
      found = close == std::wstring_view::npos ? close : text.find_first_of(delimiters, close + 1);
    }
    if (found == std::wstring_view::npos) {
      push_unique(target, std::wstring(text.substr(piece_start)), options.keep_empty,
                  options.unique);
      return;
    }
    push_unique(target, std::wstring(text.substr(piece_start, found - piece_start)),
                options.keep_empty, options.unique);
    piece_start = search = found + 1;
  }
}

std::vector<std::wstring> split_string(std::wstring_view text, std::wstring_view delimiters,
                                       bool keep_empty, bool unique) {
  std::vector<std::wstring> out;
  // An enclose character of 0 means none.
  split(text, split_options{keep_empty, unique, 0, std::wstring(delimiters)}, out);
  return out;
}

std::string join_strings(const std::vector<std::string>& parts, const char* separator) {
  const std::string_view sep = separator != nullptr ? separator : "";
  std::string out;
  for (const auto& p : parts) {
    out += p;
    out += sep;
  }
  // Each part was followed by the separator, so the last one is trimmed; a null separator counts
  // as empty.
  if (!parts.empty()) out.resize(out.size() - sep.size());
  return out;
}

// Exactly one separator ends up at the join when either side has one or neither does: "a" and "b"
// give "a/b", and "a/" and "/b" give "a/b". Only one leading separator of `part` is dropped.
void path_appender::append(std::wstring& target, const wchar_t* part, std::size_t part_length) {
  if (part == nullptr || part_length == 0) return;
  if (target.empty()) {
    target.append(part, part_length);
    return;
  }
  const auto is_sep = [](wchar_t c) { return c == L'/' || c == L'\\'; };
  if (is_sep(target.back())) {
    if (is_sep(part[0])) {
      ++part;
      --part_length;
    }
  } else if (!is_sep(part[0])) {
    target.push_back(L'/');
  }
  target.append(part, part_length);
}

std::wstring join_path(std::wstring_view first, std::wstring_view second) {
  std::wstring out;
  out.reserve(first.size() + second.size() + 2);
  path_appender::append(out, first);
  path_appender::append(out, second);
  return out;
}

std::wstring bytes_to_hex(const void* bytes, std::size_t count, bool lower_case,
                          std::wstring_view separator) {
  if (bytes == nullptr || count == 0) return {};
  const wchar_t* digits = lower_case ? L"0123456789abcdef" : L"0123456789ABCDEF";
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::wstring out;
  // `count` is at least 1 here, so `count - 1` cannot wrap. Two bytes with ":" need 2 * 2 + 1 = 5
  // characters.
  out.reserve(count * 2 + (count - 1) * separator.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.append(separator);
    // High nibble first, so 0xAB prints "ab" or "AB".
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

std::wstring guid_to_string(const win::GUID& g) {
  // The text is 32 hex digits and 4 dashes, 36 characters plus the terminator.
  wchar_t buf[40];
  std::swprintf(buf, std::size(buf), L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

}  // namespace vrl

namespace vrl::files {

std::wstring file_version::to_string() const {
  // Four 16-bit numbers take at most 5 digits each, plus 3 dots and a terminator, 24 characters.
  wchar_t buf[32];
  std::swprintf(buf, std::size(buf), L"%hu.%hu.%hu.%hu", major, minor, build, revision);
  return buf;
}

}  // namespace vrl::files
