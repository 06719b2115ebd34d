#include "platform/file_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vrl::platform {

file_lock_result lock_file_range(int fd, file_lock_kind kind,
                                 std::chrono::steady_clock::time_point deadline) noexcept {
  struct flock lock {};
  lock.l_type = kind == file_lock_kind::shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0xFFFFFFFF;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return file_lock_result::locked;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP)
      return file_lock_result::unsupported;
    if (errno != EAGAIN && errno != EACCES) return file_lock_result::failed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return file_lock_result::timed_out;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{100});
  }
}

}  // namespace vrl::platform
