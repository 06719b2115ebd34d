/*
 * Tests read_datagram and read_error_entry on hand-built bytes, with no socket involved. Small
 * builders make ICMP messages with real checksums, IPv4 headers, socket addresses, control
 * messages and extended-error records. Two table-driven tests each run one answering and several
 * non-answering cases against a request from sent_to, and check the result's fields only when the
 * bytes are accepted as an answer.
 */
#include "platform/internal/icmp_reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

// linux/errqueue.h needs timespec declared before it.
#include <linux/errqueue.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

namespace vrl::platform::internal {
namespace {

using bytes = std::vector<std::uint8_t>;
using outcome = icmp_echo_result::outcome;

// Sixteen bytes: the fifteen letters plus the literal's terminating zero byte, so the payload ends
// in a zero that the echoed data must also carry.
const std::string kPayload("VRL DIAGNOSTICS", 16);
constexpr std::uint16_t kIdentifier = 0x1234, kSequence = 7;

icmp_address address(const char* text) {
  icmp_address a;
  // A colon is the only test for IPv6; the family picks how many bytes inet_pton writes.
  a.family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
  ::inet_pton(a.family, text, a.bytes.data());
  return a;
}

// The socket family follows the destination's family, and the fixed identifier and sequence are
// the ones echo_rest writes, so messages built by default match this request.
sent_echo sent_to(const char* destination, bool raw) {
  sent_echo sent;
  sent.destination = address(destination);
  sent.family = sent.destination.family;
  sent.raw = raw;
  sent.identifier = kIdentifier;
  sent.sequence = kSequence;
  sent.payload = kPayload;
  return sent;
}

void append(bytes& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// An ICMP message with its checksum (IPv4's, which covers the message only).
bytes icmp(std::uint8_t type, std::uint8_t code, const bytes& rest, bool bad_checksum = false) {
  // The checksum field starts at zero, so the sum over the message is the value to store, and once
  // stored the checksum over the whole message is 0, which read_datagram requires.
  bytes m{type, code, 0, 0};
  m.insert(m.end(), rest.begin(), rest.end());
  std::uint16_t sum = icmp_checksum(m.data(), m.size());
  // Flipping bits in the stored sum gives a nonzero sum on reading, so read_datagram rejects the
  // message.
  if (bad_checksum) sum ^= 0x5a5a;
  m[2] = static_cast<std::uint8_t>(sum >> 8);
  m[3] = static_cast<std::uint8_t>(sum);
  return m;
}

// Identifier and sequence go big-endian, as get16 reads them; passing 8 instead of kSequence
// builds an echo for another request.
bytes echo_rest(std::uint16_t sequence = kSequence) {
  bytes rest{kIdentifier >> 8, kIdentifier & 0xff, static_cast<std::uint8_t>(sequence >> 8),
             static_cast<std::uint8_t>(sequence)};
  append(rest, kPayload.data(), kPayload.size());
  return rest;
}

bytes ipv4(const char* source, const char* destination, const bytes& body) {
  // 0x45 means version 4 with a five-word (20-byte) header, and protocol byte 9 is 1 (ICMP), which
  // the quoted-header check requires. The destination lands at offset 16, where read_datagram
  // reads the quoted destination. Only the low byte of the total length is set, which holds while
  // bodies stay under 236 bytes.
  bytes h{0x45, 0, 0, static_cast<std::uint8_t>(20 + body.size()), 0, 0, 0, 0, 64, 1, 0, 0};
  append(h, address(source).bytes.data(), 4);
  append(h, address(destination).bytes.data(), 4);
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

TEST(IcmpReply, RawIPv4DatagramsAnswerOnlyWithARightChecksumAndTheirOwnRequest) {
  const bytes request = icmp(8, 0, echo_rest());
  const bytes unreachable_rest = [&] {
    bytes rest(4, 0);
    const bytes quoted = ipv4("10.5.0.1", "10.5.0.2", request);
    rest.insert(rest.end(), quoted.begin(), quoted.end());
    return rest;
  }();
  const bytes elsewhere_rest = [&] {
    bytes rest(4, 0);
    const bytes quoted = ipv4("10.5.0.1", "10.9.9.9", request);
    rest.insert(rest.end(), quoted.begin(), quoted.end());
    return rest;
  }();
  struct Case {
    const char* what;
    bytes datagram;
    const char* from;
    bool answers;
    outcome kind;
  } cases[] = {
      {"reply", ipv4("10.5.0.2", "10.5.0.1", icmp(0, 0, echo_rest())), "10.5.0.2", true,
       outcome::reply},
      {"reply with a wrong checksum", ipv4("10.5.0.2", "10.5.0.1", icmp(0, 0, echo_rest(), true)),
       "10.5.0.2", false, outcome::reply},
      {"reply from another sender", ipv4("10.5.0.77", "10.5.0.1", icmp(0, 0, echo_rest())),
       "10.5.0.77", true, outcome::reply},
      {"reply to another sequence", ipv4("10.5.0.2", "10.5.0.1", icmp(0, 0, echo_rest(8))),
       "10.5.0.2", false, outcome::reply},
      {"unreachable quoting the request",
       ipv4("10.5.0.9", "10.5.0.1", icmp(3, 1, unreachable_rest)), "10.5.0.9", true,
       outcome::error_report},
      {"unreachable with a wrong checksum",
       ipv4("10.5.0.9", "10.5.0.1", icmp(3, 1, unreachable_rest, true)), "10.5.0.9", false,
       outcome::error_report},
      {"unreachable quoting another destination",
       ipv4("10.5.0.9", "10.5.0.1", icmp(3, 1, elsewhere_rest)), "10.5.0.9", false,
       outcome::error_report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    icmp_echo_result result;
    // Every case reads against a raw IPv4 request, the only kind that sees the IP header and whose
    // checksum read_datagram verifies itself.
    ASSERT_EQ(read_datagram(sent_to("10.5.0.2", true), c.datagram.data(), c.datagram.size(),
                            address(c.from), result),
              c.answers);
    // Rejected cases carry a kind only for the table's shape; it is never checked.
    if (!c.answers) continue;
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.from, address(c.from));
    // Type 3 code 1 falls to the default branch of the unreachable codes in status_of_error, hence
    // host unreachable.
    EXPECT_EQ(result.ip_status,
              c.kind == outcome::reply ? win::IP_SUCCESS : win::IP_DEST_HOST_UNREACHABLE);
  }
}

bytes sockaddr_bytes(const char* text) {
  const icmp_address a = address(text);
  bytes out;
  if (a.family == AF_INET) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, a.bytes.data(), 4);
    append(out, &v4, sizeof v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, a.bytes.data(), 16);
    append(out, &v6, sizeof v6);
  }
  return out;
}

// One control message; `claimed` overrides its length field.
bytes control_message(int level, int type, const bytes& data, std::size_t claimed = 0) {
  // The buffer is CMSG_SPACE long and zero-padded. A nonzero `claimed` writes a false length, such
  // as 4096, past the buffer, or 3, below a header, to exercise the bounds checks.
  bytes out(CMSG_SPACE(data.size()), 0);
  cmsghdr header{};
  header.cmsg_len = claimed != 0 ? claimed : CMSG_LEN(data.size());
  header.cmsg_level = level;
  header.cmsg_type = type;
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + CMSG_LEN(0), data.data(), data.size());
  return out;
}

bytes extended_error(std::uint8_t origin, std::uint8_t type, std::uint8_t code) {
  sock_extended_err e{};
  // ee_errno is read only for non-ICMP origins, which no case here uses.
  e.ee_errno = EHOSTUNREACH;
  e.ee_origin = origin;
  e.ee_type = type;
  e.ee_code = code;
  bytes out;
  append(out, &e, sizeof e);
  return out;
}

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A ping socket's error-queue entries: the reporting router, the quoted
// request and its destination must all be there, each read within the
// lengths recvmsg gave (every buffer here is exactly that long).
TEST(IcmpReply, ErrorQueueEntriesAreReadWithinTheirLengthsAndForTheirDestination) {
  const bytes quoted4 = icmp(8, 0, echo_rest());
  const bytes quoted6 = icmp(128, 0, echo_rest());
  const bytes error4 = extended_error(SO_EE_ORIGIN_ICMP, 3, 1);
  // The router's socket address follows the record, where read_error_entry reads the offender.
  // Cutting this to 20 bytes leaves 4 after the 16-byte record, too short for a sockaddr_in, so
  // the address comes back AF_UNSPEC.
  const bytes full4 = concat(error4, sockaddr_bytes("10.5.0.9"));
  const bytes error6 = extended_error(SO_EE_ORIGIN_ICMP6, 1, 3);
  struct Case {
    const char* what;
    const char* destination;
    bytes quoted;
    const char* named;  // the destination the kernel names
    bytes control;
    bool answers;
  } cases[] = {
      {"IPv4 unreachable", "10.5.0.2", quoted4, "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, full4), true},
      {"IPv6 unreachable", "fd05::2", quoted6, "fd05::2",
       control_message(SOL_IPV6, IPV6_RECVERR, concat(error6, sockaddr_bytes("fd05::9"))), true},
      {"another destination", "10.5.0.2", quoted4, "10.9.9.9",
       control_message(SOL_IP, IP_RECVERR, full4), false},
      {"another sequence", "10.5.0.2", icmp(8, 0, echo_rest(8)), "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, full4), false},
      {"a quote too short", "10.5.0.2", bytes(quoted4.begin(), quoted4.begin() + 6), "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, full4), false},
      {"an error shorter than its record", "10.5.0.2", quoted4, "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, bytes(error4.begin(), error4.begin() + 4)), false},
      {"a length beyond the control data", "10.5.0.2", quoted4, "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, error4, 4096), false},
      {"a length below a header", "10.5.0.2", quoted4, "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, full4, 3), false},
      {"the router's address cut short", "10.5.0.2", quoted4, "10.5.0.2",
       control_message(SOL_IP, IP_RECVERR, bytes(full4.begin(), full4.begin() + 20)), false},
      {"no error record", "10.5.0.2", quoted4, "10.5.0.2",
       control_message(SOL_SOCKET, SO_TIMESTAMP, bytes(16, 0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes named = sockaddr_bytes(c.named);
    sockaddr_storage name{};
    // name_size below is the real sockaddr's size, not the storage's, so address_of reads only
    // what was filled.
    std::memcpy(&name, named.data(), named.size());
    icmp_echo_result result;
    ASSERT_EQ(read_error_entry(sent_to(c.destination, false), c.quoted.data(), c.quoted.size(),
                               name, static_cast<socklen_t>(named.size()), c.control.data(),
                               c.control.size(), result),
              c.answers);
    if (!c.answers) continue;
    EXPECT_EQ(result.kind, outcome::error_report);
    EXPECT_EQ(result.ip_status, win::IP_DEST_HOST_UNREACHABLE);
    // The offender's address family is the family of the reporting router, which matches the
    // destination's family in both answering cases.
    EXPECT_EQ(result.from.family, address(c.destination).family);
  }
}

}  // namespace
}  // namespace vrl::platform::internal
