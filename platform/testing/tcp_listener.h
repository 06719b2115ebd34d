// A TCP socket listening as one of a local account's would, and the
// addresses to reach it, for the tests of which listener the kernel hands a
// connection to (header only: nothing here is built into the program). Its
// owner is the account's: the kernel takes the file-system uid of the
// thread that makes a socket as its owner, for the socket diagnostics and
// for whether SO_REUSEPORT sockets may share an address, so the thread
// takes that uid while it makes it. Needs root to listen as another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/tcp_sockets.h"
#include "platform/unique_fd.h"

namespace vrl::testing {

struct tcp_listener_spec {
  sa_family_t family = AF_INET;
  const char* address = "";  // as inet_pton reads it for the family
  uid_t owner = 0;
  bool v6_only = false;     // IPV6_V6ONLY, for AF_INET6
  std::string link;         // SO_BINDTODEVICE; empty: none
  bool reuse_port = false;  // SO_REUSEPORT
  // Once it listens, held to this link instead (empty: to none), which the
  // kernel lets root alone change without asking whether the address is
  // taken there.
  std::optional<std::string> link_once_listening;
};

// `text` (an IPv4 or IPv6 address, as written) and `port`, as a socket
// address to connect to and as the kernel's tables show that end.
struct tcp_target {
  sockaddr_storage address{};
  socklen_t length = 0;
  platform::tcp_end end;
};
// None where `text` is no address.
inline std::optional<tcp_target> tcp_target_of(const std::string& text, std::uint16_t port) {
  tcp_target t;
  t.end.port = port;
  auto& v4 = reinterpret_cast<sockaddr_in&>(t.address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(t.address);
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    t.length = sizeof v4;
    t.end.address[10] = t.end.address[11] = 0xff;
    std::memcpy(t.end.address.data() + 12, &v4.sin_addr, 4);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    t.length = sizeof v6;
    std::memcpy(t.end.address.data(), &v6.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return t;
}

// A socket of `spec` listening on `port`; none where the kernel refuses it
// (errno says why).
inline platform::unique_fd listen_tcp_as(const tcp_listener_spec& spec, std::uint16_t port) {
  const uid_t before = static_cast<uid_t>(::setfsuid(spec.owner));
  platform::unique_fd fd(::socket(spec.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(before);
  if (!fd) return {};
  const int on = 1;
  const int v6Only = spec.v6_only ? 1 : 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (spec.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (::inet_pton(AF_INET, spec.address, &v4.sin_addr) != 1) return {};
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, spec.address, &v6.sin6_addr) != 1 ||
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
      return {};
    length = sizeof v6;
  }
  if ((spec.reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      (!spec.link.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, spec.link.c_str(),
                                          spec.link.size()) != 0) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), 4) != 0)
    return {};
  if (spec.link_once_listening &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, spec.link_once_listening->c_str(),
                   spec.link_once_listening->size()) != 0)
    return {};
  return fd;
}

}  // namespace vrl::testing
