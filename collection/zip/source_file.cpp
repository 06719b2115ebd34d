#include "collection/zip/source_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/environment_user.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unique_fd.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// The folder `native` as an O_PATH descriptor, or none with errno set. One
// system call takes a path of less than PATH_MAX bytes; a longer one is
// opened a piece at a time, each piece relative to the one before.
platform::unique_fd openFolder(std::string_view native) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  platform::unique_fd at;  // none: the working folder
  const auto base = [&at] { return at ? at.get() : AT_FDCWD; };
  while (native.size() >= PATH_MAX) {
    const std::size_t cut = native.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      at.reset();
      errno = ENAMETOOLONG;
      return at;
    }
    const std::string piece(native.substr(0, cut));
    platform::unique_fd next(::openat(base(), piece.c_str(), kFlags));
    const int err = errno;
    at = std::move(next);
    if (!at) {
      errno = err;
      return at;
    }
    native.remove_prefix(cut);
    while (!native.empty() && native.front() == '/') native.remove_prefix(1);
    if (native.empty()) return at;
  }
  platform::unique_fd folder(::openat(base(), std::string(native).c_str(), kFlags));
  const int err = errno;
  at.reset();
  errno = err;
  return folder;
}

// The code of a refused open. The open says only "refused" (EACCES) for
// what is not a regular file; a second look at the name tells the caller
// which it was. It decides nothing: the open already refused. A name that
// is there but no regular file (a folder, FIFO, device or socket; through
// a followed link, what it leads to) is neither missing nor forbidden.
std::uint32_t codeOfFailure(int folder, const char* name, int err, bool linkRefused) {
  if (err == EACCES) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode) && linkRefused) return win::ERROR_STOPPED_ON_SYMLINK;
      if (S_ISLNK(st.st_mode) && ::fstatat(folder, name, &st, 0) != 0)
        return win::ERROR_ACCESS_DENIED;
      if (!S_ISREG(st.st_mode)) return win::ERROR_INVALID_FUNCTION;
    }
    return win::ERROR_ACCESS_DENIED;
  }
  return win::error_from_errno(err);
}

}  // namespace

SourceFile SourceFile::Open(const std::wstring& path, LastLink link, const FileIdentity* expected,
                            NamedBy by) {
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
                                  : slash == 0               ? std::string_view("/")
                                               : std::string_view(native).substr(0, slash);
  // A path root's run takes from another user's environment is opened with
  // that user's rights (the reads of the open file need none).
  const platform::environment_reach reach(by == NamedBy::user ||
                                          platform::reached_as_environment_user(native));
  if (!reach.ok()) {
    source.error_ = win::ERROR_ACCESS_DENIED;
    return source;
  }
  // A path one call takes is opened whole; a longer one relative to its
  // folder, opened in pieces. Links in the folders are followed either way.
  const bool whole = native.size() < PATH_MAX;
  platform::unique_fd folder;
  if (!whole) folder = openFolder(parent);
  if (!whole && !folder) {
    source.error_ = errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::error_from_errno(errno);
    return source;
  }
  const char* const at = whole ? native.c_str() : name.c_str();
  const bool follow = link == LastLink::followed;
  const int at_folder = whole ? AT_FDCWD : folder.get();
  const int fd = platform::open_regular_file_at(at_folder, at, O_RDONLY, follow);
  if (fd < 0) {
    const int err = errno;
    reach.refused(native, err);
    struct stat st {};
    // As the folder's own open would have told: a missing folder is 3.
    if (whole && (err == ENOENT || err == ENOTDIR) &&
        ::stat(std::string(parent).c_str(), &st) != 0) {
      source.error_ = errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : win::error_from_errno(errno);
    } else {
      source.error_ = codeOfFailure(at_folder, at, err, !follow);
    }
  }
  folder.reset();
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

SourceFile SourceFile::Adopt(platform::unique_fd fd, const std::wstring& path) {
  SourceFile source;
  source.file_ = files::file_handle(-1, path);
  if (!fd) {
    source.error_ = win::ERROR_INVALID_HANDLE;
    return source;
  }
  files::file_handle file(fd.release(), path);
  if (!files::get_file_information(file, source.information_)) {
    source.error_ = win::error_from_errno(errno);
    return source;
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    source.error_ = win::ERROR_INVALID_FUNCTION;
    return source;
  }
  source.identity_ = {source.information_.device, source.information_.inode};
  source.file_ = std::move(file);
  return source;
}

}  // namespace vrl::support_fwk
