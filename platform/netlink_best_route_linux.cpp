#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstring>
#include <optional>

#include "platform/last_error.h"
#include "platform/netlink_best_route.h"

namespace vrl::platform::netlink {

namespace {

// Public unicast addresses of the lower half, spread apart so that one split
// route rarely covers them all. Nothing is sent to them.
constexpr std::array kIpv4Probes = {"64.0.0.1", "32.0.0.1", "96.0.0.1", "16.0.0.1"};
constexpr std::array kIpv6Probes = {"2400::1", "2000::1", "2c00::1", "3000::1"};

}  // namespace

win::DWORD best_default_route(socket& requests, int family, route_row& out) {
  if (family != AF_INET && family != AF_INET6) return win::ERROR_INVALID_PARAMETER;
  const std::size_t size = family == AF_INET ? 4 : 16;
  const auto& probes = family == AF_INET ? kIpv4Probes : kIpv6Probes;
  for (const char* probe : probes) {
    std::uint8_t destination[16] = {};
    ::inet_pton(family, probe, destination);
    rtmsg header{};
    header.rtm_family = static_cast<std::uint8_t>(family);
    header.rtm_dst_len = static_cast<std::uint8_t>(size * 8);
    header.rtm_flags = RTM_F_FIB_MATCH;
    message_builder request(RTM_GETROUTE, 0);
    request.header(header).add(RTA_DST, destination, size);
    std::vector<route_row> rows;
    const int error = requests.request(request, [&](const message& m) {
      for (const auto& row : decode_route(m)) rows.push_back(row);
    });
    // No route for a probe: every default route would have covered it.
    if (error == ENETUNREACH || error == EHOSTUNREACH) return win::ERROR_NOT_FOUND;
    if (error != 0) return win::error_from_errno(error);
    if (!rows.empty() && rows.front().prefix_length <= 1) {
      out = rows.front();
      return 0;
    }
  }
  return win::ERROR_NOT_FOUND;
}

namespace {

// The route the kernel answers for `destination` under `flags` (0: the
// route a packet takes; RTM_F_FIB_MATCH: the table's entry it matches).
win::DWORD ask_route(socket& requests, int family, const void* destination, std::uint32_t flags,
                     destination_route& out) {
  if (family != AF_INET && family != AF_INET6) return win::ERROR_INVALID_PARAMETER;
  const std::size_t size = family == AF_INET ? 4 : 16;
  rtmsg header{};
  header.rtm_family = static_cast<std::uint8_t>(family);
  header.rtm_dst_len = static_cast<std::uint8_t>(size * 8);
  header.rtm_flags = flags;
  message_builder request(RTM_GETROUTE, 0);
  std::uint8_t address[16] = {};
  std::memcpy(address, destination, size);
  request.header(header).add(RTA_DST, address, size);
  bool found = false;
  destination_route route;
  const int error = requests.request(request, [&](const message& m) {
    if (found || m.type != RTM_NEWROUTE) return;
    const auto head = read_struct<rtmsg>(m.payload);
    if (!head) return;
    const auto a = index_attributes(after_struct<rtmsg>(m.payload), RTA_MAX);
    if (a[RTA_OIF]) route.link = a[RTA_OIF]->u32().value_or(0);
    route.local = head->rtm_type == RTN_LOCAL;
    found = true;
  });
  // An unreachable, prohibited or blackhole route answers with its error.
  if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EINVAL)
    return win::ERROR_NOT_FOUND;
  if (error != 0) return win::error_from_errno(error);
  if (!found) return win::ERROR_NOT_FOUND;
  out = route;
  return 0;
}

}  // namespace

win::DWORD route_to(socket& requests, int family, const void* destination, destination_route& out) {
  return ask_route(requests, family, destination, 0, out);
}

win::DWORD local_address_link(socket& requests, int family, const void* destination,
                              std::uint32_t& link) {
  // The table's entry, not the route made of it: a local route's own link
  // is loopback.
  destination_route entry;
  if (const win::DWORD error = ask_route(requests, family, destination, RTM_F_FIB_MATCH, entry);
      error != 0)
    return error;
  if (!entry.local || entry.link == 0) return win::ERROR_NOT_FOUND;
  link = entry.link;
  return 0;
}

}  // namespace vrl::platform::netlink
