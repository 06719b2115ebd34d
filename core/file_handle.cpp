/*
 * Opens files in one of several modes for file_handle. open_file converts the wide path to UTF-8.
 * For read_existing, append_existing and create_always it checks the entry before opening, opens
 * with the mode's flags, and then checks the open descriptor again. Anything but a regular file is
 * refused with ERROR_ACCESS_DENIED, and other failures throw with the Win32 code mapped from
 * errno.
 */
#include "core/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/exceptions.h"
#include "core/text.h"
#include "platform/last_error.h"

namespace vrl::files {

file_handle& file_handle::operator=(file_handle&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void file_handle::close() noexcept {
  // fd_ becomes -1 before the close, so a second call does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string native_path(const std::wstring& path) { return to_utf8(path); }

file_handle open_file(const std::wstring& path, open_mode mode) {
  const std::string native = native_path(path);
  const bool existing_file = mode == open_mode::read_existing || mode == open_mode::append_existing;
  const bool checked = existing_file || mode == open_mode::create_always;
  // Declared to return file_handle so callers can write return refuse(); it always throws.
  const auto refuse = [&path]() -> file_handle {
    win::set_last_error(win::ERROR_ACCESS_DENIED);
    throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED),
                            "Unable to open file '{}'!", path);
  };
  if (checked) {
    // Opening a device can act on it (a tape rewinds): look before opening.
    struct stat info {};
    // read_existing follows links, so a link to a regular file passes; the other checked modes
    // look at the name itself, so a link there is refused. A failed look, such as a missing file,
    // falls through to open, which reports it or creates the file.
    const int looked = mode == open_mode::read_existing ? ::stat(native.c_str(), &info)
                                                        : ::lstat(native.c_str(), &info);
    if (looked == 0 && !S_ISREG(info.st_mode)) return refuse();
  }
  int flags = O_CLOEXEC;
  switch (mode) {
    // O_NONBLOCK keeps a FIFO from blocking the open; O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    case open_mode::read_existing: flags |= O_RDONLY | O_NOCTTY | O_NONBLOCK; break;
    case open_mode::reparse_point: flags |= O_PATH | O_NOFOLLOW; break;
    case open_mode::append_existing:
      flags |= O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
      break;
    case open_mode::create_new: flags |= O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case open_mode::create_always:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
      break;
  }
  file_handle file(::open(native.c_str(), flags, 0600), path);
  if (!file.valid()) {
    // O_NOFOLLOW fails with ELOOP on a final symbolic link, which these modes refuse like any
    // other non-regular entry.
    if ((mode == open_mode::append_existing || mode == open_mode::create_always) && errno == ELOOP)
      return refuse();
    throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()),
                            "Unable to open file '{}'!", path);
  }
  if (checked) {
    // The file may have been replaced since it was looked at; O_NONBLOCK
    // kept a FIFO put there from blocking the open.
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
      throw exceptions::error(static_cast<int>(win::set_last_error_from_errno()),
                              "Unable to open file '{}'!", path);
    }
    if (!S_ISREG(info.st_mode)) return refuse();
    const int status = ::fcntl(file.fd(), F_GETFL);
    // Blocking mode is restored for later reads and writes; if F_GETFL fails, the flag stays.
    if (status >= 0) ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK);
  }
  return file;
}

}  // namespace vrl::files
