/*
 * Implements the stateless route, connectivity and network-record rules. route_from builds a
 * candidate route from a route_record, and better_than ranks candidates. candidate_route and
 * preferred_route_of compare candidates with the system's best default route to pick one per
 * connection, and then one per profile and family. Grades are combined upward with std::max over
 * connectivity_e values. Network List Manager records become profile fields, which includes
 * converting a local FILETIME to Unix seconds. Route data arrives only through the route_source
 * that is passed in.
 */
#include "netenv/monitor/internal/profile_model.h"

#include <algorithm>

#include "platform/local_filetime.h"

namespace vrl::nevo::profile_model {

namespace {

constexpr std::uint16_t kIPv4 = ip::addr::kIPv4;
constexpr std::uint16_t kIPv6 = ip::addr::kIPv6;

}  // namespace

// Only IPv4 (4 bytes) and IPv6 (16 bytes) can be unspecified; any other family returns false.
bool is_unspecified(const ip::addr& a) noexcept {
  const std::size_t size = a.family == kIPv4 ? 4 : a.family == kIPv6 ? 16 : 0;
  return size != 0 &&
         std::all_of(a.address, a.address + size, [](std::uint8_t b) { return b == 0; });
}

bool same_route(const nevo_preferred_route& a, const nevo_preferred_route& b) noexcept {
  return a.connection == b.connection &&
         a.destination_prefix_length == b.destination_prefix_length &&
         a.gateway.compare(b.gateway) == 0 && a.router_mac == b.router_mac;
}

bool is_best(const nevo_preferred_route& route, const route_record& best) noexcept {
  return route.connection && route.gateway.compare(best.m_next_hop) == 0 &&
         route.destination_prefix_length == best.m_prefix_length &&
         route.connection->adapter.luid == best.luid;
}

// Trace: prefix 1 with metric 900 beats prefix 0 with metric 1. At prefix 0, metric 10 beats
// metric 20. At an equal metric, a route with a router MAC beats one without. A full tie returns
// false, so the first-seen candidate is kept.
bool better_than(const nevo_preferred_route& a, const nevo_preferred_route& b) noexcept {
  if (&a == &b || (!a.connection && !b.connection)) return false;
  if (!a.connection || !b.connection) return static_cast<bool>(a.connection);
  if (a.destination_prefix_length != b.destination_prefix_length)
    return a.destination_prefix_length > b.destination_prefix_length;
  if (a.metric != b.metric) return a.metric < b.metric;
  const bool a_mac = a.router_mac.size() > 0, b_mac = b.router_mac.size() > 0;
  if (a_mac != b_mac) return a_mac;
  return false;
}

nevo_preferred_route route_from(const route_record& record, const connection_ptr& x) {
  nevo_preferred_route route;
  route.gateway = record.m_next_hop;
  route.destination_prefix_length = record.m_prefix_length;
  route.connection = x;
  route.router_mac =
      is_unspecified(record.m_next_hop) ? x->adapter.physical_address : record.m_router_mac;
  std::uint32_t interface_metric = 0;
  if (record.family() == kIPv4) interface_metric = x->adapter.ipv4.metric;
  if (record.family() == kIPv6) interface_metric = x->adapter.ipv6.metric;
  route.metric = record.m_metric + interface_metric;  // unsigned: wraps like the system's sum
  return route;
}

// When the system's best default route leaves through x, it wins whatever its metric. Otherwise
// routes of other families are skipped, ties keep the earlier route, and an empty route is
// returned when x has none of the family.
nevo_preferred_route candidate_route(const connection_ptr& x, std::uint16_t family,
                                     route_source& routes) {
  if (const auto best = routes.best_default_route(family); best && best->luid == x->adapter.luid)
    return route_from(*best, x);
  nevo_preferred_route retained;
  routes.for_each_route(x->adapter.luid, [&](const route_record& record) {
    if (record.family() != family) return;
    auto candidate = route_from(record, x);
    if (better_than(candidate, retained)) retained = std::move(candidate);
  });
  return retained;
}

// best_default_route is queried here and again inside each candidate_route. The loop returns at
// the first candidate that matches the system's best; otherwise the better_than winner is
// returned, with ties going to the earlier connection.
nevo_preferred_route preferred_route_of(const network_profile& profile, std::uint16_t family,
                                        route_source& routes) {
  const auto best = routes.best_default_route(family);
  nevo_preferred_route retained;
  for (const auto& x : profile.connections) {
    auto candidate = candidate_route(x, family, routes);
    if (best && is_best(candidate, *best)) return candidate;
    if (better_than(candidate, retained)) retained = std::move(candidate);
  }
  return retained;
}

// Each address is graded through `grade`, and std::max keeps the highest connectivity_e. An
// adapter without addresses of a family keeps NONE for it.
connectivity_pair connection_connectivity(const adapter_record& adapter,
                                          const address_grade& grade) {
  connectivity_pair pair{connectivity_e::NONE, connectivity_e::NONE};
  for (const auto& info : adapter.ipv4.addresses)
    pair.ipv4 = std::max(pair.ipv4, grade(adapter.guid, info.address));
  for (const auto& info : adapter.ipv6.addresses)
    pair.ipv6 = std::max(pair.ipv6, grade(adapter.guid, info.address));
  return pair;
}

connectivity_pair profile_connectivity(const network_profile& profile,
                                       const nevo_connection* override_connection,
                                       connectivity_pair override_pair) {
  // With no connections the result is a default-constructed pair, not a pair of NONE.
  if (profile.connections.empty()) return {};
  const auto grade = [&](const nevo_preferred_route& route, bool ipv6) {
    // The override pair replaces the stored grades only for the connection whose pointer matches.
    if (override_connection != nullptr && route.connection.get() == override_connection)
      return ipv6 ? override_pair.ipv6 : override_pair.ipv4;
    if (route.connection)
      return ipv6 ? route.connection->connectivity.ipv6 : route.connection->connectivity.ipv4;
    return connectivity_e::NONE;
  };
  return {grade(profile.preferred_route_ipv4, false), grade(profile.preferred_route_ipv6, true)};
}

// An all-zero FILETIME returns 0 rather than a large negative count. Otherwise the local time is
// converted to UTC, the two 32-bit halves are joined into 100 ns ticks, the Unix epoch offset is
// subtracted, and the result is divided by 10,000,000 ticks per second.
std::int64_t to_unix_seconds(const win::FILETIME& local) noexcept {
  if (local.dwLowDateTime == 0 && local.dwHighDateTime == 0) return 0;
  const win::FILETIME utc = platform::local_filetime_to_filetime(local);
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime);
  return (ticks - win::FILETIME_UNIX_EPOCH) / 10'000'000;
}

