// Forged ICMP answers for echo tests: a thread that joins one network
// namespace of the test (made with NetworkLab), watches the echo requests
// that reach it over raw sockets and answers each with whatever IP packets
// the test builds (replies from other senders, wrong checksums, error
// reports quoting other destinations), sent as they are over IPPROTO_RAW
// sockets. The namespace's own kernel should ignore echo requests
// (icmp_echo_ignore_all), so that only the forged answers go back.
//
// Make it in the child that run_in starts (setns moves only the forger's
// thread); it stops and joins its thread when destroyed. Needs root.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vrl::testing {

// An echo request as the forger saw it arrive.
struct SeenEcho {
  sa_family_t family = AF_INET;
  std::array<std::uint8_t, 16> source{}, destination{};  // 4 bytes for IPv4
  std::uint16_t identifier = 0, sequence = 0;
  std::string payload;
};

// A whole IP packet, header included.
using IpPacket = std::vector<std::uint8_t>;

// The echo reply to `seen` from `from` (an address text; empty: the
// request's destination), its ICMP checksum broken when `bad_checksum`.
IpPacket forged_echo_reply(const SeenEcho& seen, const std::string& from = "",
                           bool bad_checksum = false);
// An ICMP error report (`type`, `code` of the request's family) about
// `seen` from `from` (empty: the request's destination), quoting the
// request as sent to `quoted_destination` (empty: its real destination).
IpPacket forged_error_report(const SeenEcho& seen, std::uint8_t type, std::uint8_t code,
                             const std::string& from = "",
                             const std::string& quoted_destination = "");

class IcmpForger {
 public:
  using Answer = std::function<std::vector<IpPacket>(const SeenEcho&)>;

  // Starts answering in network namespace `ns` (a name of /run/netns);
  // returns once the sockets listen. `answer` runs on the forger's thread.
  IcmpForger(const std::string& ns, Answer answer);
  ~IcmpForger();
  IcmpForger(const IcmpForger&) = delete;
  IcmpForger& operator=(const IcmpForger&) = delete;

  // False (with the reason in why()) when the thread could not listen.
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Echo requests seen so far.
  int seen() const { return seen_.load(); }

 private:
  // The thread's body once in the namespace: tells `told` whether it
  // listens, then answers until stopped.
  void run_listening(std::promise<std::string>& told);

  Answer answer_;
  std::string why_;
  std::atomic<int> seen_{0};
  int stop_fd_ = -1;  // an eventfd: written to stop the thread
  std::thread thread_;
};

}  // namespace vrl::testing
