#include "collection/source_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// The folder `native` as an O_PATH descriptor, or -1 with errno set. One
// system call takes a path of less than PATH_MAX bytes; a longer one is
// opened a piece at a time, each piece relative to the one before.
int openFolder(std::string_view native) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int at = AT_FDCWD;
  while (native.size() >= PATH_MAX) {
    const std::size_t cut = native.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      if (at != AT_FDCWD) ::close(at);
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string piece(native.substr(0, cut));
    const int next = ::openat(at, piece.c_str(), kFlags);
    const int err = errno;
    if (at != AT_FDCWD) ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
    native.remove_prefix(cut);
    while (!native.empty() && native.front() == '/') native.remove_prefix(1);
    if (native.empty()) return at;
  }
  const int folder = ::openat(at, std::string(native).c_str(), kFlags);
  const int err = errno;
  if (at != AT_FDCWD) ::close(at);
  errno = err;
  return folder;
}

// The code of a refused open. The open says only "refused" (EACCES) for
// what is not a regular file; a second look at the name tells the caller
// which it was. It decides nothing: the open already refused.
std::uint32_t codeOfFailure(int folder, const char* name, int err, bool linkRefused) {
  if (err == EACCES) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode) && linkRefused) return win::ERROR_STOPPED_ON_SYMLINK;
      if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return win::ERROR_FILE_NOT_FOUND;
    }
    return win::ERROR_ACCESS_DENIED;
  }
  return win::error_from_errno(err);
}

}  // namespace

SourceFile SourceFile::Open(const std::wstring& path, LastLink link,
                            const FileIdentity* expected) {
  SourceFile source;
  source.file_ = files::file_handle(-1, path);
  const std::string native = files::native_path(path);
  const std::size_t slash = native.rfind('/');
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  if (name.empty()) {
    source.error_ = win::ERROR_INVALID_PARAMETER;
    return source;
  }
  const std::string_view parent = slash == std::string::npos ? std::string_view(".")
                                  : slash == 0 ? std::string_view("/")
                                               : std::string_view(native).substr(0, slash);
  // A path one call takes is opened whole; a longer one relative to its
  // folder, opened in pieces. Links in the folders are followed either way.
  const bool whole = native.size() < PATH_MAX;
  const int folder = whole ? AT_FDCWD : openFolder(parent);
  if (folder < 0 && !whole) {
    source.error_ = errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::error_from_errno(errno);
    return source;
  }
  const char* const at = whole ? native.c_str() : name.c_str();
  const bool follow = link == LastLink::followed;
  const int fd = platform::open_regular_file_at(folder, at, O_RDONLY, follow);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // As the folder's own open would have told: a missing folder is 3.
    if (whole && (err == ENOENT || err == ENOTDIR) &&
        ::stat(std::string(parent).c_str(), &st) != 0) {
      source.error_ = errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::error_from_errno(errno);
    } else {
      source.error_ = codeOfFailure(folder, at, err, !follow);
    }
  }
  if (!whole) ::close(folder);
  if (fd < 0) return source;

  files::file_handle file(fd, path);
  if (!files::get_file_information(file, source.information_)) {
    source.error_ = win::error_from_errno(errno);
    return source;
  }
  source.identity_ = {source.information_.device, source.information_.inode};
  if (expected != nullptr && *expected != source.identity_) {
    source.error_ = win::ERROR_FILE_INVALID;
    return source;
  }
  source.file_ = std::move(file);
  return source;
}

}  // namespace vrl::support_fwk
