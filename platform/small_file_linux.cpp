/*
 * Reads small files without blocking on special files, and picks properties out of udev records.
 * O_NONBLOCK keeps open() from waiting on a FIFO, and fstat then refuses anything that is not a
 * regular file. Reading goes in 4096-byte chunks up to the limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/last_error.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"

namespace vrl::platform {

win::DWORD read_small_file(const std::string& path, std::size_t limit, std::string& bytes) {
  bytes.clear();
  // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal.
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int fd = file.get();
  if (fd < 0) return win::error_from_errno(errno);
  struct stat st {};
  // A failed fstat and a file that is not regular both give ERROR_ACCESS_DENIED.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return win::ERROR_ACCESS_DENIED;
  win::DWORD result = win::ERROR_SUCCESS;
  char chunk[4096];
  // Stops at the limit, at end of file or at an error, keeping any bytes read before it; with a
  // limit of 10000 the reads ask for 4096, 4096 and 1808 bytes.
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = win::error_from_errno(errno);
      break;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return result;
}

bool find_udev_property(std::string_view record, std::string_view name, std::string& value) {
  while (!record.empty()) {
    const std::size_t end = record.find('\n');
    const std::string_view line = record.substr(0, end);
    record.remove_prefix(end == std::string_view::npos ? record.size() : end + 1);
    // The size check keeps line[2 + name.size()] in range; for name "ID", "E:ID=x" matches but
    // "E:ID_BUS=usb" does not.
    if (line.size() >= 3 + name.size() && line.starts_with("E:") &&
        line.substr(2, name.size()) == name && line[2 + name.size()] == '=') {
      value.assign(line.substr(3 + name.size()));
      return true;
    }
  }
  return false;
}

}  // namespace vrl::platform
