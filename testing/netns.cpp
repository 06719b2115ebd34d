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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/testing/temp_paths.h"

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

// sysfs shows the links of the network namespace that mounted it: the
// child's own /sys, so that link details (kind, driver, speed) are read from
// its links and never from the machine's ones of the same name. Mounted over
// the machine's, in the child's mount namespace only.
bool mount_own_sysfs() {
  ::umount2("/sys", MNT_DETACH);
  return ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// The child's requests go where its body points them, never to a proxy of
// the machine's.
void clear_proxy_variables() {
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

// Waits for the isolated child and tells its own set-up failures apart.
IsolatedRun finish_child(pid_t pid) {
  IsolatedRun run;
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid < 0) {
    run.why = "fork failed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespaces) {
    run.why = "cannot make namespaces here (needs root)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == no_setup) {
    run.why = "cannot set up the namespace (mount or loopback refused)";
  } else {
    run.ran = true;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

}  // namespace

int echo_requests_received() {
  // Two "Icmp:" lines: the counters' names, then their values.
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line) && values.empty()) {
    if (line.rfind("Icmp:", 0) == 0) (names.empty() ? names : values) = line;
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "InEchos") return std::stoi(value);
  }
  return -1;
}

namespace {

// The child's last step: the test body without the caller's proxies, its
// result as the exit code (any exception is 1); never returns.
[[noreturn]] void run_body_and_exit(const std::function<int()>& body) {
  clear_proxy_variables();
  int code = 1;
  try {
    code = body();
  } catch (...) {
    code = 1;
  }
  ::_exit(code);
}

// An isolated child on its way: its process, and the folder of the files
// bound over the machine's in it (removed once it has ended).
struct IsolatedChild {
  pid_t pid = -1;
  std::string folder;
  std::string why;  // it was not started
};

IsolatedChild start_in_private_network(const std::function<int()>& body,
                                       const std::string& resolv_conf,
                                       const std::string& hosts_text) {
  IsolatedChild child;
  std::string folder = temp_pattern("vrl-netns-");
  if (::mkdtemp(folder.data()) == nullptr) {
    child.why = "cannot make a temporary folder";
    return child;
  }
  child.folder = folder;
  const std::string resolv = folder + "/resolv.conf";
  const std::string hosts = folder + "/hosts";
  std::ofstream(resolv) << resolv_conf;
  std::ofstream(hosts) << hosts_text;

  child.pid = ::fork();
  if (child.pid == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(no_namespaces);
    // Mounts stay in this namespace; /etc/resolv.conf is replaced in it only.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 || !loopback_up() ||
        !mount_own_sysfs()) {
      ::_exit(no_setup);
    }
    run_body_and_exit(body);
  }
  return child;
}

IsolatedRun finish_in_private_network(const IsolatedChild& child) {
  if (child.folder.empty()) return IsolatedRun{false, child.why};
  const IsolatedRun run = finish_child(child.pid);
  ::unlink((child.folder + "/resolv.conf").c_str());
  ::unlink((child.folder + "/hosts").c_str());
  ::rmdir(child.folder.c_str());
  return run;
}

}  // namespace

IsolatedRun run_in_private_network(const std::function<int()>& body, const std::string& resolv_conf,
                                   const std::string& hosts_text) {
  return finish_in_private_network(start_in_private_network(body, resolv_conf, hosts_text));
}

std::vector<IsolatedRun> run_side_by_side_in_private_networks(
    const std::vector<std::function<int()>>& bodies, const std::string& resolv_conf,
    const std::string& hosts_text) {
  std::vector<IsolatedChild> children;
  for (const auto& body : bodies)
    children.push_back(start_in_private_network(body, resolv_conf, hosts_text));
  std::vector<IsolatedRun> runs;
  for (const IsolatedChild& child : children) runs.push_back(finish_in_private_network(child));
  return runs;
}

IsolatedRun run_in_private_mounts(const std::function<bool()>& mounts,
                                  const std::function<int()>& body, bool ownProcesses) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS | (ownProcesses ? CLONE_NEWPID : 0)) != 0) ::_exit(no_namespaces);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(no_setup);
    if (ownProcesses) {
      // The namespace's first process is this one's next child; this one
      // hands on how it ended.
      const pid_t first = ::fork();
      if (first < 0) ::_exit(no_namespaces);
      if (first > 0) {
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(no_setup);
    }
    if (!mounts()) ::_exit(no_setup);
    run_body_and_exit(body);
  }
  return finish_child(pid);
}

