// The route the kernel would take toward "anywhere", as the IP Helper's
// GetBestRoute2 gives it for the unspecified destination: the kernel's
// route lookup (RTM_GETROUTE with RTM_F_FIB_MATCH, which returns the
// matching table entry and sends no packet) for probe destinations in the
// lower half of the address space. A match counts only when it is a
// default route in the libraries' sense (prefix 0, or prefix 1 as the two
// halves a VPN installs); a more specific route that happens to cover a
// probe sends the lookup on to the next probe.
//
// Beside it, the route the kernel takes to one destination, as "ip route
// get" shows it, and the link of this machine that holds a local address.
//
// Any thread, with a request socket of its own; nothing throws but
// std::bad_alloc.
#pragma once

#include <cstdint>

#include "platform/netlink_route.h"
#include "platform/netlink_socket.h"
#include "platform/win32.h"

namespace vrl::platform::netlink {

// 0 with the route (its first next hop for a multipath route);
// ERROR_NOT_FOUND (1168) when no probe meets a default route;
// ERROR_INVALID_PARAMETER (87) for a family other than AF_INET or AF_INET6;
// another Win32 code when the kernel cannot be asked.
win::DWORD best_default_route(socket& requests, int family, route_row& out);

// Where the kernel sends a packet for one destination.
struct destination_route {
  std::uint32_t link = 0;  // the link it leaves through (loopback for a local one)
  // The destination is this machine itself: a loopback address or one that
  // a link of the machine holds, delivered without leaving it.
  bool local = false;
};

// The route to `destination` (4 bytes for AF_INET, 16 for AF_INET6): 0 with
// `out`; ERROR_NOT_FOUND when no route leads there (or one refuses it);
// ERROR_INVALID_PARAMETER for another family; another Win32 code when the
// kernel cannot be asked.
win::DWORD route_to(socket& requests, int family, const void* destination, destination_route& out);

// The link that holds `destination`, an address of this machine (4 bytes
// for AF_INET, 16 for AF_INET6), as the local entry of the routing table
// that it matches names it (RTM_F_FIB_MATCH; 127.0.0.5 is lo's through
// 127.0.0.0/8): the link a connection to that address arrives on as the
// kernel sees it, though it travels over loopback. 0 with `link`;
// ERROR_NOT_FOUND where the entry it matches is no local one (an address of
// another host); ERROR_INVALID_PARAMETER for another family; another Win32
// code when the kernel cannot be asked.
win::DWORD local_address_link(socket& requests, int family, const void* destination,
                              std::uint32_t& link);

}  // namespace vrl::platform::netlink
