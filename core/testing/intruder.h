// Test helper for root tests: another user acting against root's work, in a
// process of its own running as that user (uid and gid 65534 by default, no
// supplementary groups).
//
// `act` runs in the child, forked from a process that may have threads: it
// may make plain system calls only (no allocation, no locks). It runs until
// it returns (its result is the child's exit code) or `stop` becomes
// readable; each byte it writes to `report` reaches next(). When the child
// cannot become that user it ends at once and next() answers 0.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace vrl::testing {

inline constexpr uid_t kIntruderUid = 65534;

inline bool drop_to_user(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

class Intruder {
 public:
  explicit Intruder(const std::function<int(int report, int stop)>& act, uid_t uid = kIntruderUid) {
    if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report_[0]);
      ::close(stop_[1]);
      ::_exit(drop_to_user(uid, uid) ? act(report_[1], stop_[0]) : 120);
    }
    ::close(report_[1]);
    ::close(stop_[0]);
  }
  ~Intruder() {
    Stop();
    if (report_[0] >= 0) ::close(report_[0]);
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

  // What it reports next (also after Stop(), what it reported before);
  // 0 once it has ended.
  char next() {
    char c = 0;
    ssize_t n;
    while ((n = ::read(report_[0], &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? c : 0;
  }
  // Ends it and waits for it; its exit code, or -1.
  int Stop() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    stop_[1] = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
      exit_code_ = WEXITSTATUS(status);
    pid_ = -1;
    return exit_code_;
  }

 private:
  int report_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// For `act`: reads the inotify descriptor `watch` and calls `on(event)`
// for each event that names an entry, until `stop` becomes readable (0) or
// `on` answers other than 0 (that value). No allocation.
template <typename On>
int on_each_event(int watch, int stop, On on) {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 90;
    }
    if (fds[1].revents != 0) return 0;
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      if (const int result = on(*event); result != 0) return result;
    }
  }
}

}  // namespace vrl::testing
