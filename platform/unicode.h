// The one codec pair of the system.
//
// In memory, text is std::wstring holding UTF-32 (wchar_t is 32-bit here).
// UTF-8 is the narrow encoding wherever Windows would use the "ANSI code page".
// Every byte format Windows writes as UTF-16 is UTF-16LE exactly.
//
// Decoders are lenient: outside data (SSIDs, command output) never aborts a
// listing, so each maximal invalid subsequence becomes one U+FFFD (file
// names keep their bytes: see the path codec), as do lone surrogates and
// code points beyond U+10FFFF on the way out. Only std::bad_alloc is thrown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrl::unicode {

inline constexpr char32_t replacement_char = 0xFFFD;

std::wstring utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view wide);
void append_utf8(std::string& out, char32_t cp);

// The path codec: file names are bytes, and a path must open the file it
// was listed as. Valid UTF-8 decodes as usual; each byte of an invalid
// sequence becomes U+DC00 + byte (U+DC80 .. U+DCFF), as Python's
// surrogateescape, and goes back to that byte, so path_to_wide followed by
// wide_to_path gives every byte string back. Other characters without a
// UTF-8 form become U+FFFD. Names leaving the program as text (reports,
// archives, logs) go through wide_to_utf8, which turns the stand-ins into
// U+FFFD.
std::wstring path_to_wide(std::string_view path);
std::string wide_to_path(std::wstring_view path);

std::wstring utf16_to_wide(std::u16string_view utf16);
std::u16string wide_to_utf16(std::wstring_view wide);

// UTF-16LE held as raw bytes (a trailing odd byte decodes as U+FFFD).
std::wstring utf16le_to_wide(std::string_view bytes);
std::string wide_to_utf16le(std::wstring_view wide);
void append_utf16le(std::string& out, std::wstring_view wide);

// UTF-16LE of a path, as Windows keeps file names: a lone surrogate (the
// path codec's stand-ins among them) is one unit and comes back as itself,
// so a path that went through path_to_wide survives the trip.
std::wstring utf16le_path_to_wide(std::string_view bytes);
std::string wide_path_to_utf16le(std::wstring_view path);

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
