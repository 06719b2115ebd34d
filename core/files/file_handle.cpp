#include "core/files/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/exceptions.h"
#include "core/text/text.h"
#include "platform/environment_user.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"

namespace vrl::files {

std::string native_path(std::wstring_view path) { return unicode::wide_to_path(path); }

std::wstring wide_path(std::string_view native) { return unicode::path_to_wide(native); }

namespace {

// Creates or truncates a regular file (0600 when new). Anything else under
// the name - a link, FIFO, device or folder - fails with EACCES and is never
// opened, so nothing is truncated through a link and no device is acted on.
int create_regular_file(const char* native) {
  struct stat info {};
  if (::lstat(native, &info) == 0 && !S_ISREG(info.st_mode)) {
    errno = EACCES;
    return -1;
  }
  const int fd = ::open(
      native, O_CLOEXEC | O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) errno = EACCES;
    return -1;
  }
  // Replaced since it was looked at: O_NONBLOCK kept a FIFO from blocking.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

file_handle open_file(const std::wstring& path, open_mode mode) {
  const std::string native = native_path(path);
  int fd = -1;
  // A path root's run takes from another user's environment is opened with
  // that user's rights.
  const platform::environment_reach reach(native);
  if (!reach.ok()) {
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to open file '{}'!", path);
  }
  switch (mode) {
    case open_mode::read_existing:
      fd = platform::open_regular_file(native.c_str(), O_RDONLY, true);
      break;
    case open_mode::append_existing:
      fd = platform::open_regular_file(native.c_str(), O_RDWR | O_APPEND, false);
      break;
    case open_mode::reparse_point:
      fd = ::open(native.c_str(), O_CLOEXEC | O_PATH | O_NOFOLLOW);
      break;
    case open_mode::create_new:
      fd = ::open(native.c_str(), O_CLOEXEC | O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW,
                  0600);
      break;
    case open_mode::create_always:
      fd = create_regular_file(native.c_str());
      break;
  }
  if (fd < 0) {
    reach.refused(native, errno);
    const int code = static_cast<int>(win::set_last_error_from_errno());
    throw exceptions::error(code, "Unable to open file '{}'!", path);
  }
  return file_handle(fd, path);
}

}  // namespace vrl::files
