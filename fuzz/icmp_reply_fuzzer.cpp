// The ICMP echo reply reader against arbitrary input, as a datagram of
// either kind of socket or as an entry of a ping socket's error queue.
//
// Input: one byte of flags (bit 0 IPv6, bit 1 raw socket, bit 2 an
// error-queue entry, bit 3 a datagram from another sender than the
// destination), then
//   a datagram: the rest;
//   an error-queue entry: a 2-byte length and that many quoted bytes, a
//   1-byte length and that many bytes of the message's address, then the
//   control messages.
// Every piece is an exact-size copy, so that the sanitizer sees any read
// past its end. An answer must be a reply or an error report that says so
// consistently.
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal/icmp_reply.h"

namespace {

using vrl::platform::icmp_address;
using vrl::platform::icmp_echo_result;

const std::string kPayload("VRL DIAGNOSTICS", 16);

icmp_address make_address(sa_family_t family, std::uint8_t last) {
  icmp_address a;
  a.family = family;
  if (family == AF_INET) {
    a.bytes = {10, 5, 0, last};
  } else {
    a.bytes = {0xfd, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  }
  return a;
}

// Takes `n` bytes off the front of the input.
std::vector<std::uint8_t> take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  n = std::min(n, size);
  std::vector<std::uint8_t> out(data, data + n);
  data += n;
  size -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  ++data;
  --size;
  vrl::platform::internal::sent_echo sent;
  sent.family = (flags & 1) != 0 ? AF_INET6 : AF_INET;
  sent.raw = (flags & 2) != 0;
  sent.identifier = 0x1234;
  sent.sequence = 7;
  sent.destination = make_address(sent.family, 2);
  sent.payload = kPayload;

  icmp_echo_result result;
  bool answered = false;
  icmp_address from = sent.destination;
  if ((flags & 4) == 0) {
    if ((flags & 8) != 0) from = make_address(sent.family, 77);
    const std::vector<std::uint8_t> datagram = take(data, size, size);
    answered = vrl::platform::internal::read_datagram(sent, datagram.data(), datagram.size(), from,
                                                      result);
  } else {
    const std::vector<std::uint8_t> lengths = take(data, size, 2);
    const std::size_t quoted_size = lengths.size() == 2 ? (lengths[0] << 8 | lengths[1]) : 0;
    const std::vector<std::uint8_t> quoted = take(data, size, quoted_size);
    const std::vector<std::uint8_t> name_length = take(data, size, 1);
    sockaddr_storage name{};
    const std::size_t name_size =
        name_length.empty() ? 0 : std::min<std::size_t>(name_length[0], sizeof name);
    const std::vector<std::uint8_t> name_bytes = take(data, size, name_size);
    if (!name_bytes.empty()) std::memcpy(&name, name_bytes.data(), name_bytes.size());
    const std::vector<std::uint8_t> control = take(data, size, size);
    answered = vrl::platform::internal::read_error_entry(sent, quoted.data(), quoted.size(), name,
                                                         static_cast<socklen_t>(name_bytes.size()),
                                                         control.data(), control.size(), result);
  }
  if (!answered) return 0;
  switch (result.kind) {
    case icmp_echo_result::outcome::reply:
      if (result.ip_status != 0 || result.from != from || (flags & 4) != 0) std::abort();
      break;
    case icmp_echo_result::outcome::error_report:
      if (result.ip_status < 11002 || result.ip_status > 11050) std::abort();
      if (result.from.family != AF_UNSPEC && result.from.family != AF_INET &&
          result.from.family != AF_INET6) {
        std::abort();
      }
      break;
    default:
      std::abort();
  }
  return 0;
}
