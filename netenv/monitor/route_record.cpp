/*
 * Compares route records and builds them from IP Helper forward rows. Both same_route overloads
 * match on LUID, interface index, next hop and prefix length. route_changed adds the metric to
 * that identity. make_route_record copies the row's fields and takes the GUID from the listed map
 * when it holds the LUID, otherwise from the loader. It then asks the resolver for the gateway's
 * physical address, bounded by the deadline if one is given.
 */
#include "netenv/monitor/route_record.h"

namespace vrl::nevo {

bool same_route(const route_record& a, const route_record& b) noexcept {
  return a.luid == b.luid && a.m_index == b.m_index && a.m_next_hop.compare(b.m_next_hop) == 0 &&
         a.m_prefix_length == b.m_prefix_length;
}

bool same_route(const route_record& a, const MIB_IPFORWARD_ROW2& row) noexcept {
  return a.luid == row.InterfaceLuid && a.m_index == row.InterfaceIndex &&
         a.m_next_hop.compare(row.NextHop) == 0 &&
         a.m_prefix_length == row.DestinationPrefix.PrefixLength;
}

bool route_changed(const route_record& kept, const route_record& fresh) noexcept {
  return !same_route(kept, fresh) || kept.m_metric != fresh.m_metric;
}

route_record make_route_record(const MIB_IPFORWARD_ROW2& row, ip_helper_api_loader_intf& loader,
                               mac_resolver_intf& resolver,
                               std::optional<std::chrono::steady_clock::time_point> mac_deadline,
                               const interface_guids* guids) {
  route_record record;
  record.luid = row.InterfaceLuid;
  record.m_next_hop = row.NextHop;
  // With no map the iterator is default-constructed, but it is read only after `guids` has been
  // checked for null.
  const auto listed = guids ? guids->find(row.InterfaceLuid) : interface_guids::const_iterator{};
  record.m_interface_guid = guids && listed != guids->end()
                                ? listed->second
                                : loader.convert_interface_luid_to_guid(row.InterfaceLuid);
  record.m_index = row.InterfaceIndex;
  record.m_metric = row.Metric;
  record.m_prefix_length = row.DestinationPrefix.PrefixLength;
  // With a deadline the wait ends at that time point; without one the resolver chooses its own
  // wait.
  record.m_router_mac =
      mac_deadline ? resolver.find_mac_for_ip_until(record.m_next_hop, record.luid, *mac_deadline)
                   : resolver.find_mac_for_ip(record.m_next_hop, record.luid);
  return record;
}

}  // namespace vrl::nevo
