#include "platform/internal/icmp_reply.h"

// linux/errqueue.h needs timespec declared before it.
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/last_error.h"

namespace vrl::platform::internal {
namespace {

constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kIPv4Header = 20, kIPv6Header = 40;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

icmp_address from_bytes(sa_family_t family, const std::uint8_t* bytes) {
  icmp_address address;
  address.family = family;
  std::memcpy(address.bytes.data(), bytes, family == AF_INET ? 4 : 16);
  return address;
}

// The socket address in the `size` bytes at `data`; AF_UNSPEC when they do
// not hold a whole one of AF_INET or AF_INET6.
icmp_address address_in(const std::uint8_t* data, std::size_t size) {
  sa_family_t family = AF_UNSPEC;
  if (size >= sizeof family) std::memcpy(&family, data, sizeof family);
  if (family == AF_INET && size >= sizeof(sockaddr_in)) {
    return from_bytes(AF_INET, data + offsetof(sockaddr_in, sin_addr));
  }
  if (family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    return from_bytes(AF_INET6, data + offsetof(sockaddr_in6, sin6_addr));
  }
  return {};
}

win::DWORD status_of_error(sa_family_t family, std::uint8_t type, std::uint8_t code) {
  if (family == AF_INET) {
    switch (type) {
      case ICMP_DEST_UNREACH:
        switch (code) {
          case ICMP_NET_UNREACH:
            return win::IP_DEST_NET_UNREACHABLE;
          case ICMP_PROT_UNREACH:
            return win::IP_DEST_PROT_UNREACHABLE;
          case ICMP_PORT_UNREACH:
            return win::IP_DEST_PORT_UNREACHABLE;
          case ICMP_FRAG_NEEDED:
            return win::IP_PACKET_TOO_BIG;
          default:
            return win::IP_DEST_HOST_UNREACHABLE;
        }
      case ICMP_SOURCE_QUENCH:
        return win::IP_SOURCE_QUENCH;
      case ICMP_TIME_EXCEEDED:
        return win::IP_TTL_EXPIRED_TRANSIT;
      case ICMP_PARAMETERPROB:
        return win::IP_PARAM_PROBLEM;
      default:
        return win::IP_GENERAL_FAILURE;
    }
  }
  switch (type) {
    case ICMP6_DST_UNREACH:
      switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE:
          return win::IP_DEST_NET_UNREACHABLE;
        case ICMP6_DST_UNREACH_NOPORT:
          return win::IP_DEST_PORT_UNREACHABLE;
        default:
          return win::IP_DEST_HOST_UNREACHABLE;
      }
    case ICMP6_PACKET_TOO_BIG:
      return win::IP_PACKET_TOO_BIG;
    case ICMP6_TIME_EXCEEDED:
      return win::IP_TTL_EXPIRED_TRANSIT;
    case ICMP6_PARAM_PROB:
      return win::IP_PARAM_PROBLEM;
    default:
      return win::IP_GENERAL_FAILURE;
  }
}

bool is_error_type(sa_family_t family, std::uint8_t type) {
  if (family == AF_INET) {
    return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_TIME_EXCEEDED ||
           type == ICMP_PARAMETERPROB;
  }
  return type >= ICMP6_DST_UNREACH && type <= ICMP6_PARAM_PROB;
}

// The first 8 bytes of a quoted ICMP message are `sent`'s echo request.
bool quotes_request(const sent_echo& sent, const std::uint8_t* quoted) {
  return quoted[0] == (sent.family == AF_INET ? kEchoRequest4 : kEchoRequest6) &&
         get16(quoted + 4) == sent.identifier && get16(quoted + 6) == sent.sequence;
}

}  // namespace

icmp_address address_of(const sockaddr_storage& name, socklen_t size) noexcept {
  return address_in(reinterpret_cast<const std::uint8_t*>(&name),
                    std::min<std::size_t>(size, sizeof name));
}

