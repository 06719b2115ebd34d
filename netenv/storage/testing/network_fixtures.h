// Test helper: small profiles, connections and routes for the storage
// components' tests over the fake notifier. Ids are GUIDs whose first field
// is a test's number; an adapter's name is its GUID text, as on the system.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "netenv/id_text.h"
#include "netenv/monitor/network_profile.h"

namespace vrl::nevo::testing {

inline win::GUID test_guid(std::uint32_t n) {
  win::GUID id{};
  id.Data1 = n;
  id.Data4[7] = 0xab;
  return id;
}

inline std::shared_ptr<nevo_connection> make_connection(std::uint32_t adapter,
                                                        std::uint32_t adapter_type = 6,
                                                        bool is_virtual = false,
                                                        std::wstring friendly_name = L"eth") {
  auto c = std::make_shared<nevo_connection>();
  c->adapter.guid = test_guid(adapter);
  c->adapter.adapter_name = guid_to_string(c->adapter.guid);
  c->adapter.adapter_type = adapter_type;
  c->adapter.is_virtual = is_virtual;
  c->adapter.friendly_name = std::move(friendly_name);
  return c;
}

inline std::shared_ptr<network_profile> make_profile(
    std::uint32_t network, std::uint32_t kind = kClassIdentified,
    connectivity_pair connectivity = {connectivity_e::NONE, connectivity_e::NONE}) {
  auto p = std::make_shared<network_profile>();
  p->network_id = test_guid(network);
  p->kind = kind;
  p->connectivity = connectivity;
  return p;
}

// Adds `connection` to the profile and links it back.
inline void connect(network_profile& profile, const std::shared_ptr<nevo_connection>& connection,
                    const std::shared_ptr<network_profile>& owner = nullptr) {
  profile.connections.insert(connection);
  connection->profiles.insert(profile_link{profile.network_id, owner});
}

// Makes `connection` carry the profile's preferred route of `family` (2 or
// 23) through a router with `mac` (empty: unknown MAC).
inline void route_through(network_profile& profile, std::uint16_t family,
                          const std::shared_ptr<nevo_connection>& connection,
                          std::initializer_list<std::uint8_t> mac = {}) {
  nevo_preferred_route& route =
      family == ip::addr::kIPv6 ? profile.preferred_route_ipv6 : profile.preferred_route_ipv4;
  route.gateway = ip::addr::from_string(family == ip::addr::kIPv6 ? "fe80::1" : "192.168.1.1");
  route.router_mac = ip::macaddr_lite(mac.begin(), mac.size());
  route.connection = connection;
}

}  // namespace vrl::nevo::testing
