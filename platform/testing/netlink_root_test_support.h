// Helpers of the netlink tests that run against the kernel in namespaces of
// their own: bodies run in a child process and answer with the number of
// the first check that failed (0 when all held), and every wait for an
// event has a deadline, so that a missing event fails a test, never hangs it.
#pragma once

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "platform/netlink_socket.h"

namespace vrl::platform::netlink {

#define CHECK_OR_RETURN(code, condition)                               \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "check %d failed: %s\n", code, #condition); \
      return code;                                                     \
    }                                                                  \
  } while (0)

// A descriptor that becomes readable after `seconds`.
class Deadline {
 public:
  explicit Deadline(int seconds) : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    itimerspec when{};
    when.it_value.tv_sec = seconds;
    ::timerfd_settime(fd_, 0, &when, nullptr);
  }
  ~Deadline() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads events until `match` accepts a message; false at the deadline.
inline bool await_event(socket& events, const Deadline& deadline,
                        const std::function<bool(const message&)>& match) {
  std::vector<std::uint8_t> datagram;
  for (;;) {
    if (events.wait(deadline.fd()) != 0) return false;
    while (events.receive(datagram) == 0) {
      message_reader reader(datagram);
      message m;
      while (reader.next(m)) {
        if (match(m)) return true;
      }
    }
  }
}

}  // namespace vrl::platform::netlink
