// The private-profile functions: small ini files read and written one value
// at a time, as GetPrivateProfileStringW, GetPrivateProfileIntW and
// WritePrivateProfileStringW do. The product's settings ini and the user's
// "Support.ini" are kept with these.
//
// Reading rules:
//   - "[name]" opens a section (blanks before "[" and around the name are
//     ignored, text after "]" too); "key=value" is an entry of the current
//     section; lines before the first section, lines starting with ";" and
//     lines without "=" are no entries.
//   - Section and key names compare without case (our own folding); key and
//     value are trimmed of blanks and tabs; a value enclosed in one pair of
//     equal quotes (" or ') loses them. The first section of a name, and its
//     first entry of a key, answer.
//   - Files are UTF-16LE with a byte-order mark, else UTF-8 (with or without
//     a mark); invalid bytes read as U+FFFD.
//
// Writing keeps every other line of the file as it was, in the file's
// encoding (a new file is UTF-8 without a mark, mode 0600); the new content
// replaces the file through a temporary file and a rename, so a reader sees
// the old or the new file, never a mix, and a failed write leaves the old.
// The folder must exist. Calls of this process are serialised; other
// processes writing the same file at the same moment may lose one update.
//
// Paths are native paths. Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace vrl::win {

// GetPrivateProfileStringW. With `section` and `key`: the value, or when the
// file, section or key is missing `default_value` with trailing blanks
// removed (null: empty); last error 0 when the value was found, else
// ERROR_FILE_NOT_FOUND (2). With a null `key`: the section's key names; with
// a null `section`: the section names; each ends with a NUL and the list with
// one more. Returns the characters copied without the final NUL. A value
// that does not fit is cut to size - 1 characters and answers size - 1; a
// list is cut to size - 2 and answers size - 2 (ERROR_MORE_DATA in both
// cases). A size of 0, or a null buffer, copies nothing and answers 0.
DWORD get_private_profile_string(const wchar_t* section, const wchar_t* key,
                                 const wchar_t* default_value, wchar_t* buffer, DWORD size,
                                 const std::wstring& file);

// GetPrivateProfileIntW: `default_value` when the key is missing; else the
// value's leading decimal number (blanks, then an optional sign, then
// digits), 0 when there is none, reduced to 32 bits as the C conversion
// does.
std::uint32_t get_private_profile_int(const wchar_t* section, const wchar_t* key,
                                      int default_value, const std::wstring& file);

// WritePrivateProfileStringW. Sets `key` of `section` to `value` (the line
// becomes "key=value", the key keeping the spelling of an existing entry);
// a missing section is added at the end of the file, a missing key after the
// section's last entry. A null `value` deletes the key, a null `key` the
// whole section. False with the last error set when `section` is null (87)
// or the file cannot be read or replaced.
bool write_private_profile_string(const wchar_t* section, const wchar_t* key,
                                  const wchar_t* value, const std::wstring& file);

}  // namespace vrl::win

namespace vrl::platform {

// The whole value of `key` in `section` under the reading rules above, with
// no buffer limit; none when the file, section or key is missing.
std::optional<std::wstring> read_profile_value(std::wstring_view section, std::wstring_view key,
                                               const std::wstring& file);

}  // namespace vrl::platform
