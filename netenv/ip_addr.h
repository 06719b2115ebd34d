// The network libraries' value types for addresses: an IP address of either
// family and a physical address, both plain copyable values, and the two
// parsers of address text.
//
// ip::addr keeps the family numbers the libraries use everywhere (2 IPv4,
// 23 IPv6): they are stored, compared and passed on as such. Linux numbers
// IPv6 10 (AF_INET6); only from_sockaddr and to_sockaddr_in6 translate, at
// the boundary to the socket interface.
//
// The text form and the parsers are the libraries' own, not inet_ntop's and
// inet_pton's: a single zero group is compressed ("1::2:3:4:5:6:7"), only
// IPv4-mapped addresses print a dotted tail, and the IPv4 parser takes a
// prefix length and short forms ("10/8"). The parsers read outside text
// (web answers): they never read past the given text and leave their output
// untouched when they fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ip {

struct addr {
  static constexpr std::uint16_t kNone = 0;
  static constexpr std::uint16_t kIPv4 = 2;
  static constexpr std::uint16_t kIPv6 = 23;

  std::uint16_t family = kNone;
  // Network byte order; an IPv4 address takes the first 4 bytes and the
  // rest is no part of its value.
  std::uint8_t address[16] = {};

  // Three-way: different families by the difference of their numbers; the
  // same family 2 or 23 by the address bytes as unsigned values (-1 or 1);
  // any other same family (two empty values among them) 0.
  int compare(const addr& other) const noexcept;

  // From a socket address of `length` bytes (AF_INET or AF_INET6); port,
  // flow information and scope are dropped. Family 0 for any other family,
  // a null address or a length too short for its family.
  static addr from_sockaddr(const sockaddr* address, std::size_t length) noexcept;

  // The value of an address text: the IPv4 parser's when it accepts the
  // text, else the IPv6 parser's, else family 0. The prefix is not kept.
  static addr from_string(std::string_view text) noexcept;

  // Dotted decimal for family 2, the IPv6 text form for family 23, the
  // empty text for anything else.
  std::string to_string() const;

  // A sockaddr_in6 a Linux socket accepts: an IPv6 address as it is, an
  // IPv4 address as ::ffff:a.b.c.d, port, flow information and scope 0. For
  // any other family only sin6_family is set (to 0) and the rest of `out`
  // is left as it was.
  void to_sockaddr_in6(sockaddr_in6& out) const noexcept;

  // The netmask of a prefix: for family 23 an IPv6 value of `prefix` (up to
  // 128) leading one bits, for any other family an IPv4 value of `prefix`
  // (up to 32) leading one bits. Longer prefixes count as the full width.
  static addr netmask_for_prefix(std::uint8_t prefix, std::uint16_t family) noexcept;
  // The address with every bit outside the prefix set, in its family.
  static addr broadcast_for_prefix(const addr& address, std::uint8_t prefix) noexcept;

  friend bool operator==(const addr& a, const addr& b) noexcept { return a.compare(b) == 0; }
  friend bool operator<(const addr& a, const addr& b) noexcept { return a.compare(b) < 0; }
};

// IPv4 text with an optional prefix length ("1.2.3.4", "10.1/16"): the
// prefix (32 without one) or -1. `out` (4 bytes) is written only on success.
int parse_ipv4_net(std::string_view text, std::uint8_t* out) noexcept;

// IPv6 text with "::", an optional dotted IPv4 tail and an optional prefix
// length: the prefix (128 without one) or -1. Reading stops at the first
// character outside the grammar ("fe80::1%12" is fe80::1). `out` (16 bytes)
// is written only on success.
int parse_ipv6_net(std::string_view text, std::uint8_t* out) noexcept;

// A physical address of up to 32 bytes; length 0 when unknown or absent.
struct macaddr_lite {
  static constexpr std::size_t kCapacity = 32;

  std::uint8_t address[kCapacity] = {};
  std::uint8_t length = 0;

  macaddr_lite() noexcept = default;
  // Takes at most 32 bytes: a longer length from outside data is clamped.
  macaddr_lite(const void* bytes, std::size_t count) noexcept;

  // The length, never above 32 even when the field was set by hand.
  std::size_t size() const noexcept { return length < kCapacity ? length : kCapacity; }

  // Equal lengths and equal bytes within the length.
  friend bool operator==(const macaddr_lite& a, const macaddr_lite& b) noexcept;
};

}  // namespace ip
