// Text conversion and the small string and path helpers every subsystem uses.
//
// Strings in memory are std::wstring (UTF-32 here); log files, exception
// messages and most file formats are UTF-8. The conversions are lenient on
// invalid input (U+FFFD), so outside data never makes them throw; they throw
// only on misuse by the program itself (a null text with a length, an
// unknown code page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace vrl {

// `length` is in units; -1 means zero-terminated. Every narrow code page is
// UTF-8 on this platform (CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8); any
// other code page throws std::runtime_error like a failed conversion.
template <typename C>
std::wstring to_wide(const C* text, std::ptrdiff_t length = -1, unsigned code_page = win::CP_UTF8);
template <>
std::wstring to_wide<char>(const char* text, std::ptrdiff_t length, unsigned code_page);

template <typename C>
std::string to_narrow(const C* text, std::ptrdiff_t length = -1, unsigned code_page = win::CP_UTF8);
template <>
std::string to_narrow<wchar_t>(const wchar_t* text, std::ptrdiff_t length, unsigned code_page);

std::wstring to_wide_utf8(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

namespace nocase {

// Compares at most min(left_len, right_len, max_count) units after case
// folding; -1 lengths mean zero-terminated. When that span is equal the
// answer is 0 if it reached max_count or both lengths are equal, else the
// shorter side is the smaller. Null texts throw std::invalid_argument.
int compare(const wchar_t* left, const wchar_t* right, std::ptrdiff_t left_len = -1,
            std::ptrdiff_t right_len = -1, std::size_t max_count = SIZE_MAX);
// The same without the null checks, on explicit lengths.
int compare_n(const wchar_t* left, std::size_t left_len, const wchar_t* right,
              std::size_t right_len, std::size_t max_count = SIZE_MAX) noexcept;

// Position of the first case-insensitive match of `needle`, or -1. An empty
// needle is found at 0.
std::ptrdiff_t find(std::wstring_view haystack, std::wstring_view needle) noexcept;

bool iequals(std::wstring_view a, std::wstring_view b) noexcept;
bool istarts_with(std::wstring_view text, std::wstring_view prefix) noexcept;

// Strict weak ordering for maps keyed case-insensitively.
struct less {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept {
    return compare_n(a.data(), a.size(), b.data(), b.size()) < 0;
  }
};

}  // namespace nocase

// Replaces every occurrence of `from`, left to right, never searching an
// inserted replacement again. An empty `from` changes nothing.
void replace_all_w(std::wstring& text, std::wstring_view from, std::wstring_view to);

struct split_options {
  bool keep_empty = false;
  bool unique = false;
  wchar_t enclose = 0;  // 0: none; enclosed delimiters do not split
  std::wstring delimiters;
};

// Appends `piece` when it is non-empty or keep_empty is set; with `unique`
// only when no equal piece is present yet.
void push_unique(std::vector<std::wstring>& target, std::wstring piece, bool keep_empty,
                 bool unique);

// Splits `text` at any of the delimiters into `target`. Enclose characters
// stay in their piece; one that is never closed extends its piece to the end
// of the text. Throws std::invalid_argument when the enclose character is one
// of the delimiters.
void split(std::wstring_view text, const split_options& options, std::vector<std::wstring>& target);
std::vector<std::wstring> split_string(std::wstring_view text, std::wstring_view delimiters,
                                       bool keep_empty = false, bool unique = false);

// Every element followed by the separator, then one trailing separator removed.
std::string join_strings(const std::vector<std::string>& parts, const char* separator);

// Appends a path part with exactly one "/" between the two sides (a "\" or
// "/" already present on either side is taken as the separator).
struct path_appender {
  static void append(std::wstring& target, const wchar_t* part, std::size_t part_length);
  static void append(std::wstring& target, std::wstring_view part) {
    append(target, part.data(), part.size());
  }
};
std::wstring join_path(std::wstring_view first, std::wstring_view second);

// Two digits per byte, high nibble first, `separator` between bytes.
std::wstring bytes_to_hex(const void* bytes, std::size_t count, bool lower_case,
                          std::wstring_view separator = {});

// Lower case, no braces: 9c7565a2-47c2-4869-b388-8c7f9ad8e577.
std::wstring guid_to_string(const win::GUID& guid);

}  // namespace vrl

namespace vrl::files {

// A file version as four 16-bit parts: major and minor from the high and low
// half of the most significant double word, build and revision from the
// least significant one.
struct file_version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;

  static constexpr file_version from_dwords(std::uint32_t ms, std::uint32_t ls) {
    return {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
            static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
  }
  std::wstring to_string() const;  // "major.minor.build.revision"
  friend auto operator<=>(const file_version&, const file_version&) = default;
};

}  // namespace vrl::files