std::wstring network_name(const VrlWinNLMNetwork& network) {
  // find returns npos without a NUL, and substr then keeps the whole string.
  return network.m_Name.substr(0, network.m_Name.find(L'\0'));
}

void take_network_fields(network_profile& profile, const VrlWinNLMNetwork& network) {
  profile.network_id = network.m_NetID;
  profile.network_friendly_name = network_name(network);
  profile.date_time_record_created = to_unix_seconds(network.m_TimeCreated);
  profile.date_time_connected = to_unix_seconds(network.m_TimeConnected);
  profile.category = network.m_Category;
  profile.kind = static_cast<std::uint32_t>(network.m_NetworkClass);
}

// Example: display name "Network 2" and name "Office" give "Network 2 (Office)" when the network
// is unidentified and either preferred route's connection is a company VPN.
void name_company_vpn_network(network_profile& profile) {
  const auto via_company_vpn = [](const nevo_preferred_route& r) {
    return r.connection && r.connection->adapter.is_company_vpn;
  };
  if (profile.kind == kClassUnidentified && (via_company_vpn(profile.preferred_route_ipv4) ||
                                             via_company_vpn(profile.preferred_route_ipv6))) {
    profile.network_friendly_name =
        profile.display_name + L" (" + profile.network_friendly_name + L")";
  }
}

}  // namespace vrl::nevo::profile_model
