// A DNS server for tests, on UDP port 53 of a loopback address inside the
// test's own network namespace (run_in_private_network with a resolv.conf
// naming that address). It answers A and AAAA queries of the names it was
// given, "no such name" for every other name, and never answers the names
// it holds, so that a lookup of them stays outstanding.
//
// Serves on a thread of its own from construction to destruction; every
// member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vrl::testing {

class DnsStandin {
 public:
  explicit DnsStandin(const std::string& address = "127.0.0.1");
  ~DnsStandin();
  DnsStandin(const DnsStandin&) = delete;
  DnsStandin& operator=(const DnsStandin&) = delete;

  // False when the port could not be bound.
  bool ok() const { return fd_ >= 0; }

  // Answers `name` with these addresses (IPv4 texts as A, IPv6 as AAAA
  // records, in this order); a name with none of a family gets an empty
  // answer for that family.
  void add(const std::string& name, const std::vector<std::string>& addresses);
  // Never answers `name`.
  void hold(const std::string& name);
  // Waits until a query of `name` has arrived; false when none came within
  // `limit`. Any thread.
  bool wait_for_query(const std::string& name, std::chrono::milliseconds limit);

 private:
  void serve();
  std::string answer(const unsigned char* query, std::size_t size);

  int fd_ = -1;
  int stop_fd_ = -1;
  std::mutex lock_;  // guards the three tables
  std::condition_variable queried_changed_;
  std::map<std::string, std::vector<std::string>> names_;
  std::set<std::string> held_;
  std::set<std::string> queried_;
  std::thread server_;
};

}  // namespace vrl::testing
