/*
 * Implements the address value, its text form and the two address-text parsers. Both parsers walk
 * the text with one index, collect bytes in a local buffer and copy it to the caller's output only
 * at the very end, so any early return of -1 leaves the output as it was. from_string feeds both
 * parsers straight into a zeroed value, compare and the sockaddr functions act on the library's
 * family numbers, and the text writers are the exact inverse of the IPv6 parser for every byte
 * pattern.
 */
#include "netenv/ip_addr.h"

#include <algorithm>
#include <cstring>

namespace ip {
namespace {

// Newline is not a blank here, so text that starts with "\n" fails to parse.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 lets the IPv6 loop tell a hex digit from a separator with one call.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t skip_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// A run of decimal digits from `i`; the value saturates above `limit` so
// that long runs cannot overflow. Moves `i` past the run.
unsigned read_decimal(std::string_view text, std::size_t& i, unsigned limit) {
  // Example with limit 255 and "300": 3, 30, 300 becomes 256 and stays there however many digits
  // follow; callers reject any value above the limit.
  unsigned value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > limit) value = limit + 1;
  }
  return value;
}

// The prefix after "/" in IPv6 text: the whole rest, decimal digits only, no
// leading zero unless it is "0", at most 128. -1 when it is not that.
int ipv6_prefix(std::string_view rest) {
  // A -1 here does not fail the address: parse_ipv6_net then uses 128, so "::1/064" reads as ::1
  // with prefix 128.
  if (rest.empty() || (rest.size() > 1 && rest[0] == '0')) return -1;
  std::size_t i = 0;
  const unsigned value = read_decimal(rest, i, 128);
  // Any trailing character ("64 ") or a value such as 129 gives -1.
  if (i != rest.size() || value > 128) return -1;
  return static_cast<int>(value);
}

// A dotted IPv4 tail of IPv6 text, from the start of its first octet. Up
// to four octets; missing ones stay 0. `prefix` is set when a "/" ends the
// tail and a valid prefix follows it.
bool ipv6_tail(std::string_view text, std::uint8_t (&bytes)[4], int& prefix) {
  // Local octets, so that `bytes` is written only when the tail is accepted.
  std::uint8_t octets[4] = {};
  std::size_t stored = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.') {
      // A fourth dot fails the tail, so "::1.2.3.4.5" falls back to ::1.
      if (stored == 3) return false;  // a fifth octet would follow
      // An empty octet counts as 0.
      octets[stored++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (c == '/') {
      // The tail's prefix reaches the caller through `prefix`; the octet before "/" is still
      // checked below.
      prefix = ipv6_prefix(text.substr(i + 1));
      break;
    } else {
      return false;
    }
  }
  // A trailing dot ("1.2.3.") fails the whole tail.
  if (digits == 0) return false;  // empty last octet
  // Short tails keep zero octets: "1.2" gives 1,2,0,0, which prints as ::102:0 after "::".
  octets[stored++] = static_cast<std::uint8_t>(value);
  std::memcpy(bytes, octets, sizeof(bytes));
  return true;
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

std::string ipv4_text(const std::uint8_t* bytes) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

// Groups are built big-endian from byte pairs, the order the address is stored in.
std::string ipv6_text(const std::uint8_t* bytes) {
  std::uint16_t groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] = static_cast<std::uint16_t>(bytes[2 * g] << 8 | bytes[2 * g + 1]);

  // The longest run of zero groups, the first among equals; a single zero
  // group counts.
  int run_start = -1;
  int run_length = 0;
  // The strict ">" below keeps the first run among equals: 0:0:1:0:0:1:0:0 has three runs of two,
  // so the first one is dropped and the text is "::1:0:0:1:0:0".
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > run_length) {
      run_start = g;
      run_length = end - g;
    }
    g = end;
  }
  // Mapped means ten zero bytes then 0xFF 0xFF; only these print a dotted tail, ::c000:201 does
  // not.
  const bool mapped = all_zero(bytes, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int g = 0; g < 8; ++g) {
    // The run prints as one ":" at its start; the next group's own ":" makes it "::". A run
    // through group 7 needs the extra ":" here, so "1:2:3:4:5:6:7::" and "::" come out right.
    if (run_length > 0 && g >= run_start && g < run_start + run_length) {
      if (g == run_start) text += ':';
      if (g == 7) {
        text += ':';
        break;
      }
      continue;
    }
    // For a mapped address the run is groups 0 to 4, so the text is "::ffff" by now and the last
    // two groups print as dotted IPv4.
    if (mapped && g == 6) {
      text += ':';
      text += ipv4_text(bytes + 12);
      break;
    }
    if (!text.empty()) text += ':';
    bool leading = true;
    // Leading zero digits are dropped but the last digit always prints: 0x0a00 is "a00", 0 is "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = groups[g] >> shift & 0xF;
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      text += kHex[digit];
    }
  }
  return text;
}

}  // namespace

