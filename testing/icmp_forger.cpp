/*
 * Builds forged ICMP echo replies and error reports as whole IP packets, and runs a thread that
 * joins a named network namespace, reads echo requests from raw sockets and sends back whatever
 * packets the test's callback returns. Both builders go through ip_packet, which fills the ICMP
 * checksum (over the IPv6 pseudo-header too) and puts an IPv4 or IPv6 header in front. The
 * constructor blocks on a promise until the thread has opened its sockets or failed, so ok() is
 * settled when it returns. The destructor writes the eventfd that the thread's poll loop watches,
 * then joins.
 */
#include "testing/icmp_forger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal/icmp_reply.h"

namespace vrl::testing {
namespace {

// Standard ICMP type numbers: echo request and reply are 8 and 0 for IPv4, and 128 and 129 for
// ICMPv6.
constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
// An IPv4 header without options, the fixed IPv6 header, and the echo header (type, code,
// checksum, identifier, sequence).
constexpr std::size_t kIPv4Header = 20, kIPv6Header = 40, kIcmpHeader = 8;

// Any family other than AF_INET is taken as IPv6, with 16 bytes.
std::size_t address_size(sa_family_t family) { return family == AF_INET ? 4 : 16; }

std::array<std::uint8_t, 16> parse(sa_family_t family, const std::string& text,
                                   const std::array<std::uint8_t, 16>& otherwise) {
  // An empty text picks the fallback, and so does a text that inet_pton rejects for this family
  // (an IPv6 text with AF_INET, say).
  if (text.empty()) return otherwise;
  std::array<std::uint8_t, 16> out{};
  // inet_pton returns 1 only on success; for AF_INET it writes 4 bytes and the other 12 stay zero.
  if (::inet_pton(family, text.c_str(), out.data()) != 1) return otherwise;
  return out;
}

// Big-endian at offset `at`: 0x1234 becomes 0x12 then 0x34; the caller keeps at + 1 inside the
// packet.
void put16(IpPacket& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// An IP packet from `source` to `destination` around the ICMP message
// `icmp`, whose checksum field (bytes 2 and 3) is filled here.
IpPacket ip_packet(sa_family_t family, const std::array<std::uint8_t, 16>& source,
                   const std::array<std::uint8_t, 16>& destination, std::vector<std::uint8_t> icmp,
                   bool bad_checksum) {
  const std::size_t n = address_size(family);
  std::vector<std::uint8_t> summed;
  if (family == AF_INET6) {
    // The ICMPv6 checksum covers a pseudo-header.
    summed.assign(source.begin(), source.end());
    summed.insert(summed.end(), destination.begin(), destination.end());
    // After the two addresses come the 32-bit ICMP length, three zero bytes and the next-header
    // value, in network order.
    const auto length = static_cast<std::uint32_t>(icmp.size());
    summed.insert(summed.end(),
                  {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0,
                   0, IPPROTO_ICMPV6});
  }
  // Bytes 2 and 3 of `icmp` are still zero here (every builder in this file zero-fills them), so
  // the sum is taken over a zero checksum field, as ICMP requires.
  summed.insert(summed.end(), icmp.begin(), icmp.end());
  std::uint16_t checksum = platform::internal::icmp_checksum(summed.data(), summed.size());
  // XOR with a non-zero mask always changes the value, so the receiver's check can never pass.
  if (bad_checksum) checksum ^= 0x5a5a;
  icmp[2] = static_cast<std::uint8_t>(checksum >> 8);
  icmp[3] = static_cast<std::uint8_t>(checksum);

  // Zero-filled, so every field not set below (identification, flags, header checksum, traffic
  // class, flow label) is zero.
  IpPacket packet(family == AF_INET ? kIPv4Header : kIPv6Header);
  if (family == AF_INET) {
    // The kernel fills in the header checksum and the total length.
    packet[0] = 0x45;
    // The total length counts header plus ICMP: a 56-byte echo payload gives 20 + 8 + 56 = 84.
    put16(packet, 2, static_cast<std::uint16_t>(kIPv4Header + icmp.size()));
    // TTL 64 and protocol ICMP; the addresses sit at offsets 12 and 16.
    packet[8] = 64;
    packet[9] = IPPROTO_ICMP;
    std::memcpy(packet.data() + 12, source.data(), n);
    std::memcpy(packet.data() + 16, destination.data(), n);
  } else {
    // Version 6 in the top nibble; the payload length excludes the 40-byte header.
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint16_t>(icmp.size()));
    packet[6] = IPPROTO_ICMPV6;
    // Hop limit 64; the source and destination addresses sit at offsets 8 and 24.
    packet[7] = 64;
    std::memcpy(packet.data() + 8, source.data(), n);
    std::memcpy(packet.data() + 24, destination.data(), n);
  }
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

// The echo request `seen` as it left its sender, ICMP message only.
std::vector<std::uint8_t> echo_message(const SeenEcho& seen, std::uint8_t type) {
  // Zero-filled, so code and checksum start at zero for ip_packet to fill.
  std::vector<std::uint8_t> icmp(kIcmpHeader + seen.payload.size());
  icmp[0] = type;
  // Identifier and sequence go big-endian into bytes 4 to 7, the same places run_listening reads
  // them from.
  icmp[4] = static_cast<std::uint8_t>(seen.identifier >> 8);
  icmp[5] = static_cast<std::uint8_t>(seen.identifier);
  icmp[6] = static_cast<std::uint8_t>(seen.sequence >> 8);
  icmp[7] = static_cast<std::uint8_t>(seen.sequence);
  std::memcpy(icmp.data() + kIcmpHeader, seen.payload.data(), seen.payload.size());
  return icmp;
}

}  // namespace

IpPacket forged_echo_reply(const SeenEcho& seen, const std::string& from, bool bad_checksum) {
  // The reply swaps the request's addresses: it comes from the request's destination (or `from`)
  // and goes to its sender.
  const auto source = parse(seen.family, from, seen.destination);
  return ip_packet(seen.family, source, seen.source,
                   echo_message(seen, seen.family == AF_INET ? kEchoReply4 : kEchoReply6),
                   bad_checksum);
}

IpPacket forged_error_report(const SeenEcho& seen, std::uint8_t type, std::uint8_t code,
                             const std::string& from, const std::string& quoted_destination) {
  const auto source = parse(seen.family, from, seen.destination);
  const auto quoted_to = parse(seen.family, quoted_destination, seen.destination);
  const std::vector<std::uint8_t> request =
      echo_message(seen, seen.family == AF_INET ? kEchoRequest4 : kEchoRequest6);
  // The request as the report quotes it: its IP header, then its ICMP
  // message (the sender's checksum does not matter to the receiver).
  IpPacket quoted = ip_packet(seen.family, seen.source, quoted_to, request, false);
  if (seen.family == AF_INET) {
    // A quoted IPv4 header carries its checksum, as the router saw it.
    put16(quoted, 10, platform::internal::icmp_checksum(quoted.data(), kIPv4Header));
  }
  // Type and code, then zero checksum and four zero bytes before the quoted packet.
  std::vector<std::uint8_t> icmp(kIcmpHeader);
  icmp[0] = type;
  icmp[1] = code;
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  return ip_packet(seen.family, source, seen.source, std::move(icmp), false);
}

IcmpForger::IcmpForger(const std::string& ns, Answer answer) : answer_(std::move(answer)) {
  // Made first: without it no thread starts, why_ says so and the destructor has nothing to join.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    why_ = "no eventfd";
    return;
  }
  std::promise<std::string> listening;
  std::future<std::string> result = listening.get_future();
  // `listening` is captured by reference; this stays valid because the constructor waits in
  // result.get() until the thread has moved it out and set it.
  thread_ = std::thread([this, ns, &listening] {
    // setns moves this thread alone; it tells the constructor once it
    // listens (or why not) and does not touch `listening` after.
    std::promise<std::string> told = std::move(listening);
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns changes the namespace of the calling thread only, so the test's own thread stays where
    // it was.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      told.set_value("cannot join network namespace " + ns);
      return;
    }
    ::close(fd);
    run_listening(told);
  });
  // An empty string means the sockets listen.
  why_ = result.get();
  // On failure the thread returns right after set_value, so this join is short, and the destructor
  // later finds nothing joinable.
  if (!why_.empty() && thread_.joinable()) thread_.join();
}

