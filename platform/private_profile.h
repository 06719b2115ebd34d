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
// changed line in the file's own encoding; a UTF-16 file of an odd size is
// not written (ERROR_INVALID_DATA). The file is replaced whole
// (platform/replace_file.h): the new content goes to a temporary file
// ".profile-XXXXXX" in the folder of the file's final target, is flushed,
// given the file's owner and mode and renamed over it, so a kill, a full disk
// or a power cut leaves the old content or the new one, never a mix, and a
// symbolic link keeps pointing at the file. Consequences:
//   - What the permissions refuse is refused with ERROR_ACCESS_DENIED and
//     nothing written: a file the user may not write, a folder the user may
//     not write, an owner the user may not give the new file (another user's
//     file that the user may write).
//   - A file with more than one hard link is refused (ERROR_NOT_SUPPORTED):
//     replacing it would split it from its other names.
//   - A final symbolic link is followed only where the kernel's
//     protected_symlinks rule would: it belongs to the writer's effective
//     user or to the owner of the file it leads to; else ERROR_ACCESS_DENIED.
//     No file is created through a link.
//   - A write that would make the file larger than the 1 MiB that every
//     reader refuses is refused (ERROR_FILE_TOO_LARGE), the file unchanged.
//   - A full disk refuses the write (ERROR_DISK_FULL) when the new content
//     does not fit beside the old one.
// A new file is UTF-8 without a mark, mode 0600; one that root creates in a
// folder of another user belongs to that user. The folder must exist. Root
// with another user's environment reads and writes a file that environment
// names with that user's rights (platform/environment_user.h): what that
// user may not read or write is refused as above.
// Readers and writers take the ini files' one lock (platform/file_lock.h),
// also across processes and with IniFile readers: a writer holds it
// exclusively for the whole read-modify-write, and the new file is born
// holding it, so no update is lost between two writers; a reader holds it
// shared while it reads (writers of other programs may rewrite in place).
// Each waits up to 5 s (then ERROR_LOCK_VIOLATION, nothing written or read),
// and less on the job's cancel (ERROR_OPERATION_ABORTED). A file whose
// holder outlasted a whole wait is reported once (set_profile_lock_reporter)
// and not waited for again by the later reads and writes of the job: they
// try once (ERROR_LOCK_VIOLATION while it is still held).
// Readers that take no lock still see the old or the new content whole.
// Other programs that rewrite the file without that lock may still lose an
// update. Temporary files ".profile-XXXXXX" of the writer's effective user
// that no writer holds any more (writers killed midway leave them) are
// removed by the next write into their folder; other users' stay.
//
// Files are given as a profile_location: a native path, looked up as the
// system does under the rules above, or a name in a folder the program holds
// (below). Every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"
#include "platform/win32.h"

namespace vrl::platform {

// Where a profile file is.
//   - By path (a wide path converts to one): looked up as the system does,
//     under the rules above.
//   - Held: the file's name is looked up only in its folder, which the given
//     opener opens once and which is held from then on, whatever is renamed
//     or linked in its place later. A link under the name is never
//     followed: it reads and writes as ERROR_ACCESS_DENIED. A missing file
//     is created in that folder. A folder that cannot be opened reads as
//     its error (ENOENT: a missing file) and is tried again at the next
//     use. This is how root keeps to a folder another user may change.
// Copies share the one held folder. Any thread.
class profile_location {
 public:
  // Opens the held file's folder: with `create` false it must make nothing
  // (readers), with true it may make the missing folders (writers). The
  // descriptor, or none with errno set.
  using folder_opener = std::function<unique_fd(bool create)>;

  profile_location() = default;
  profile_location(std::wstring path);
  profile_location(const wchar_t* path);
  // Held: `path`'s last part is the name; `open` opens the folder.
  profile_location(std::wstring path, folder_opener open);

  const std::wstring& path() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }
  bool held() const noexcept { return static_cast<bool>(folder_); }
  // Held: the file's name in its folder.
  const std::string& name() const noexcept { return name_; }
  // Held: the folder's descriptor, opened now (and then kept) when it is not
  // held yet; -1 with errno set when it cannot be opened. The descriptor
  // lasts as long as this location or a copy of it.
  int folder(bool create) const;

 private:
  // The descriptor is set once and never changed while the folder lives;
  // the opener is called without a lock, and of two that open at once the
  // first to be set is kept.
  struct held_folder {
    explicit held_folder(folder_opener opener) : open(std::move(opener)) {}
    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    ~held_folder();
    const folder_opener open;
    std::atomic<int> fd{-1};
  };
  std::wstring path_;
  std::string name_;
  std::shared_ptr<held_folder> folder_;
};

}  // namespace vrl::platform

namespace vrl::win {

using platform::profile_location;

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
                                 const profile_location& file);

// GetPrivateProfileIntW: `default_value` when the key is missing; else the
// value's leading decimal number (blanks, then an optional sign, then
// digits), 0 when there is none, reduced to 32 bits as the C conversion
// does.
std::uint32_t get_private_profile_int(const wchar_t* section, const wchar_t* key, int default_value,
                                      const profile_location& file);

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
bool write_private_profile_string(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                  const profile_location& file);

}  // namespace vrl::win

namespace vrl::platform {

// The whole value of `key` in `section` under the reading rules above, with
// no buffer limit; none when the file, section or key is missing.
std::optional<std::wstring> read_profile_value(std::wstring_view section, std::wstring_view key,
                                               const profile_location& file);

// 0 when the file can be read under the rules above, else why not, as the
// readers see it: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it is
// missing, ERROR_ACCESS_DENIED, ERROR_FILE_TOO_LARGE and so on.
win::DWORD profile_read_error(const profile_location& file);

// Called once for each file whose holder outlasted a whole wait of a
// reader or writer, on that reader's or writer's thread (any thread); null:
// nobody is told. Any thread.
void set_profile_lock_reporter(void (*report)(const std::wstring& file));

// How long a reader or writer waits for the lock (5 s unless changed).
void set_profile_lock_timeout_ForTesting(std::chrono::milliseconds timeout);

}  // namespace vrl::platform