int addr::compare(const addr& other) const noexcept {
  // Different families order by their numbers, so IPv4 (2) comes before IPv6 (23) and an empty
  // value before both.
  if (family != other.family) return static_cast<int>(family) - static_cast<int>(other.family);
  std::size_t count = 0;
  // Count stays 0 for any other family, so two values of such a family are equal whatever their
  // bytes; an IPv4 value ignores bytes 4 to 15.
  if (family == kIPv4) count = 4;
  if (family == kIPv6) count = 16;
  for (std::size_t i = 0; i < count; ++i) {
    if (address[i] != other.address[i]) return address[i] < other.address[i] ? -1 : 1;
  }
  return 0;
}

addr addr::from_sockaddr(const sockaddr* address, std::size_t length) noexcept {
  addr value;
  // The length must at least cover the family field before it is read.
  if (address == nullptr || length < sizeof(sa_family_t)) return value;
  sa_family_t family = 0;
  // Only the family field is read at first, which the check above covers.
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof(family));
  // Each family also needs its full structure: a sockaddr_in6 passed with an IPv4 length gives
  // family 0.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    value.family = kIPv4;
    std::memcpy(value.address, &in.sin_addr, 4);
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    value.family = kIPv6;
    std::memcpy(value.address, &in6.sin6_addr, 16);
  }
  return value;
}

addr addr::from_string(std::string_view text) noexcept {
  addr value;
  // Both parsers write only on success, so a failed IPv4 attempt leaves zeros for the IPv6 one;
  // the returned prefix is dropped.
  if (parse_ipv4_net(text, value.address) != -1) {
    value.family = kIPv4;
  } else if (parse_ipv6_net(text, value.address) != -1) {
    value.family = kIPv6;
  }
  return value;
}

std::string addr::to_string() const {
  if (family == kIPv4) return ipv4_text(address);
  if (family == kIPv6) return ipv6_text(address);
  return {};
}

addr addr::netmask_for_prefix(std::uint8_t prefix, std::uint16_t family) noexcept {
  addr out;
  // Any family other than IPv6, family 0 included, gets an IPv4 mask.
  out.family = family == kIPv6 ? kIPv6 : kIPv4;
  const unsigned width = out.family == kIPv6 ? 128 : 32;
  const unsigned bits = prefix < width ? prefix : width;
  for (unsigned i = 0; i < bits / 8; ++i) out.address[i] = 0xFF;
  // Example prefix 13: byte 0 is 0xFF and byte 1 is 0xFF shifted left 3, 0xF8, giving 255.248.0.0.
  if (bits % 8 != 0) out.address[bits / 8] = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return out;
}

// The family is copied from `address`, while the mask is IPv4 for any family but IPv6.
addr addr::broadcast_for_prefix(const addr& address, std::uint8_t prefix) noexcept {
  const addr mask = netmask_for_prefix(prefix, address.family);
  addr out = address;
  for (int i = 0; i < 16; ++i)
    out.address[i] = static_cast<std::uint8_t>(address.address[i] | ~mask.address[i]);
  // The IPv4 mask is zero past byte 3, so the loop set those bytes to 0xFF; they are cleared to
  // keep them zero.
  if (address.family != kIPv6) std::fill(out.address + 4, out.address + 16, std::uint8_t{0});
  return out;
}

void addr::to_sockaddr_in6(sockaddr_in6& out) const noexcept {
  if (family != kIPv4 && family != kIPv6) {
    out.sin6_family = 0;
    return;
  }
  out.sin6_family = AF_INET6;
  out.sin6_port = 0;
  out.sin6_flowinfo = 0;
  out.sin6_scope_id = 0;
  if (family == kIPv6) {
    std::memcpy(&out.sin6_addr, address, 16);
  } else {
    // IPv4 goes in as ::ffff:a.b.c.d so that an AF_INET6 socket can reach it.
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(mapped + 12, address, 4);
    std::memcpy(&out.sin6_addr, mapped, 16);
  }
}