std::uint16_t icmp_checksum(const std::uint8_t* data, std::size_t size) noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += get16(data + i);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool read_datagram(const sent_echo& sent, const std::uint8_t* data, std::size_t size,
                   const icmp_address& from, icmp_echo_result& result) {
  const std::uint8_t* icmp = data;
  if (sent.raw && sent.family == AF_INET) {
    // Raw IPv4 sockets see the IP header, and what the kernel has not
    // checked: a reply whose checksum is wrong is no reply.
    if (size < kIPv4Header) return false;
    const std::size_t header = (icmp[0] & 0x0f) * 4u;
    if (header < kIPv4Header || size < header) return false;
    icmp += header;
    size -= header;
    if (size < kIcmpHeader || icmp_checksum(icmp, size) != 0) return false;
  }
  if (size < kIcmpHeader) return false;
  const std::uint8_t type = icmp[0];

  if (type == (sent.family == AF_INET ? kEchoReply4 : kEchoReply6)) {
    if (get16(icmp + 4) != sent.identifier || get16(icmp + 6) != sent.sequence) return false;
    if (size - kIcmpHeader != sent.payload.size() ||
        std::memcmp(icmp + kIcmpHeader, sent.payload.data(), sent.payload.size()) != 0) {
      return false;
    }
    // From whoever sent it: a reply from another address than the
    // destination is still this request's answer, which the caller counts.
    result.kind = icmp_echo_result::outcome::reply;
    result.ip_status = win::IP_SUCCESS;
    result.icmp_type = type;
    result.icmp_code = icmp[1];
    result.from = from;
    return true;
  }
  // Only a raw socket reads error reports as datagrams: the quoted request
  // (its IP header and first 8 bytes) says whose they are.
  if (!sent.raw || !is_error_type(sent.family, type)) return false;
  const std::uint8_t* quoted = icmp + kIcmpHeader;
  const std::size_t quoted_size = size - kIcmpHeader;
  icmp_address quoted_destination;
  if (sent.family == AF_INET) {
    if (quoted_size < kIPv4Header) return false;
    const std::size_t header = (quoted[0] & 0x0f) * 4u;
    if (header < kIPv4Header || quoted_size < header + kIcmpHeader || quoted[9] != IPPROTO_ICMP)
      return false;
    quoted_destination = from_bytes(AF_INET, quoted + 16);
    quoted += header;
  } else {
    if (quoted_size < kIPv6Header + kIcmpHeader || quoted[6] != IPPROTO_ICMPV6) return false;
    quoted_destination = from_bytes(AF_INET6, quoted + 24);
    quoted += kIPv6Header;
  }
  if (!quotes_request(sent, quoted) || quoted_destination != sent.destination) return false;
  result.kind = icmp_echo_result::outcome::error_report;
  result.ip_status = status_of_error(sent.family, type, icmp[1]);
  result.icmp_type = type;
  result.icmp_code = icmp[1];
  result.from = from;
  return true;
}

bool read_error_entry(const sent_echo& sent, const std::uint8_t* quoted, std::size_t quoted_size,
                      const sockaddr_storage& name, socklen_t name_size,
                      const std::uint8_t* control, std::size_t control_size,
                      icmp_echo_result& result) {
  // The queue quotes the request as the report quoted it; the kernel
  // matched it to this socket by its identifier alone, so the rest is ours
  // to check, the destination it was sent to included.
  if (quoted_size < kIcmpHeader || !quotes_request(sent, quoted)) return false;
  if (address_of(name, name_size) != sent.destination) return false;

  // Each control message is read only within its own length, and that
  // within what recvmsg filled (a truncated one is shorter than it says).
  constexpr std::size_t kHeader = CMSG_LEN(0);
  std::size_t offset = 0;
  while (control_size - offset >= kHeader) {
    cmsghdr header;
    std::memcpy(&header, control + offset, sizeof header);
    if (header.cmsg_len < kHeader || header.cmsg_len > control_size - offset) return false;
    const std::uint8_t* data = control + offset + kHeader;
    const std::size_t data_size = header.cmsg_len - kHeader;
    offset += std::min<std::size_t>(CMSG_ALIGN(header.cmsg_len), control_size - offset);

    const bool v4 = header.cmsg_level == SOL_IP && header.cmsg_type == IP_RECVERR;
    const bool v6 = header.cmsg_level == SOL_IPV6 && header.cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err error;
    if (data_size < sizeof error) return false;
    std::memcpy(&error, data, sizeof error);
    if (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6) {
      // The reporting router follows the error, as a socket address.
      const icmp_address offender = address_in(data + sizeof error, data_size - sizeof error);
      if (offender.family == AF_UNSPEC) return false;
      result.kind = icmp_echo_result::outcome::error_report;
      result.icmp_type = error.ee_type;
      result.icmp_code = error.ee_code;
      result.ip_status = status_of_error(sent.family, error.ee_type, error.ee_code);
      result.from = offender;
    } else {
      result.kind = icmp_echo_result::outcome::error_report;
      result.ip_status = win::IP_GENERAL_FAILURE;
      result.error = win::error_from_errno(static_cast<int>(error.ee_errno));
    }
    return true;
  }
  return false;
}

}  // namespace vrl::platform::internal
