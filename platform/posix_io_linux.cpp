#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_io.h"
#include "platform/unique_fd.h"

namespace vrl::platform {

bool write_all(int fd, const void* data, std::size_t size, std::size_t* written) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return done == size;
}

std::ptrdiff_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(done);
}

bool write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int open_regular_file(const char* path, int flags, bool follow_link) noexcept {
  return open_regular_file_at(AT_FDCWD, path, flags, follow_link);
}

int open_regular_file_at(int directory, const char* name, int flags, bool follow_link) noexcept {
  struct stat info {};
  const int looked = ::fstatat(directory, name, &info, follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
  if (looked == 0 && !S_ISREG(info.st_mode)) {
    errno = EACCES;
    return -1;
  }
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!follow_link) flags |= O_NOFOLLOW;
  unique_fd fd(::openat(directory, name, flags));
  if (!fd) {
    if (!follow_link && errno == ELOOP) errno = EACCES;
    return -1;
  }
  const int status = ::fstat(fd.get(), &info) == 0 ? (S_ISREG(info.st_mode) ? 0 : EACCES) : errno;
  if (status != 0) {
    fd.reset();
    errno = status;
    return -1;
  }
  // Only the status flags count here (O_APPEND and the like): the rest of
  // `flags` is ignored, so no F_GETFL is needed first.
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

}  // namespace vrl::platform
