/*
 * Builds veth pairs in the current network namespace or a named one, each with its own /24 subnet,
 * a default route via a per-link gateway and, if asked, a permanent neighbour entry for that
 * gateway. The near ends of the first links can then be flapped by a background shell until a time
 * limit. Commands reach `ip` as batch files in a private temporary folder, which the destructor
 * removes. The constructor creates everything and waits until every end is up; start() launches
 * the flapping, running(), wait() and stop() track or end it, and restore() brings every link back
 * up with its routing.
 */
#include "testing/link_storm.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/temp_paths.h"
#include "testing/netns.h"

namespace vrl::testing {

namespace {

std::string subnet(int n) {
  return "10." + std::to_string(100 + n / 250) + "." + std::to_string(n % 250) + ".";
}

// `replace` rather than `add`, so the flap and restore batches can rerun this line while the route
// already exists.
std::string route_line(int n) {
  return "route replace default via " + LinkStorm::gateway(n) + " dev " + LinkStorm::near_name(n) +
         " metric " + std::to_string(LinkStorm::metric(n)) + "\n";
}

// How many of `names` the kernel reports with operational state up, in the
// calling process's network namespace; -1 when the links cannot be listed.
int count_up(const std::set<std::string>& names) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  struct {
    nlmsghdr header;
    ifinfomsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  // A dump request for every link; the reply may span several datagrams, so the loop below reads
  // until NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifi_family = AF_UNSPEC;
  int up = 0;
  bool done = ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
  bool failed = !done;
  std::vector<char> storage(1 << 16);
  char* const buffer = storage.data();
  while (done && !failed) {
    const ssize_t got = ::recv(fd, buffer, storage.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = true;
      break;
    }
    auto length = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = false;
        // A dump interrupted by concurrent link changes is flagged on its DONE message, and its
        // count is reported as -1 so the caller polls again.
        failed = (h->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        failed = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      std::string name;
      int state = -1;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      int left = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_IFNAME) {
          // strnlen bounds the name by the attribute's payload, so a missing terminator cannot
          // carry the copy past it.
          name.assign(static_cast<const char*>(RTA_DATA(a)),
                      ::strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        } else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1) {
          state = *static_cast<const unsigned char*>(RTA_DATA(a));
        }
      }
      if (state == IF_OPER_UP && names.count(name) != 0) ++up;
    }
  }
  ::close(fd);
  return failed ? -1 : up;
}

}  // namespace

std::string LinkStorm::near_name(int n) { return "vrl-s" + std::to_string(n); }

std::string LinkStorm::gateway(int n) { return subnet(n) + "2"; }

std::string LinkStorm::gateway_mac(int n) {
  char text[18];
  // The 02 first octet marks a locally administered address; the next two octets carry n's high
  // and low byte, so n = 260 gives 02:00:5e:01:04:02. The 18-byte buffer fits 17 characters and
  // the terminator.
  std::snprintf(text, sizeof text, "02:00:5e:%02x:%02x:02", (n >> 8) & 0xff, n & 0xff);
  return text;
}

std::string LinkStorm::routing(int n) const {
  std::string lines = route_line(n);
  // A permanent neighbour entry lets traffic to the gateway leave without address resolution.
  if (known_gateways_) {
    lines += "neigh replace " + gateway(n) + " lladdr " + gateway_mac(n) + " dev " + near_name(n) +
             " nud permanent\n";
  }
  return lines;
}

LinkStorm::LinkStorm(int count, bool known_gateways, std::string ns)
    : count_(count), known_gateways_(known_gateways), ns_(std::move(ns)) {
  std::string folder = temp_pattern("vrl-storm-");
  // mkdtemp fills in the template in place; on failure folder_ stays empty and nothing is created.
  if (::mkdtemp(folder.data()) == nullptr) return;
  folder_ = folder;
  std::string make;
  for (int n = 0; n < count; ++n) {
    const std::string near = near_name(n), far = "vrl-t" + std::to_string(n);
    make += "link add " + near + " type veth peer name " + far + "\n";
    make += "addr add " + subnet(n) + "1/24 dev " + near + "\n";
    make += "link set " + near + " up\n";
    make += "link set " + far + " up\n";
    make += routing(n);
  }
  // ok_ is true only if the batch was written, `ip` ran it and every end came up.
  ok_ = write_batch(folder_ + "/make", make) && ip(ip_command("-batch " + folder_ + "/make"));
  if (ok_) ok_ = wait_until_up();
}

