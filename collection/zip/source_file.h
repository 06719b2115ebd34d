// A file on its way into the support package, opened once.
//
// Everything that reads a source (the checks, the zip writer's digest and
// compression) uses the one descriptor opened here and never looks the name
// up again: a name checked and opened later can be a different file by then,
// as when a local user swaps a listed file for a link to a file only root
// may read. What a folder walk listed is opened without following a link in
// the name's last part and must be the regular file (device and inode) the
// walk saw; a file the plan or the user names itself is opened through its
// link. The open never blocks on a FIFO and never acts on a device.
//
// The name is opened relative to its folder's descriptor, and a folder path
// longer than one system call takes is opened in pieces, so the length of a
// path is no limit. Root with another user's environment opens a path that
// environment names, and every path that user names, with that user's
// rights (platform/environment_user.h); reading the open file needs none.
//
// Move-only; one thread at a time. Opening keeps no state.
#pragma once

#include <cstdint>
#include <string>

#include "core/files/file_handle.h"
#include "core/files/files.h"
#include "platform/unique_fd.h"

namespace vrl::support_fwk {

// What a listing saw of a file, to know it is the file opened later.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

class SourceFile {
 public:
  // Whether a symbolic link in the path's last part is followed.
  enum class LastLink : bool { refused, followed };

  SourceFile() = default;
  SourceFile(SourceFile&&) noexcept = default;
  SourceFile& operator=(SourceFile&&) noexcept = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Who named the path: the plan (the path decides whose rights open it), or
  // the user who started the run (-addlogpath, an attachment), with whose
  // rights it is opened wherever it leads.
  enum class NamedBy : bool { plan, user };

  // Opens `path` for reading. With `expected`, the file opened must be that
  // one. Never throws for the file system's answers; see error().
  static SourceFile Open(const std::wstring& path, LastLink link,
                         const FileIdentity* expected = nullptr, NamedBy by = NamedBy::plan);
  // The file already open at `fd` (none: error 6), which must be a regular
  // file; `path` names it in messages only.
  static SourceFile Adopt(platform::unique_fd fd, const std::wstring& path);

  explicit operator bool() const noexcept { return file_.valid(); }
  // 0 while open, else why it is not (Win32 codes):
  //   1     not a regular file (folder, FIFO, device, socket)
  //   2     no such file
  //   3     a folder of the path is missing
  //   5     no permission
  //   681   a symbolic link, and links were refused
  //   1006  another file than the listing saw is under the name now
  //   87    an empty path or one ending in "/"
  //   the code of any other failure of the open
  std::uint32_t error() const noexcept { return error_; }

  // The path as given; the descriptor is what counts.
  const std::wstring& path() const noexcept { return file_.path(); }
  const files::file_handle& handle() const noexcept { return file_; }
  int fd() const noexcept { return file_.fd(); }
  // Attributes, times and size when it was opened.
  const files::file_information& information() const noexcept { return information_; }
  const FileIdentity& identity() const noexcept { return identity_; }

 private:
  files::file_handle file_;
  std::uint32_t error_ = 0;
  files::file_information information_;
  FileIdentity identity_;
};

}  // namespace vrl::support_fwk
