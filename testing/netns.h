// Network isolation for tests: work that must not reach the machine's own
// network (name resolution, probes) runs in a child process inside network
// and mount namespaces of its own. The child sees only its own loopback
// (up) and the files the test gives it in place of the machine's
// (/etc/resolv.conf, /etc/hosts), so nothing it sends leaves the namespace. Needs root;
// where the namespaces cannot be made, nothing runs and `why` says so, for
// a skip.
#pragma once

#include <functional>
#include <string>

namespace vrl::testing {

struct IsolatedRun {
  bool ran = false;
  std::string why;    // with !ran
  int exit_code = -1;  // the child's, with ran (128 + signal when killed)
};

// Runs `body` in the isolated child and returns how it ended; its return
// value is the child's exit code. The child is a fork of the test: keep
// `body` to work of the calling thread.
inline constexpr const char* kLoopbackHosts = "127.0.0.1 localhost\n::1 localhost\n";

IsolatedRun run_in_private_network(const std::function<int()>& body,
                                   const std::string& resolv_conf = "nameserver 127.0.0.9\n",
                                   const std::string& hosts = kLoopbackHosts);

}  // namespace vrl::testing
