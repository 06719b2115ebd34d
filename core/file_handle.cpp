#include "core/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/exceptions.h"
#include "core/text.h"
#include "platform/last_error.h"

namespace vrl::files {

file_handle& file_handle::operator=(file_handle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void file_handle::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string native_path(const std::wstring& path) { return to_utf8(path); }

file_handle open_file(const std::wstring& path, open_mode mode) {
  const std::string native = native_path(path);
  if (mode == open_mode::read_existing) {
    // Opening a device can act on it (a tape rewinds): look before opening.
    struct stat info {};
    if (::stat(native.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      win::set_last_error(win::ERROR_ACCESS_DENIED);
      throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                              "Unable to open file '{}'!", path);
    }
  }
  const int flags = mode == open_mode::reparse_point
                        ? O_PATH | O_NOFOLLOW | O_CLOEXEC
                        : O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  file_handle file(::open(native.c_str(), flags), path);
  if (!file.valid()) {
    throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()),
                            "Unable to open file '{}'!", path);
  }
  if (mode == open_mode::read_existing) {
    // The file may have been replaced since it was looked at; O_NONBLOCK
    // kept a FIFO put there from blocking the open.
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
      throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()),
                              "Unable to open file '{}'!", path);
    }
    if (!S_ISREG(info.st_mode)) {
      win::set_last_error(win::ERROR_ACCESS_DENIED);
      throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                              "Unable to open file '{}'!", path);
    }
    const int status = ::fcntl(file.fd(), F_GETFL);
    if (status >= 0) ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK);
  }
  return file;
}

}  // namespace vrl::files
