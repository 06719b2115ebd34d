// Network isolation for tests: work that must not reach the machine's own
// network (name resolution, probes) runs in a child process inside network
// and mount namespaces of its own. The child sees only its own loopback
// (up), a /sys of its own network namespace, the files the test gives it in
// place of the machine's (/etc/resolv.conf, /etc/hosts), and no proxy
// variables, so nothing it sends leaves the namespace. Needs root; where the namespaces cannot be
// made, nothing runs and `why` says so, for a skip.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vrl::testing {

// The wait of a test for an answer its lab always gives (an echo reply, a
// router's error report): far beyond any delay of a loaded machine, so that
// only a fault waits it out.
inline constexpr std::chrono::milliseconds kLabAnswerWait{30'000};

struct IsolatedRun {
  bool ran = false;
  std::string why;     // with !ran
  int exit_code = -1;  // the child's, with ran (128 + signal when killed)
};

// ICMP echo requests the calling process's network namespace has received
// (its InEchos counter); -1 when it cannot be read.
int echo_requests_received();

// Runs `body` in the isolated child and returns how it ended; its return
// value is the child's exit code. The child is a fork of the test: keep
// `body` to work of the calling thread.
inline constexpr const char* kLoopbackHosts = "127.0.0.1 localhost\n::1 localhost\n";

IsolatedRun run_in_private_network(const std::function<int()>& body,
                                   const std::string& resolv_conf = "nameserver 127.0.0.9\n",
                                   const std::string& hosts = kLoopbackHosts);

// Runs each of `bodies` as run_in_private_network runs one, all side by
// side: every child is started before the first is waited for, each in
// namespaces and with /etc files of its own. The runs in the order of
// `bodies`. For the rows of a table of labs whose time is mostly waiting.
std::vector<IsolatedRun> run_side_by_side_in_private_networks(
    const std::vector<std::function<int()>>& bodies,
    const std::string& resolv_conf = "nameserver 127.0.0.9\n",
    const std::string& hosts = kLoopbackHosts);

// Runs `body` in a child that has a mount namespace of its own (the
// network stays the test's, so loopback stand-ins are reachable) after
// `mounts` made the mounts the test needs there (a tmpfs, a folder bound
// over a system folder); they vanish with the child. `mounts` answers false
// when it cannot, for a skip. With `ownProcesses`, the child is the first
// process of a pid namespace of its own too, with a /proc of that
// namespace: no process of the machine's is seen there, and the child is
// pid 1. Needs root, as run_in_private_network.
IsolatedRun run_in_private_mounts(const std::function<bool()>& mounts,
                                  const std::function<int()>& body, bool ownProcesses = false);

// For the `mounts` of run_in_private_mounts: `source` bound over `target`.
bool bind_mount(const std::string& source, const std::string& target);

// For the `mounts` of run_in_private_mounts: fills the disk of `folder` to
// its last byte with a file named "filler"; false unless the disk ended it.
// Plain system calls, as the forked child needs.
bool fill_disk(const std::string& folder);

}  // namespace vrl::testing

namespace vrl::testing {

// Named network namespaces of one test, joined by veth pairs: a small
// network of hosts and routers in which nothing reaches the machine's own
// network. Each namespace has its loopback up, its own /etc/netns/<name>/
// hosts and resolv.conf (a loopback resolver that does not answer) and the
// default ping group range ("1 0": ping sockets refused). Everything is
// removed when the lab goes; while it lives, a folder "vrl-lab-*" of the
// temporary folder ($TMPDIR) names its namespaces. Needs root; `usable()`
// false with `why()` otherwise, for a skip.
class NetworkLab {
 public:
  NetworkLab();
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  bool usable() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // A new namespace; its full name (unique to this process) is returned.
  std::string add_namespace(const std::string& short_name);
  // A veth pair between two namespaces with an address ("10.1.0.1/24",
  // "fd01::1/64") on each end; IPv6 addresses skip duplicate detection, and
  // each end has a permanent neighbour entry for the other's address.
  void link(const std::string& a, const std::string& a_address, const std::string& b,
            const std::string& b_address);
  // A chain of new namespaces, each joined to the next over both families:
  // link i (from 0) is 10.<first_net + i>.0.0/24 and fd<first_net + i>::/64,
  // .1 and ::1 on the nearer end, .2 and ::2 on the farther. The inner
  // namespaces route both families without ICMP rate limits, the two ends
  // have default routes along the chain. Answers the full names in order.
  std::vector<std::string> add_chain(const std::vector<std::string>& short_names, int first_net);
  // Runs "ip netns exec <ns> <command>" and fails the lab (why) when it fails.
  void exec(const std::string& ns, const std::string& command);
  // A sysctl inside the namespace ("net.ipv4.ip_forward", "1").
  void sysctl(const std::string& ns, const std::string& key, const std::string& value);
  // Writes /etc/netns/<ns>/<file>, which ip netns exec and run_in bind over /etc/<file>.
  void write_etc(const std::string& ns, const std::string& file, const std::string& text);

  // Runs `body` in a child that joined `ns` (and a mount namespace of its
  // own with the namespace's /etc files and /sys), as run_in_private_network
  // does.
  IsolatedRun run_in(const std::string& ns, const std::function<int()>& body);

 private:
  bool shell(const std::string& command);

  std::string why_;
  std::string prefix_;
  std::string record_;  // a folder naming the lab's namespaces; empty: none
  std::vector<std::string> namespaces_;
  int links_ = 0;
};

}  // namespace vrl::testing

namespace vrl::testing {

// Runs `ip` (iproute2) with `args`, split at spaces, in the calling
// process's network namespace; true when it exits with 0. For the body of
// run_in_private_network: the links, addresses and routes it makes stay in
// that namespace. Its output goes to the test's stderr.
bool ip(const std::string& args);

// Another network namespace beside the one of the calling process, held by
// a child that waits until the object is destroyed (then the namespace and
// every link in it go away). Make it inside run_in_private_network; move a
// veth end into it with ip("link set <name> netns " + std::to_string(pid())).
class PeerNamespace {
 public:
  PeerNamespace();
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // False when the namespace could not be made.
  bool ok() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // ip(args), run inside this namespace.
  bool ip(const std::string& args) const;
  // A veth pair, both ends up: `near` in the calling process's namespace
  // with `near_address` ("10.1.0.1/24"), `far` in this namespace with
  // `far_address` (none when empty) and `far_mac` (the kernel's when empty).
  bool link(const std::string& near, const std::string& near_address, const std::string& far,
            const std::string& far_address = "", const std::string& far_mac = "") const;

 private:
  void release();

  int pid_ = -1;
  int release_fd_ = -1;  // closing it lets the holder end
};

}  // namespace vrl::testing
