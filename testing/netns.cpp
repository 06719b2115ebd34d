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

IsolatedRun run_in_private_network(const std::function<int()>& body, const std::string& resolv_conf,
                                   const std::string& hosts_text) {
  IsolatedRun run;
  char folder[] = "/tmp/vrl-netns-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    run.why = "cannot make a temporary folder";
    return run;
  }
  const std::string resolv = std::string(folder) + "/resolv.conf";
  const std::string hosts = std::string(folder) + "/hosts";
  std::ofstream(resolv) << resolv_conf;
  std::ofstream(hosts) << hosts_text;

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(no_namespaces);
    // Mounts stay in this namespace; /etc/resolv.conf is replaced in it only.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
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
  ::unlink(hosts.c_str());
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

}  // namespace vrl::testing
