// Link storms for the monitors' stress tests and benchmarks: veth pairs in
// the calling process's network namespace (make one with
// run_in_private_network first) or in a named one of a NetworkLab, and a
// child process that flaps them until it is stopped or its time limit
// passes, so that a storm never outlives its bound.
//
// Near end "vrl-s<N>" (N from 0) has 10.<100 + N / 250>.<N % 250>.1/24 and
// a default route through .2 with metric 1000 + N; the far end "vrl-t<N>"
// stays up without an address. One flap takes a near end down and up and
// adds its default route again, which Linux drops with the link. With
// known gateways, each near end also has a permanent neighbour entry for
// its gateway (physical address gateway_mac(N)), added again after each
// flap like the route: the network list stand-in then sees identified
// networks, whose signatures it stores. Needs root and iproute2; the links
// go with the namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vrl::testing {

class LinkStorm {
 public:
  // Makes `count` pairs and returns once the kernel reports every end up;
  // ok() is false when they cannot be made. `ns` names the namespace
  // (NetworkLab::add_namespace) in place of the calling process's.
  explicit LinkStorm(int count, bool known_gateways = false, std::string ns = {});
  // Ends the flapping and removes the storm's files.
  ~LinkStorm();
  LinkStorm(const LinkStorm&) = delete;
  LinkStorm& operator=(const LinkStorm&) = delete;

  bool ok() const { return ok_; }
  int count() const { return count_; }
  static std::string near_name(int n);
  static std::string gateway(int n);
  static std::string gateway_mac(int n);
  static unsigned metric(int n) { return 1000u + static_cast<unsigned>(n); }

  // A limit for a storm that must still run when a test checks it: past
  // every bounded wait of the test, even on a loaded machine. The storm
  // ends with this object long before it.
  static constexpr std::chrono::seconds kLongerThanTheTest{150};

  // Flaps the first `flapping` pairs, round after round, for at most
  // `limit`; false when the child cannot be started.
  bool start(int flapping, std::chrono::seconds limit);
  // Whether the flapping child still runs.
  bool running();
  // Waits for the flapping to end at its limit.
  void wait();
  // Ends the flapping child (its whole process group) and reaps it.
  void stop();
  // The default routes the storm's links should have once it is over.
  void restore();

 private:
  bool write_batch(const std::string& path, const std::string& text);
  bool wait_until_up();
  // `ip` with `args`, in the storm's namespace.
  std::string ip_command(const std::string& args) const;

  // The lines that give link n its default route (and its gateway's
  // neighbour entry).
  std::string routing(int n) const;

  int count_ = 0;
  bool known_gateways_ = false;
  std::string ns_;
  bool ok_ = false;
  std::string folder_;
  pid_t child_ = -1;
};

}  // namespace vrl::testing
