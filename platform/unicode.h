// The one codec pair of the system.
//
// In memory, text is std::wstring holding UTF-32 (wchar_t is 32-bit here).
// UTF-8 is the narrow encoding wherever Windows would use the "ANSI code page".
// Every byte format Windows writes as UTF-16 is UTF-16LE exactly.
//
// All decoders here are lenient: outside data (file names, SSIDs, command
// output) must never abort a listing, so each maximal invalid subsequence
// becomes one U+FFFD, as do lone surrogates and code points beyond U+10FFFF
// on the way out. Nothing here throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrl::unicode {

inline constexpr char32_t replacement_char = 0xFFFD;

std::wstring utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view wide);
void append_utf8(std::string& out, char32_t cp);

std::wstring utf16_to_wide(std::u16string_view utf16);
std::u16string wide_to_utf16(std::wstring_view wide);

// UTF-16LE held as raw bytes (a trailing odd byte decodes as U+FFFD).
std::wstring utf16le_to_wide(std::string_view bytes);
std::string wide_to_utf16le(std::wstring_view wide);
void append_utf16le(std::string& out, std::wstring_view wide);

// Code page 437, the IBM PC set that ZIP names use when they are not marked
// as UTF-8. Every byte maps to one character (0x00-0x7F as ASCII).
std::wstring cp437_to_wide(std::string_view bytes);

bool is_valid_utf8(std::string_view utf8) noexcept;
// The text with every invalid subsequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view utf8);

// Simple case folding of our own (never the process locale, which the GUI
// toolkit changes): ASCII, Latin-1, Latin Extended-A and Additional, Greek,
// Cyrillic, Armenian, fullwidth and a few symbol ranges.
wchar_t to_lower(wchar_t c) noexcept;
wchar_t to_upper(wchar_t c) noexcept;
std::wstring to_lower(std::wstring_view text);
std::wstring to_upper(std::wstring_view text);

}  // namespace vrl::unicode