int parse_ipv4_net(std::string_view text, std::uint8_t* out) noexcept {
  std::size_t i = skip_blanks(text);
  std::uint8_t octets[4] = {};
  std::size_t stored = 0;
  bool to_prefix = false;
  if (i < text.size() && is_digit(text[i])) {
    for (;;) {
      // Reaching a fifth octet ("1.2.3.4.5") fails.
      if (stored == 4) return -1;
      const unsigned value = read_decimal(text, i, 255);
      if (value > 255) return -1;
      octets[stored++] = static_cast<std::uint8_t>(value);
      if (i == text.size()) break;
      if (text[i] == '/') {
        to_prefix = true;
        break;
      }
      if (text[i] == '.') {
        ++i;
        if (i < text.size() && is_digit(text[i])) continue;
        to_prefix = i < text.size() && text[i] == '/';
        break;
      }
      if (stored != 4) return -1;
      break;
    }
  }

  // The prefix counts only when "/" is followed by a digit; otherwise the
  // "/" and the rest are ignored.
  if (to_prefix && stored > 0 && i + 1 < text.size() && is_digit(text[i + 1])) {
    ++i;
    const unsigned prefix = read_decimal(text, i, 32);
    if (i != text.size() || prefix > 32) return -1;
    if (prefix / 8 > stored) return -1;
    std::memcpy(out, octets, 4);
    return static_cast<int>(prefix);
  }
  // Without a prefix all four octets are required, so "1.2.3" fails.
  if (stored != 4) return -1;
  std::memcpy(out, octets, 4);
  return 32;
}

int parse_ipv6_net(std::string_view text, std::uint8_t* out) noexcept {
  std::uint8_t bytes[16] = {};
  std::size_t stored = 0;
  // At the end every byte stored after `gap` is moved to the end of the 16 bytes and zeros fill
  // between.
  int gap = -1;  // where "::" stands, in bytes
  int prefix = -1;
  std::size_t i = skip_blanks(text);
  // A leading colon must be "::"; ":1::2" fails.
  if (i < text.size() && text[i] == ':') {
    if (i + 1 >= text.size() || text[i + 1] != ':') return -1;
    gap = 0;
    i += 2;
  }

  unsigned group = 0;
  std::size_t digits = 0;
  std::size_t group_start = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int hex = hex_value(c);
    if (hex >= 0) {
      // A fifth hex digit ("12345::") fails.
      if (digits == 4) return -1;
      group = group << 4 | static_cast<unsigned>(hex);
      ++digits;
    } else if (c == ':') {
      // An empty group is the second colon of "::"; a second "::" or ":::" fails.
      if (digits == 0) {
        if (gap != -1) return -1;
        gap = static_cast<int>(stored);
      } else {
        // A single colon may not end the text ("1:2:"), and a ninth group fails.
        if (i + 1 == text.size() || stored + 2 > 16) return -1;
        bytes[stored++] = static_cast<std::uint8_t>(group >> 8);
        bytes[stored++] = static_cast<std::uint8_t>(group);
        group = 0;
        digits = 0;
      }
      // The group's start lets a "." re-read the same digits as the first IPv4 octet.
      group_start = i + 1;
    } else if (c == '.') {
      std::uint8_t tail[4];
      int tail_prefix = -1;
      if (16 - stored >= 4 && ipv6_tail(text.substr(group_start), tail, tail_prefix)) {
        std::memcpy(bytes + stored, tail, 4);
        stored += 4;
        digits = 0;
        prefix = tail_prefix;
      }
      break;
    } else if (c == '/') {
      prefix = ipv6_prefix(text.substr(i + 1));
      break;
    } else {
      // Any other character ends the text, such as "%" of a scope or a NUL byte.
      break;
    }
  }
  if (digits > 0) {
    if (stored + 2 > 16) return -1;
    bytes[stored++] = static_cast<std::uint8_t>(group >> 8);
    bytes[stored++] = static_cast<std::uint8_t>(group);
  }
  // A missing or refused prefix counts as 128: "::1/129" is ::1 with 128.
  if (prefix == -1) prefix = 128;

  if (gap != -1) {
    // "::" must stand for at least one zero group: "1:2:3:4:5:6::7:8" fills 16 bytes and fails.
    // Example "fe80::1": bytes fe 80 00 01, gap 2, so 00 01 move to the last two bytes.
    if (stored == 16) return -1;
    const std::size_t after = stored - static_cast<std::size_t>(gap);
    std::uint8_t placed[16] = {};
    std::memcpy(placed, bytes, static_cast<std::size_t>(gap));
    std::memcpy(placed + 16 - after, bytes + gap, after);
    std::memcpy(out, placed, 16);
    return prefix;
  }
  if (stored != 16) return -1;
  std::memcpy(out, bytes, 16);
  return prefix;
}

macaddr_lite::macaddr_lite(const void* bytes, std::size_t count) noexcept {
  if (bytes == nullptr) return;
  // Longer input is clamped to 32 bytes; a null pointer leaves length 0.
  length = static_cast<std::uint8_t>(std::min(count, kCapacity));
  std::memcpy(address, bytes, length);
}

bool operator==(const macaddr_lite& a, const macaddr_lite& b) noexcept {
  // size() clamps a length set by hand, and bytes past it are ignored.
  return a.size() == b.size() && std::memcmp(a.address, b.address, a.size()) == 0;
}

}  // namespace ip