void IcmpForger::run_listening(std::promise<std::string>& told) {
  const int recv4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int recv6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  // IPPROTO_RAW: the packets go out as built, addresses and checksums too.
  const int send4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  const int send6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  // Closes only the descriptors that opened, so it serves both the failure path and the normal
  // exit.
  const auto close_all = [&] {
    for (const int fd : {recv4, recv6, send4, send6}) {
      if (fd >= 0) ::close(fd);
    }
  };
  const int on = 1;
  icmp6_filter filter;
  // Blocks every ICMPv6 type but echo request, so replies and neighbour discovery never reach the
  // loop.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &filter);
  if (recv4 < 0 || recv6 < 0 || send4 < 0 || send6 < 0 ||
      ::setsockopt(recv6, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0 ||
      ::setsockopt(recv6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
    close_all();
    told.set_value(std::string("cannot open raw sockets: ") + std::strerror(errno));
    return;
  }
  // Unblocks the constructor; `told` is not touched after this.
  told.set_value("");

  // 64 KiB holds any IP packet short of an IPv6 jumbogram.
  std::vector<std::uint8_t> buffer(65536);
  // Sends every packet the callback builds to the request's sender, ignoring send errors; seen_
  // rises only after all of them went out, so a test that waits for seen() can count on the
  // answers being sent.
  const auto answer = [&](const SeenEcho& seen) {
    for (const IpPacket& packet : answer_(seen)) {
      sockaddr_storage to{};
      socklen_t length = 0;
      if (seen.family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(to);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, seen.source.data(), 4);
        length = sizeof v4;
      } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, seen.source.data(), 16);
        length = sizeof v6;
      }
      (void)::sendto(seen.family == AF_INET ? send4 : send6, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), length);
    }
    ++seen_;
  };
  for (;;) {
    // Rebuilt on each pass because poll overwrites revents.
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {recv4, POLLIN, 0}, {recv6, POLLIN, 0}};
    // A timeout of -1 waits indefinitely; EINTR retries, and any other error ends the loop.
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the eventfd stops the loop, checked before the sockets so that a stop request
    // wins over pending requests.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      // A raw IPv4 socket reads the IP header too.
      const ssize_t got = ::recv(recv4, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // The header length is the low nibble times 4: 0x45 gives 20, and IP options give more.
      const std::size_t header = got > 0 ? (buffer[0] & 0x0f) * 4u : 0;
      // The length checks keep the reads of the addresses and of the ICMP header inside the bytes
      // received.
      if (got > 0 && header >= kIPv4Header &&
          static_cast<std::size_t>(got) >= header + kIcmpHeader &&
          buffer[header] == kEchoRequest4) {
        SeenEcho seen;
        seen.family = AF_INET;
        std::memcpy(seen.source.data(), buffer.data() + 12, 4);
        std::memcpy(seen.destination.data(), buffer.data() + 16, 4);
        const std::uint8_t* icmp = buffer.data() + header;
        seen.identifier = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
        seen.sequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
        seen.payload.assign(reinterpret_cast<const char*>(icmp + kIcmpHeader),
                            static_cast<std::size_t>(got) - header - kIcmpHeader);
        answer(seen);
      }
    }
    if (fds[2].revents & POLLIN) {
      sockaddr_in6 from{};
      // Aligned for the CMSG macros, which read cmsghdr fields in place.
      alignas(cmsghdr) std::uint8_t control[256];
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(recv6, &message, MSG_DONTWAIT);
      // A failed read (got is -1) or a message too short for the echo header is skipped like any
      // other non-request.
      if (got < static_cast<ssize_t>(kIcmpHeader) || buffer[0] != kEchoRequest6) continue;
      SeenEcho seen;
      seen.family = AF_INET6;
      std::memcpy(seen.source.data(), &from.sin6_addr, 16);
      bool addressed = false;
      // If several IPV6_PKTINFO entries arrive, the last one sets the destination.
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO) continue;
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::memcpy(seen.destination.data(), &info.ipi6_addr, 16);
        addressed = true;
      }
      // Without the destination there is no address for a default reply's source, so the request
      // is dropped.
      if (!addressed) continue;
      seen.identifier = static_cast<std::uint16_t>(buffer[4] << 8 | buffer[5]);
      seen.sequence = static_cast<std::uint16_t>(buffer[6] << 8 | buffer[7]);
      seen.payload.assign(reinterpret_cast<const char*>(buffer.data() + kIcmpHeader),
                          static_cast<std::size_t>(got) - kIcmpHeader);
      answer(seen);
    }
  }
  // stop_fd_ belongs to the object and is closed by the destructor.
  close_all();
}

IcmpForger::~IcmpForger() {
  // Not joinable when the thread never started or the constructor already joined it after a
  // failure.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace vrl::testing
