#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/address_link.h"
#include "platform/icmp_echo.h"
#include "platform/internal/icmp_reply.h"
#include "platform/last_error.h"

namespace vrl::platform {
namespace {

constexpr std::uint8_t kEchoRequest4 = 8;
constexpr std::uint8_t kEchoRequest6 = 128;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kReceiveBuffer = 65536;

// Identifiers of raw sockets: different for every socket of the process and
// unlikely to meet another process's.
std::uint16_t next_identifier() {
  static std::atomic<std::uint16_t> counter{static_cast<std::uint16_t>(std::random_device{}())};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

socklen_t to_sockaddr(const icmp_address& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
  return sizeof v6;
}

}  // namespace

struct icmp_echo_socket::sent_echo : internal::sent_echo {};

std::unique_ptr<icmp_echo_socket> icmp_echo_socket::open(sa_family_t family, win::DWORD& error) {
  if (family != AF_INET && family != AF_INET6) {
    error = win::ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const int protocol = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  bool raw = false;
  if (fd < 0) {
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (fd < 0) {
    // EACCES for a ping socket outside the group range, EPERM for raw: to
    // the caller both mean "not allowed".
    error =
        errno == EPERM || errno == EACCES ? win::ERROR_ACCESS_DENIED : win::error_from_errno(errno);
    return nullptr;
  }
  const int on = 1;
  if (!raw) {
    // ICMP errors about our requests arrive on the error queue.
    if (family == AF_INET) {
      ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    } else {
      ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
    }
  } else if (family == AF_INET6) {
    // Only replies and error reports wake a raw socket.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    for (std::uint8_t type = ICMP6_DST_UNREACH; type <= ICMP6_PARAM_PROB; ++type)
      ICMP6_FILTER_SETPASS(type, &filter);
    ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
  error = 0;
  return std::unique_ptr<icmp_echo_socket>(
      new icmp_echo_socket(fd, family, raw, raw ? next_identifier() : 0));
}

icmp_echo_socket::icmp_echo_socket(int fd, sa_family_t family, bool raw,
                                   std::uint16_t identifier) noexcept
    : fd_(fd), family_(family), raw_(raw), identifier_(identifier) {}

icmp_echo_socket::~icmp_echo_socket() = default;

icmp_echo_result icmp_echo_socket::echo(const icmp_echo_request& request) {
  icmp_echo_result result;
  const auto fail = [&](win::DWORD code) {
    result.kind = icmp_echo_result::outcome::send_failed;
    result.ip_status = win::IP_GENERAL_FAILURE;
    result.error = code;
    return result;
  };
  if (request.destination.family != family_ ||
      (request.source.family != AF_UNSPEC && request.source.family != family_)) {
    return fail(win::ERROR_INVALID_PARAMETER);
  }
  if (request.link != 0 && request.link != link_) {
    if (link_ != 0) return fail(win::ERROR_INVALID_PARAMETER);
    // Held to the link, the request cannot take the best route out of another.
    if (hold_to_link(fd_.get(), request.link) != 0) return fail(win::error_from_errno(errno));
    link_ = request.link;
  }
  if (request.source.family != AF_UNSPEC && request.source != bound_) {
    // A socket has one source for its life.
    if (bound_.family != AF_UNSPEC) return fail(win::ERROR_INVALID_PARAMETER);
    sockaddr_storage source;
    const socklen_t length = to_sockaddr(request.source, source);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&source), length) != 0)
      return fail(win::error_from_errno(errno));
    bound_ = request.source;
  }
  if (request.ttl != ttl_) {
    const int ttl = request.ttl > 0 ? request.ttl : -1;  // -1: back to the system's
    const int level = family_ == AF_INET ? SOL_IP : SOL_IPV6;
    const int name = family_ == AF_INET ? IP_TTL : IPV6_UNICAST_HOPS;
    if (::setsockopt(fd_.get(), level, name, &ttl, sizeof ttl) != 0)
      return fail(win::error_from_errno(errno));
    ttl_ = request.ttl;
  }

  std::vector<std::uint8_t> packet(kIcmpHeader + request.payload.size());
  packet[0] = family_ == AF_INET ? kEchoRequest4 : kEchoRequest6;
  const std::uint16_t sequence = ++sequence_;
  packet[4] = static_cast<std::uint8_t>(identifier_ >> 8);
  packet[5] = static_cast<std::uint8_t>(identifier_);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence);
  std::memcpy(packet.data() + kIcmpHeader, request.payload.data(), request.payload.size());
  if (raw_ && family_ == AF_INET) {
    // The kernel sums ICMPv6 and ping sockets' packets; raw IPv4 is ours.
    const std::uint16_t sum = internal::icmp_checksum(packet.data(), packet.size());
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
  }

  // A late answer to an earlier request must not be read as this one's.
  std::uint8_t drain[1];
  while (::recv(fd_.get(), drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }
  while (!raw_ && ::recv(fd_.get(), drain, sizeof drain, MSG_DONTWAIT | MSG_ERRQUEUE) >= 0) {
  }

  sockaddr_storage destination;
  const socklen_t length = to_sockaddr(request.destination, destination);
  const auto started = std::chrono::steady_clock::now();
  if (::sendto(fd_.get(), packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&destination), length) < 0) {
    return fail(win::error_from_errno(errno));
  }
  std::uint16_t identifier = identifier_;
  if (!raw_) {
    // A ping socket's identifier is its local port, chosen at the first send.
    sockaddr_storage local;
    socklen_t local_length = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
      identifier = ntohs(local.ss_family == AF_INET
                             ? reinterpret_cast<const sockaddr_in&>(local).sin_port
                             : reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
  }
  sent_echo sent;
  sent.family = family_;
  sent.raw = raw_;
  sent.identifier = identifier;
  sent.sequence = sequence;
  sent.destination = request.destination;
  sent.payload = request.payload;

  const auto deadline = started + request.timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return result;  // timed out
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail(win::error_from_errno(errno));
    if (ready <= 0) continue;
    const bool answered =
        (p.revents & POLLERR) != 0 ? read_error_queue(sent, result) : read_one(sent, result);
    if (answered) {
      result.round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      return result;
    }
  }
}

// Reads one datagram; true when it answers `sent` (filled into `result`).
bool icmp_echo_socket::read_one(const sent_echo& sent, icmp_echo_result& result) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (got <= 0) return false;
  return internal::read_datagram(sent, buffer.data(), static_cast<std::size_t>(got),
                                 internal::address_of(peer, peer_length), result);
}

// A ping socket's error queue: ICMP errors about what it sent, and local
// ones. True when the entry is about `sent`.
bool icmp_echo_socket::read_error_queue(const sent_echo& sent, icmp_echo_result& result) {
  std::uint8_t quoted[kIcmpHeader + 64];
  alignas(cmsghdr) std::uint8_t control[512];
  sockaddr_storage name{};
  iovec io{quoted, sizeof quoted};
  msghdr message{};
  message.msg_name = &name;
  message.msg_namelen = sizeof name;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (got < 0) return false;
  return internal::read_error_entry(sent, quoted, static_cast<std::size_t>(got), name,
                                    message.msg_namelen, control, message.msg_controllen, result);
}

}  // namespace vrl::platform
