// One default route as the route manager keeps it (prefix length 0, or 1
// for the halves of the address space a VPN installs): its interface, next
// hop, metric and the physical address of its gateway.
//
// A route's identity is its interface (LUID and index), next hop and prefix
// length: not its metric, which may change under it, nor its destination,
// so that 0.0.0.0/1 and 128.0.0.0/1 through one gateway are one route. A
// change is a difference in identity or metric; the GUID and the gateway's
// physical address are not compared. Plain copyable values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "netenv/monitor/ip_helper_api_loader.h"
#include "netenv/monitor/mac_resolution.h"

namespace vrl::nevo {

struct route_record {
  NET_LUID luid = 0;
  std::uint32_t m_index = 0;
  win::GUID m_interface_guid{};
  std::uint32_t m_metric = 0xFFFFFFFF;
  ip::addr m_next_hop;  // the unspecified address of the family for an on-link route
  ip::macaddr_lite m_router_mac;
  std::uint8_t m_prefix_length = 0;

  // 2 or 23, the family of the next hop.
  std::uint16_t family() const noexcept { return m_next_hop.family; }
};

bool same_route(const route_record& a, const route_record& b) noexcept;
bool same_route(const route_record& a, const MIB_IPFORWARD_ROW2& row) noexcept;
// Whether a kept route and a new reading of it differ.
bool route_changed(const route_record& kept, const route_record& fresh) noexcept;

// The record of a route row; the gateway's physical address as the resolver
// knows it (empty for an on-link route, without asking), waited for until
// `mac_deadline` (none: the resolver's own wait). The interface's GUID comes
// from `guids` when a pass listed them and it is there, else from the
// loader. Passes the resolver's exceptions on.
route_record make_route_record(
    const MIB_IPFORWARD_ROW2& row, ip_helper_api_loader_intf& loader, mac_resolver_intf& resolver,
    std::optional<std::chrono::steady_clock::time_point> mac_deadline = std::nullopt,
    const interface_guids* guids = nullptr);

}  // namespace vrl::nevo