bool bind_mount(const std::string& source, const std::string& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool fill_disk(const std::string& folder) {
  const int filler =
      ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (filler < 0) return false;
  static char block[4096];
  while (::write(filler, block, sizeof block) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(filler);
  return full;
}

}  // namespace vrl::testing

namespace vrl::testing {

namespace {

// The fixed hardware address of end `end` (1 or 2) of link `n`.
std::string lab_mac(int n, int end) {
  char text[18];
  std::snprintf(text, sizeof text, "02:76:72:%02x:%02x:%02x", (n >> 8) & 0xff, n & 0xff, end);
  return text;
}

}  // namespace

NetworkLab::NetworkLab() : prefix_("vrl" + std::to_string(::getpid()) + "-") {
  if (::geteuid() != 0) {
    why_ = "network namespaces need root";
  } else if (!shell("ip netns list")) {
    why_ = "the ip tool cannot manage network namespaces here";
  } else {
    // The lab's namespaces are named in a folder of the temporary folder
    // that goes with the lab: a test that ends without removing them leaves
    // it behind, for scripts/test.sh to report and remove them.
    std::string record = temp_pattern("vrl-lab-");
    if (::mkdtemp(record.data()) != nullptr) record_ = record;
  }
}

NetworkLab::~NetworkLab() {
  for (const std::string& ns : namespaces_) {
    shell("ip netns delete " + ns);
    shell("rm -rf /etc/netns/" + ns);
    if (!record_.empty()) ::unlink((record_ + "/" + ns).c_str());
  }
  if (!record_.empty()) ::rmdir(record_.c_str());
}

bool NetworkLab::shell(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

std::string NetworkLab::add_namespace(const std::string& short_name) {
  const std::string ns = prefix_ + short_name;
  if (!usable()) return ns;
  if (!shell("ip netns add " + ns)) {
    why_ = "cannot add network namespace " + ns;
    return ns;
  }
  namespaces_.push_back(ns);
  if (!record_.empty()) std::ofstream(record_ + "/" + ns).flush();
  write_etc(ns, "hosts", kLoopbackHosts);
  write_etc(ns, "resolv.conf", "nameserver 127.0.0.9\n");
  // Links come up at once: no duplicate-address wait on their IPv6
  // addresses, link-local ones included, which would hold back neighbour
  // discovery for a second or more on a loaded machine.
  exec(ns, "sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0");
  exec(ns, "ip link set lo up");
  return ns;
}

void NetworkLab::link(const std::string& a, const std::string& a_address, const std::string& b,
                      const std::string& b_address) {
  if (!usable()) return;
  const int n = links_++;
  const std::string end_a = prefix_ + "a" + std::to_string(n);
  const std::string end_b = prefix_ + "b" + std::to_string(n);
  const std::string mac_a = lab_mac(n, 1), mac_b = lab_mac(n, 2);
  if (!shell("ip link add " + end_a + " netns " + a + " address " + mac_a +
             " type veth peer name " + end_b + " netns " + b + " address " + mac_b)) {
    why_ = "cannot make a veth pair (" + end_a + ")";
    return;
  }
  const auto address = [&](const std::string& ns, const std::string& end, const std::string& cidr) {
    const bool v6 = cidr.find(':') != std::string::npos;
    exec(ns, "ip addr add " + cidr + " dev " + end + (v6 ? " nodad" : ""));
    exec(ns, "ip link set " + end + " up");
  };
  address(a, end_a, a_address);
  address(b, end_b, b_address);
  // Each end knows its peer's hardware address for good. The kernel's
  // neighbour tables are one for all namespaces of the machine, and other
  // work (links by the hundred coming up elsewhere) can fill them: a lab
  // that had to resolve its peers could then neither send nor answer.
  // Permanent entries never wait for room there, nor are they evicted.
  const auto peer = [&](const std::string& ns, const std::string& end, const std::string& cidr,
                        const std::string& mac) {
    exec(ns, "ip neigh replace " + cidr.substr(0, cidr.find('/')) + " lladdr " + mac + " dev " +
                 end + " nud permanent");
  };
  peer(a, end_a, b_address, mac_b);
  peer(b, end_b, a_address, mac_a);
}

std::vector<std::string> NetworkLab::add_chain(const std::vector<std::string>& short_names,
                                               int first_net) {
  std::vector<std::string> names;
  for (const std::string& name : short_names) names.push_back(add_namespace(name));
  const std::size_t links = names.size() < 2 ? 0 : names.size() - 1;
  const auto net = [&](std::size_t i) { return std::to_string(first_net + static_cast<int>(i)); };
  const auto v4 = [&](std::size_t i, int end) {
    return "10." + net(i) + ".0." + std::to_string(end);
  };
  const auto v6 = [&](std::size_t i, int end) {
    return "fd" + net(i) + "::" + std::to_string(end);
  };
  for (std::size_t i = 0; i < links; ++i) {
    link(names[i], v4(i, 1) + "/24", names[i + 1], v4(i, 2) + "/24");
    link(names[i], v6(i, 1) + "/64", names[i + 1], v6(i, 2) + "/64");
  }
  if (links == 0) return names;
  exec(names.front(), "ip route add default via " + v4(0, 2));
  exec(names.front(), "ip -6 route add default via " + v6(0, 2));
  exec(names.back(), "ip route add default via " + v4(links - 1, 1));
  exec(names.back(), "ip -6 route add default via " + v6(links - 1, 1));
  for (std::size_t k = 1; k + 1 < names.size(); ++k) {
    sysctl(names[k], "net.ipv4.ip_forward", "1");
    sysctl(names[k], "net.ipv6.conf.all.forwarding", "1");
    sysctl(names[k], "net.ipv4.icmp_ratelimit", "0");
    sysctl(names[k], "net.ipv6.icmp.ratelimit", "0");
    // Links beyond the two neighbours: through the neighbour on their side.
    for (std::size_t j = 0; j < links; ++j) {
      if (j + 1 < k) {
        exec(names[k], "ip route add 10." + net(j) + ".0.0/24 via " + v4(k - 1, 1));
        exec(names[k], "ip -6 route add fd" + net(j) + "::/64 via " + v6(k - 1, 1));
      } else if (j > k) {
        exec(names[k], "ip route add 10." + net(j) + ".0.0/24 via " + v4(k, 2));
        exec(names[k], "ip -6 route add fd" + net(j) + "::/64 via " + v6(k, 2));
      }
    }
  }
  return names;
}

void NetworkLab::exec(const std::string& ns, const std::string& command) {
  if (usable() && !shell("ip netns exec " + ns + " " + command))
    why_ = "failed in " + ns + ": " + command;
}

void NetworkLab::sysctl(const std::string& ns, const std::string& key, const std::string& value) {
  exec(ns, "sysctl -qw " + key + "='" + value + "'");
}

void NetworkLab::write_etc(const std::string& ns, const std::string& file,
                           const std::string& text) {
  if (!usable()) return;
  const std::string folder = "/etc/netns/" + ns;
  if (!shell("mkdir -p " + folder)) {
    why_ = "cannot make " + folder;
    return;
  }
  std::ofstream(folder + "/" + file) << text;
}

IsolatedRun NetworkLab::run_in(const std::string& ns, const std::function<int()>& body) {
  IsolatedRun run;
  if (!usable()) {
    run.why = why_;
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0)
      ::_exit(no_namespaces);
    const std::string folder = "/etc/netns/" + ns;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((folder + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((folder + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0 ||
        !mount_own_sysfs()) {
      ::_exit(no_setup);
    }
    run_body_and_exit(body);
  }
  return finish_child(pid);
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

bool PeerNamespace::link(const std::string& near, const std::string& near_address,
                         const std::string& far, const std::string& far_address,
                         const std::string& far_mac) const {
  return pid_ > 0 && vrl::testing::ip("link add " + near + " type veth peer name " + far) &&
         vrl::testing::ip("link set " + far + " netns " + std::to_string(pid_)) &&
         vrl::testing::ip("addr add " + near_address + " dev " + near) &&
         vrl::testing::ip("link set " + near + " up") &&
         (far_mac.empty() || ip("link set " + far + " address " + far_mac)) &&
         (far_address.empty() || ip("addr add " + far_address + " dev " + far)) &&
         ip("link set " + far + " up");
}

}  // namespace vrl::testing
