#include "testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace vrl::testing {
namespace {

// Exit codes of the child's own set-up, told apart from the body's.
constexpr int no_namespaces = 201;
constexpr int no_setup = 202;

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

IsolatedRun run_in_private_network(const std::function<int()>& body,
                                   const std::string& resolv_conf) {
  IsolatedRun run;
  char folder[] = "/tmp/vrl-netns-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    run.why = "cannot make a temporary folder";
    return run;
  }
  const std::string resolv = std::string(folder) + "/resolv.conf";
  std::ofstream(resolv) << resolv_conf;

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(no_namespaces);
    // Mounts stay in this namespace; /etc/resolv.conf is replaced in it only.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        !loopback_up()) {
      ::_exit(no_setup);
    }
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::unlink(resolv.c_str());
  ::rmdir(folder);
  if (pid < 0) {
    run.why = "fork failed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespaces) {
    run.why = "cannot make network namespaces here (needs root)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == no_setup) {
    run.why = "cannot set up the namespace (mount or loopback refused)";
  } else {
    run.ran = true;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

namespace {

// Runs ip with `args` in the current namespace, or first enters the one of
// process `holder` (> 0).
bool run_ip(const std::string& args, int holder) {
  std::vector<std::string> words{"ip"};
  std::istringstream in(args);
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (holder > 0) {
      const std::string path = "/proc/" + std::to_string(holder) + "/ns/net";
      const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(127);
    }
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ip(const std::string& args) { return run_ip(args, 0); }

PeerNamespace::PeerNamespace() {
  int hold[2];
  int ready[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return;
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(hold[0]);
    ::close(hold[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    const char made = (::unshare(CLONE_NEWNET) == 0 && loopback_up()) ? 1 : 0;
    if (::write(ready[1], &made, 1) != 1 || !made) ::_exit(1);
    // Holds the namespace until the parent closes its end (or dies).
    char ignored;
    while (::read(hold[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char made = 0;
  ssize_t got;
  while ((got = ::read(ready[0], &made, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  release_fd_ = hold[1];
  if (pid < 0) return;
  pid_ = pid;
  if (got != 1 || !made) release();
}

PeerNamespace::~PeerNamespace() { release(); }

void PeerNamespace::release() {
  if (release_fd_ >= 0) ::close(std::exchange(release_fd_, -1));
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

bool PeerNamespace::ip(const std::string& args) const { return pid_ > 0 && run_ip(args, pid_); }

}  // namespace vrl::testing
