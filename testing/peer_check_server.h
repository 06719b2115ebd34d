// A plain HTTP server in another network namespace (a PeerNamespace, by its
// holder's pid), for connectivity checks that must reach it over a link
// rather than over the caller's own loopback. It keeps the peer address of
// every request it reads, answers each with the check's expected body at
// once, except the requests of the peers it is told to hold: those it reads
// and answers only once released (release), or never. Any thread may ask it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vrl::testing {

class PeerCheckServer {
 public:
  // Listens on `address` (IPv4 or IPv6 text, an address of that namespace)
  // and `port` in the namespace of process `namespace_pid`; requests from
  // `held` peers are never answered. ok() false when it cannot.
  PeerCheckServer(int namespace_pid, const std::string& address, std::uint16_t port,
                  std::set<std::string> held = {});
  ~PeerCheckServer();
  PeerCheckServer(const PeerCheckServer&) = delete;
  PeerCheckServer& operator=(const PeerCheckServer&) = delete;

  bool ok() const { return ok_; }
  // Requests read so far from `peer` (an address text), answered or held.
  int requests_from(const std::string& peer) const;
  // Waits up to `bound` for a request from `peer`, without polling.
  bool wait_for_request_from(const std::string& peer, std::chrono::milliseconds bound) const;
  // Answers the requests of `peer` held so far, and from now on its
  // requests at once.
  void release(const std::string& peer);

 private:
  void serve(int listener);

  std::set<std::string> held_;  // guarded by mutex_
  bool ok_ = false;
  int wake_[2] = {-1, -1};  // closing the write end ends the server
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> peers_;
  std::vector<std::pair<int, std::string>> held_connections_;  // with their peers
  std::thread thread_;
};

}  // namespace vrl::testing
