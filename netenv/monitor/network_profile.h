// The notifier's picture of one network: what the Network List Manager says
// of it (identity, name, category, class) joined with the adapters that
// carry it (one connection per adapter, with its connectivity grades) and
// the preferred default route of each family.
//
// Profiles and connections are shared between the notifier's containers and
// link to each other: a connection keeps its profiles as weak pointers keyed
// by the profile's network id, so its set stays ordered and searchable
// after a profile has gone. Plain values otherwise; the notifier's lock
// guards them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "netenv/connectivity.h"
#include "netenv/id_text.h"
#include "netenv/ip_addr.h"
#include "netenv/monitor/adapter_record.h"
#include "platform/win32.h"

namespace vrl::nevo {

struct connectivity_pair {
  connectivity_e ipv4 = connectivity_e::DISCONNECTED;
  connectivity_e ipv6 = connectivity_e::DISCONNECTED;
  friend bool operator==(const connectivity_pair&, const connectivity_pair&) = default;
};

struct network_profile;

// A connection's link to one of its profiles. The id is kept beside the
// pointer because the profile may expire while the link is still in a set.
struct profile_link {
  win::GUID network_id{};
  std::weak_ptr<network_profile> profile;
};

struct profile_link_less {
  bool operator()(const profile_link& a, const profile_link& b) const noexcept {
    return guid_less(a.network_id, b.network_id);
  }
};

struct nevo_connection {
  connectivity_pair connectivity;
  adapter_record adapter;
  std::set<profile_link, profile_link_less> profiles;
};

// Orders connections by their adapter's GUID.
struct connection_less {
  using is_transparent = void;
  bool operator()(const std::shared_ptr<nevo_connection>& a,
                  const std::shared_ptr<nevo_connection>& b) const noexcept {
    return guid_less(a->adapter.guid, b->adapter.guid);
  }
  bool operator()(const std::shared_ptr<nevo_connection>& a, const win::GUID& b) const noexcept {
    return guid_less(a->adapter.guid, b);
  }
  bool operator()(const win::GUID& a, const std::shared_ptr<nevo_connection>& b) const noexcept {
    return guid_less(a, b->adapter.guid);
  }
};

struct nevo_preferred_route {
  ip::addr gateway;  // family 0: no preferred route
  ip::macaddr_lite router_mac;
  std::uint32_t metric = 0xFFFFFFFF;  // route metric plus the interface metric
  std::uint8_t destination_prefix_length = 0;
  std::shared_ptr<nevo_connection> connection;

  bool empty() const noexcept { return gateway.family == 0; }
};

// Network categories.
inline constexpr std::uint32_t kCategoryPublic = 0;
inline constexpr std::uint32_t kCategoryPrivate = 1;
inline constexpr std::uint32_t kCategoryDomainAuthenticated = 2;
inline constexpr std::uint32_t kCategoryNotDefined = 255;

// Network classes.
inline constexpr std::uint32_t kClassIdentifying = 1;
inline constexpr std::uint32_t kClassIdentified = 2;
inline constexpr std::uint32_t kClassUnidentified = 3;

// The fields of a profile that a snapshot copies as they are.
struct network_profile_values {
  win::GUID network_id{};
  std::wstring network_friendly_name;
  bool has_generic_name = false;
  std::wstring display_name;
  connectivity_pair connectivity;
  std::uint32_t category = kCategoryNotDefined;
  std::uint32_t kind = kClassIdentifying;
  ip::macaddr_lite gateway_mac;
  std::int64_t date_time_record_created = 0;  // seconds since 1970, UTC
  std::int64_t date_time_connected = 0;
};

struct network_profile : network_profile_values {
  std::set<std::shared_ptr<nevo_connection>, connection_less> connections;
  nevo_preferred_route preferred_route_ipv4;
  nevo_preferred_route preferred_route_ipv6;
};

// What changed in a profile during one event (bits of the change flags
// handed to adapter_network_change_handler).
namespace profile_change_flags {
inline constexpr std::uint32_t connectivity = 0x001;
inline constexpr std::uint32_t name = 0x002;
inline constexpr std::uint32_t category = 0x004;
inline constexpr std::uint32_t connection_added = 0x008;
inline constexpr std::uint32_t connection_removed = 0x010;
inline constexpr std::uint32_t adapter_changed = 0x020;
inline constexpr std::uint32_t preferred_route = 0x040;
inline constexpr std::uint32_t connection_connectivity = 0x080;
inline constexpr std::uint32_t display_name = 0x100;
}  // namespace profile_change_flags

// A connection as it was, without its profile links.
struct connection_snapshot {
  connectivity_pair connectivity;
  adapter_record adapter;
};

struct connection_snapshot_less {
  bool operator()(const std::shared_ptr<const connection_snapshot>& a,
                  const std::shared_ptr<const connection_snapshot>& b) const noexcept {
    return guid_less(a->adapter.guid, b->adapter.guid);
  }
};

struct preferred_route_snapshot {
  ip::addr gateway;
  ip::macaddr_lite router_mac;
  std::uint32_t metric = 0xFFFFFFFF;
  std::uint8_t destination_prefix_length = 0;
  // The copy of the route's connection inside the same snapshot; null when
  // the route had none.
  std::shared_ptr<const connection_snapshot> connection;

  bool empty() const noexcept { return gateway.family == 0; }
};

// A profile as it was before an event changed it: values only, so it stays
// valid whatever happens to the profile and its connections afterwards.
struct network_profile_snapshot : network_profile_values {
  std::set<std::shared_ptr<const connection_snapshot>, connection_snapshot_less> connections;
  preferred_route_snapshot preferred_route_ipv4;
  preferred_route_snapshot preferred_route_ipv6;
};

network_profile_snapshot make_snapshot(const network_profile& profile);

}  // namespace vrl::nevo
