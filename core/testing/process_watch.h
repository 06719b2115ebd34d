// Test helper: whether a process (not necessarily our child) ends within a
// bound, watched through a pidfd so that no test sleeps to find out.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vrl::testing {

// True when the process has ended (a zombie counts) or ends within the
// timeout; a pid that names no process has ended.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(fd);
  return ended;
}

}  // namespace vrl::testing