bool LinkStorm::wait_until_up() {
  // `ip` returns before the kernel's delayed link-state work has marked every
  // end up; a link coming up later would be a change the test did not make.
  std::set<std::string> names;
  for (int n = 0; n < count_; ++n) {
    names.insert(near_name(n));
    names.insert("vrl-t" + std::to_string(n));
  }
  // A named namespace is joined by a thread of its own, which asks there.
  bool up = false;
  // setns changes only the calling thread's namespace, so a throwaway thread joins it and the
  // caller's thread stays put; if joining fails, up stays false.
  std::thread([&] {
    if (!ns_.empty()) {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!joined) return;
    }
    const auto give_up = std::chrono::steady_clock::now() + kLongerThanTheTest;
    // Polls every 10 ms until all 2 × count_ ends report up or the deadline passes.
    while (!up && std::chrono::steady_clock::now() < give_up) {
      up = count_up(names) == static_cast<int>(names.size());
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).join();
  if (!up) std::fprintf(stderr, "LinkStorm: the links did not all come up\n");
  return up;
}

std::string LinkStorm::ip_command(const std::string& args) const {
  return ns_.empty() ? args : "-n " + ns_ + " " + args;
}

LinkStorm::~LinkStorm() {
  stop();
  if (folder_.empty()) return;
  for (const char* name : {"/make", "/flap", "/restore"}) ::unlink((folder_ + name).c_str());
  ::rmdir(folder_.c_str());
}

bool LinkStorm::write_batch(const std::string& path, const std::string& text) {
  // O_NOFOLLOW refuses a symbolic link at the path; a short write or a failing close both count as
  // failure.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

bool LinkStorm::start(int flapping, std::chrono::seconds limit) {
  stop();
  std::string flap;
  // Only the first min(flapping, count_) links flap; each goes down, comes up, and gets its
  // routing again.
  for (int n = 0; n < flapping && n < count_; ++n) {
    flap += "link set " + near_name(n) + " down\n";
    flap += "link set " + near_name(n) + " up\n";
    flap += routing(n);
  }
  const std::string path = folder_ + "/flap";
  if (!write_batch(path, flap)) return false;
  // The shell reruns the batch until `date +%s` reaches the start time plus limit seconds; -force
  // keeps `ip` going past failing lines, and its output is discarded.
  const std::string script = "end=$(( $(date +%s) + " + std::to_string(limit.count()) +
                             " )); while [ \"$(date +%s)\" -lt \"$end\" ]; do ip " +
                             ip_command("-force -batch " + path) + " >/dev/null 2>&1; done";
  // The child and the parent both set the new process group, so it exists whichever runs first;
  // exit status 127 reports a failed exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  ::setpgid(pid, pid);  // also here, so that stop() never misses the group
  child_ = pid;
  return true;
}

bool LinkStorm::running() {
  if (child_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 while the child still runs; any other result, including an error, is taken
  // as ended.
  if (::waitpid(child_, &status, WNOHANG) == 0) return true;
  child_ = -1;  // ended by itself, and reaped
  return false;
}

void LinkStorm::wait() {
  if (child_ <= 0) return;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

// Killing the negative pid reaches the whole group, so the shell and any `ip` it runs both die;
// the loop then reaps the shell, retrying on EINTR.
void LinkStorm::stop() {
  if (child_ <= 0) return;
  ::kill(-child_, SIGKILL);
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

void LinkStorm::restore() {
  std::string text;
  for (int n = 0; n < count_; ++n) {
    text += "link set " + near_name(n) + " up\n";
    text += routing(n);
  }
  const std::string path = folder_ + "/restore";
  // -force applies every line even if some fail; the outcome is not reported.
  if (write_batch(path, text)) ip(ip_command("-force -batch " + path));
}

}  // namespace vrl::testing
