#include "platform/tcp_sockets.h"

#include <algorithm>

namespace vrl::platform {
namespace {

using address = std::array<std::uint8_t, 16>;

bool is_any(const address& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// IPv4's any address, as IPv4-mapped IPv6.
constexpr address kIpv4Any = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

// Where a socket listens for connections of `to`'s family: the address it
// is bound to as that family's lookup sees it; none where that lookup never
// looks at it. An IPv4 socket's address, IPv4's, is no IPv6 connection's
// and not IPv6's any address.
std::optional<address> bound_for(const tcp_socket& s, const address& to) {
  if (!is_ipv4(to)) return s.local.address;
  if (s.family == AF_INET) return s.local.address;
  // An IPv6 socket takes IPv4 where it is bound to :: or to an IPv4 address,
  // unless it takes IPv6 alone.
  if (s.v6_only) return std::nullopt;
  if (is_any(s.local.address)) return kIpv4Any;
  if (is_ipv4(s.local.address)) return s.local.address;
  return std::nullopt;
}

}  // namespace

bool is_ipv4(const address& a) noexcept {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

std::vector<tcp_socket> listeners_taking(std::span<const tcp_socket> sockets, const tcp_end& to,
                                         std::optional<std::uint32_t> link) {
  const address wildcard = is_ipv4(to.address) ? kIpv4Any : address{};
  // Those bound to the connection's own address, asked first, and those
  // bound to the any address of its family.
  std::vector<const tcp_socket*> exact;
  std::vector<const tcp_socket*> any;
  for (const tcp_socket& s : sockets) {
    if (!s.listening || s.local.port != to.port) continue;
    const std::optional<address> bound = bound_for(s, to.address);
    if (!bound) continue;
    if (*bound == to.address)
      exact.push_back(&s);
    else if (*bound == wildcard)
      any.push_back(&s);
  }
  // The links the connection may arrive on; 0 stands for one no socket is
  // held to.
  std::vector<std::uint32_t> links;
  if (link) {
    links.push_back(*link);
  } else {
    links.push_back(0);
    for (const auto* group : {&exact, &any})
      for (const tcp_socket* s : *group)
        if (s->link != 0) links.push_back(s->link);
  }
  std::vector<const tcp_socket*> taking;
  for (const std::uint32_t arrival : links) {
    const auto held = [&](const tcp_socket* s) { return s->link == 0 || s->link == arrival; };
    for (const auto* group : {&exact, &any}) {
      if (std::none_of(group->begin(), group->end(), held)) continue;
      for (const tcp_socket* s : *group)
        if (held(s) && std::find(taking.begin(), taking.end(), s) == taking.end())
          taking.push_back(s);
      break;
    }
  }
  std::vector<tcp_socket> copies;
  for (const tcp_socket* s : taking) copies.push_back(*s);
  return copies;
}

}  // namespace vrl::platform
