// File lists: one row per file of a folder tree (path, size, version,
// platform, content digest, link target), gathered with or without digests,
// and the text that "filelist.txt" and the health reports' file lists hold.
//
// The gatherers never open anything but regular files, and never through a
// symbolic link: a link's row carries the link's own text as its target and
// no digest, so a planted link cannot pull another file's content into a
// digest; FIFOs and devices get an empty digest and never block. A file is
// digested only when it is still the one listed (device and inode).
//
// A subfolder the user cannot read is logged and passed over: a program
// lists what its user can read (/var/log/private is 0700 on Debian).
//
// The current run's cancel (CurrentRun) ends a listing between entries and a
// digest between the pieces it reads, with ERROR_OPERATION_ABORTED (995).
//
// Pure functions over the file system; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/files.h"
#include "core/process/environment.h"
#include "core/text/text.h"

namespace vrl::support_fwk {

struct FileListEntry {
  std::wstring path;       // folder and name joined with one "/"
  std::int64_t size = -1;  // -1 when it could not be read
  std::uint32_t attributes = 0;
  files::file_version version;  // all 0 unless a ".dll", ".exe" or ".sys" had one
  environment::platform platform = environment::platform::none;
  std::vector<std::uint8_t> digest;  // SHA-256; empty without one
  std::wstring reparseTarget;        // a link's text; empty for other files
};

// Every file below `folder` at every depth whose name matches the
// ";"-separated `mask`, in listing order; digest and target stay empty. A
// top folder that cannot be listed throws "Unable to enumerate directory
// '{}'!"; a subfolder that cannot be opened is logged and passed over; a
// cancel throws 995.
std::vector<FileListEntry> ListFiles(const std::wstring& folder, std::wstring_view mask);

// The same rows, each completed with the digest of a regular file and the
// target of a link. A file that vanished or cannot be opened, or cannot be
// read to its end, keeps an empty digest; other digest failures, a cancel
// among them (995), end the listing with their error.
std::vector<FileListEntry> ListFilesWithDigests(const std::wstring& folder, std::wstring_view mask);

// The file-list text: the UTF-8 byte-order mark, then one line per row
// joined by CR LF (none after the last): path;size;version;platform;digest;
// target;creation;write with empty trailing columns dropped. The times are
// read from the files now, in seconds since 1970; a file that is gone gets
// none. Names that are not valid UTF-8 show U+FFFD.
std::string WriteFileList(const std::vector<FileListEntry>& rows);

// For walks that collect what the user can read: logs each subfolder that
// cannot be opened, "<who>: folder '<path>' cannot be read (<code>), passed
// over", at level warning.
files::detail::unreadable_callback PassOverUnreadableFolders(const char* who);

// Two lower-case hex digits per byte; empty for no bytes.
std::string BytesToHexString(const std::vector<std::uint8_t>& bytes);

}  // namespace vrl::support_fwk
