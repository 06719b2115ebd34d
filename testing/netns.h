// Network isolation for tests: work that must not reach the machine's own
// network (name resolution, probes) runs in a child process inside network
// and mount namespaces of its own. The child sees only its own loopback
// (up) and the files the test gives it in place of the machine's
// (/etc/resolv.conf), so nothing it sends leaves the namespace. Needs root;
// where the namespaces cannot be made, nothing runs and `why` says so, for
// a skip.
#pragma once

#include <functional>
#include <string>

namespace vrl::testing {

struct IsolatedRun {
  bool ran = false;
  std::string why;     // with !ran
  int exit_code = -1;  // the child's, with ran (128 + signal when killed)
};

// Runs `body` in the isolated child and returns how it ended; its return
// value is the child's exit code. The child is a fork of the test: keep
// `body` to work of the calling thread.
IsolatedRun run_in_private_network(const std::function<int()>& body,
                                   const std::string& resolv_conf = "nameserver 127.0.0.9\n");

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

 private:
  void release();

  int pid_ = -1;
  int release_fd_ = -1;  // closing it lets the holder end
};

}  // namespace vrl::testing
