#include "netenv/monitor/network_profile.h"

#include <map>

namespace vrl::nevo {

namespace {

preferred_route_snapshot copy_route(
    const nevo_preferred_route& route,
    const std::map<const nevo_connection*, std::shared_ptr<const connection_snapshot>>& copies) {
  preferred_route_snapshot result;
  result.gateway = route.gateway;
  result.router_mac = route.router_mac;
  result.metric = route.metric;
  result.destination_prefix_length = route.destination_prefix_length;
  if (route.connection) {
    const auto found = copies.find(route.connection.get());
    // A route's connection normally belongs to the profile; copy it apart
    // when it does not, so the snapshot never points into live state.
    result.connection = found != copies.end()
                            ? found->second
                            : std::make_shared<const connection_snapshot>(connection_snapshot{
                                  route.connection->connectivity, route.connection->adapter});
  }
  return result;
}

}  // namespace

network_profile_snapshot make_snapshot(const network_profile& profile) {
  network_profile_snapshot s;
  s.network_id = profile.network_id;
  s.network_friendly_name = profile.network_friendly_name;
  s.has_generic_name = profile.has_generic_name;
  s.display_name = profile.display_name;
  s.connectivity = profile.connectivity;
  s.category = profile.category;
  s.kind = profile.kind;
  s.gateway_mac = profile.gateway_mac;
  s.date_time_record_created = profile.date_time_record_created;
  s.date_time_connected = profile.date_time_connected;
  std::map<const nevo_connection*, std::shared_ptr<const connection_snapshot>> copies;
  for (const auto& connection : profile.connections) {
    auto copy = std::make_shared<const connection_snapshot>(
        connection_snapshot{connection->connectivity, connection->adapter});
    copies.emplace(connection.get(), copy);
    s.connections.insert(std::move(copy));
  }
  s.preferred_route_ipv4 = copy_route(profile.preferred_route_ipv4, copies);
  s.preferred_route_ipv6 = copy_route(profile.preferred_route_ipv6, copies);
  return s;
}

}  // namespace vrl::nevo
