#include "testing/peer_check_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vrl::testing {
namespace {

// A listener in the network namespace of process `pid`, made on a thread
// that joins that namespace (only the calling thread moves); -1 on failure.
int listen_in(int pid, const std::string& address, std::uint16_t port) {
  int listener = -1;
  std::thread([&] {
    const int ns =
        ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (!joined) return;
    sockaddr_storage where{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      return;
    }
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return;
    }
    listener = fd;
  }).join();
  return listener;
}

constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
    "Network Connectivity Check";

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

}  // namespace

PeerCheckServer::PeerCheckServer(int namespace_pid, const std::string& address, std::uint16_t port,
                                 std::set<std::string> held)
    : held_(std::move(held)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  const int listener = listen_in(namespace_pid, address, port);
  if (listener < 0) return;
  ok_ = true;
  thread_ = std::thread([this, listener] { serve(listener); });
}

PeerCheckServer::~PeerCheckServer() {
  if (wake_[1] >= 0) ::close(wake_[1]);
  if (thread_.joinable()) thread_.join();
  if (wake_[0] >= 0) ::close(wake_[0]);
  for (const auto& held : held_connections_) ::close(held.first);
}

int PeerCheckServer::requests_from(const std::string& peer) const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(peers_.begin(), peers_.end(), peer));
}

bool PeerCheckServer::wait_for_request_from(const std::string& peer,
                                            std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(
      lock, bound, [&] { return std::find(peers_.begin(), peers_.end(), peer) != peers_.end(); });
}

void PeerCheckServer::release(const std::string& peer) {
  std::vector<int> answered;
  {
    const std::lock_guard lock(mutex_);
    held_.erase(peer);
    std::erase_if(held_connections_, [&](const std::pair<int, std::string>& held) {
      if (held.second != peer) return false;
      answered.push_back(held.first);
      return true;
    });
  }
  for (const int fd : answered) {
    ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    ::close(fd);
  }
}

void PeerCheckServer::serve(int listener) {
  struct connection {
    int fd;
    std::string peer, head;
  };
  std::vector<connection> reading;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (const connection& c : reading) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // the object goes
    for (std::size_t i = reading.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      connection& c = reading[i];
      char buffer[2048];
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got > 0) c.head.append(buffer, static_cast<std::size_t>(got));
      const bool complete = c.head.find("\r\n\r\n") != std::string::npos;
      if (got > 0 && !complete) continue;
      if (complete) {
        bool hold = false;
        {
          const std::lock_guard lock(mutex_);
          hold = held_.count(c.peer) != 0;
          peers_.push_back(c.peer);
          if (hold) held_connections_.emplace_back(c.fd, c.peer);
          arrived_.notify_all();
        }
        if (!hold) {
          ::send(c.fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
          ::close(c.fd);
        }
      } else {
        ::close(c.fd);
      }
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents != 0) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd >= 0) reading.push_back({fd, peer_text(peer), {}});
    }
  }
  for (const connection& c : reading) ::close(c.fd);
  ::close(listener);
}

}  // namespace vrl::testing
