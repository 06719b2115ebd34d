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
  bool operator()(const std::shared_ptr<nevo_connection>& a,
                  const std::shared_ptr<nevo_connection>& b) const noexcept {
    return guid_less(a->adapter.guid, b->adapter.guid);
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

struct network_profile {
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
  std::set<std::shared_ptr<nevo_connection>, connection_less> connections;
  nevo_preferred_route preferred_route_ipv4;
  nevo_preferred_route preferred_route_ipv6;
};

}  // namespace vrl::nevo
