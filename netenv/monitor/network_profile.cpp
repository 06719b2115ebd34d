/*
 * Builds a network_profile_snapshot. The plain values are copied by slicing assignment, each
 * connection is copied into a connection_snapshot without its profile links, and each preferred
 * route is copied with its connection pointing at the copy of that same connection.
 */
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
  // A route with no connection keeps a null connection in the snapshot.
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
  // Assigns only the network_profile_values base; the containers are rebuilt below.
  static_cast<network_profile_values&>(s) = profile;
  // Keyed by the live connection's address, so a route and the connection set share one copy.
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
