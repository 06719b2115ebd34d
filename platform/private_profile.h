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
//   - Files are UTF-16 with a byte-order mark (LE or BE), else UTF-8 (with
//     or without a mark); invalid bytes read as U+FFFD. CR LF, LF and a
//     lone CR each end a line.
//   - Only regular files are read (a FIFO, device or directory at the path
//     fails with ERROR_ACCESS_DENIED, never blocks), up to 1 MiB (beyond:
//     ERROR_FILE_TOO_LARGE).
//
// Writing keeps every other line of the file byte for byte, and writes the
// changed line in the file's own encoding (a new file is UTF-8 without a
// mark, mode 0600); a UTF-16 file of an odd size is not written
// (ERROR_INVALID_DATA). The file is written in place, so it stays what it
// was: its hard links, a symbolic link to it, its owner and mode. What its
// permissions refuse is refused (ERROR_ACCESS_DENIED), and a folder the user
// cannot write does not matter. A full disk or a failed write leaves the old
// content: room is reserved before anything changes, and a write that fails
// midway all the same puts the old bytes back. The folder must exist.
// Readers and writers take the ini files' one lock (platform/file_lock.h),
// also across processes and with IniFile readers: a writer holds it
// exclusively for the whole read-modify-write, a reader shared while it
// reads, so a reader never sees a write half done. Each waits up to 5 s
// (then ERROR_LOCK_VIOLATION, nothing written or read). Other programs that
// rewrite the file without that lock may still lose an update.
// Temporary files ".profile-XXXXXX" that earlier versions of the writer left
// when killed are removed on the next write into their folder.
//
// Paths are native paths. Every function may be called from any thread.
#pragma once

#include <chrono>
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
// whole section. False with the last error set, the file untouched, when
// `section` is null, a section or key name would not read back as written
// (it holds "=", ";", "[", "]" or a line break, a lone surrogate or a code
// point past U+10FFFF, or starts or ends with a blank or tab) or the value
// holds a line break (all 87), or the file cannot be opened for writing,
// locked, read or written.
bool write_private_profile_string(const wchar_t* section, const wchar_t* key,
                                  const wchar_t* value, const std::wstring& file);

}  // namespace vrl::win

namespace vrl::platform {

// The whole value of `key` in `section` under the reading rules above, with
// no buffer limit; none when the file, section or key is missing.
std::optional<std::wstring> read_profile_value(std::wstring_view section, std::wstring_view key,
                                               const std::wstring& file);

// 0 when the file can be read under the rules above, else why not, as the
// readers see it: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it is
// missing, ERROR_ACCESS_DENIED, ERROR_FILE_TOO_LARGE and so on.
win::DWORD profile_read_error(const std::wstring& file);

// How long a reader or writer waits for the lock (5 s unless changed).
void set_profile_lock_timeout_ForTesting(std::chrono::milliseconds timeout);

}  // namespace vrl::platform
