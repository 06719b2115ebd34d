// The reading half of the ICMP echo socket (platform/icmp_echo.h): what a
// datagram or an error-queue entry says about one echo request. Pure
// functions over the bytes the socket read, so that tests and the fuzz
// target can feed them anything.
//
// Inputs are untrusted: every length is checked against the bytes given,
// nothing is read beyond them, and anything malformed is "not an answer".
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/icmp_echo.h"

namespace vrl::platform::internal {

// The request as it left the socket, which an answer must quote or echo.
struct sent_echo {
  sa_family_t family = AF_INET;  // of the socket
  bool raw = false;              // a raw socket, else a ping socket
  std::uint16_t identifier = 0;  // as it left: a ping socket's is its port
  std::uint16_t sequence = 0;
  icmp_address destination;
  std::string_view payload;
};

// The address of a socket address of `size` bytes (as recvfrom or recvmsg
// gave it); AF_UNSPEC when it is not a whole one of AF_INET or AF_INET6.
icmp_address address_of(const sockaddr_storage& name, socklen_t size) noexcept;

// The ICMP checksum (RFC 1071) of `size` bytes: 0 over a message whose
// checksum field is right.
std::uint16_t icmp_checksum(const std::uint8_t* data, std::size_t size) noexcept;

// One datagram read from the socket, from `from` (a raw IPv4 socket's
// starts with the IP header). True when it answers `sent`, with `result`
// filled but for the round trip: the echo reply to that very request
// (identifier, sequence and data) from any sender (the caller judges the
// sender), or, on a raw socket, an ICMP error report quoting it. A raw IPv4
// socket's datagram must carry a correct ICMP checksum: the kernel checks
// it only for ping sockets (and for ICMPv6 on every socket).
bool read_datagram(const sent_echo& sent, const std::uint8_t* data, std::size_t size,
                   const icmp_address& from, icmp_echo_result& result);

// One entry of a ping socket's error queue: `quoted` the bytes read (the
// quoted ICMP header and data of the request), `name` and `name_size` the
// message's address (the kernel puts there the destination the reported
// datagram was sent to), `control` and `control_size` its control messages
// as recvmsg left them. True when the entry is about `sent`: it quotes its
// echo request, identifier and sequence, to its destination.
bool read_error_entry(const sent_echo& sent, const std::uint8_t* quoted, std::size_t quoted_size,
                      const sockaddr_storage& name, socklen_t name_size,
                      const std::uint8_t* control, std::size_t control_size,
                      icmp_echo_result& result);

}  // namespace vrl::platform::internal
