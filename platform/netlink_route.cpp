/*
 * Decodes rtnetlink link, address, route and neighbour messages into rows, and keeps route_table:
 * a map from a route's identity to its instances ordered by metric. The decoders index each
 * message's attributes after the fixed header and copy out only the attributes present. Route
 * decoding drops non-unicast, cloned and local-table routes and splits a multipath route into one
 * row per hop. Both route_table::apply and drop_vanished route every instance change through
 * apply_instance. It compares the smallest-metric instance before and after the change to decide
 * between an added, changed or deleted event, or none.
 */
#include "platform/netlink_route.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

namespace vrl::platform::netlink {

inet_address inet_address::from(std::uint16_t family, bytes payload) noexcept {
  inet_address out;
  // Any other family, or a payload of another length, gives family 0; for example, a 16-byte
  // payload with AF_INET.
  const std::size_t size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (size == 0 || payload.size() != size) return out;
  out.family = family;
  std::copy(payload.begin(), payload.end(), out.octets);
  return out;
}

std::size_t inet_address::size() const noexcept {
  return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// With family 0 the size is 0, so all_of over the empty range gives true.
bool inet_address::is_unspecified() const noexcept {
  return std::all_of(octets, octets + size(), [](std::uint8_t b) { return b == 0; });
}

bool link_row::is_up() const noexcept {
  return oper_state == IF_OPER_UP || (oper_state == IF_OPER_UNKNOWN && (flags & IFF_RUNNING));
}

namespace {

std::vector<std::uint8_t> to_vector(bytes data) { return {data.begin(), data.end()}; }

}  // namespace

namespace {

// The n-th 32-bit entry of a devconf array (IFLA_INET_CONF, IFLA_INET6_CONF).
std::optional<std::uint32_t> conf_entry(const attribute& conf, std::size_t n) {
  // Entry n spans bytes n*4 to n*4+3; for example, n = 2 needs at least 12 bytes.
  if (conf.payload.size() < (n + 1) * 4) return std::nullopt;
  return read_struct<std::uint32_t>(conf.payload.subspan(n * 4));
}

void read_family_settings(const attribute& spec, link_row& row) {
  // Indexed up to AF_INET6, the larger of the two family numbers looked up.
  const auto families = index_attributes(spec.payload, AF_INET6);
  if (families[AF_INET]) {
    row.inet.enabled = true;
    // IPv4 takes the link's MTU, so decode_link must read IFLA_MTU before calling this.
    row.inet.mtu = row.mtu;
    const auto a = index_attributes(families[AF_INET]->payload, IFLA_INET_CONF);
    if (a[IFLA_INET_CONF]) {
      // The IPV4_DEVCONF_* numbers start at 1 while the array starts at 0, hence the minus one;
      // the IPv6 DEVCONF_* numbers below start at 0 and are used as they stand.
      row.inet.forwarding =
          conf_entry(*a[IFLA_INET_CONF], IPV4_DEVCONF_FORWARDING - 1).value_or(0) != 0;
    }
  }
  if (families[AF_INET6]) {
    const auto a = index_attributes(families[AF_INET6]->payload, IFLA_INET6_CONF);
    // A present IPv6 family without IFLA_INET6_CONF counts as enabled; with it, a nonzero
    // disable_ipv6 entry turns it off.
    row.inet6.enabled = true;
    if (a[IFLA_INET6_CONF]) {
      const attribute& conf = *a[IFLA_INET6_CONF];
      row.inet6.enabled = conf_entry(conf, DEVCONF_DISABLE_IPV6).value_or(0) == 0;
      row.inet6.forwarding = conf_entry(conf, DEVCONF_FORWARDING).value_or(0) != 0;
      row.inet6.mtu = conf_entry(conf, DEVCONF_MTU6).value_or(0);
    }
  }
}

}  // namespace

std::optional<link_row> decode_link(const message& m) {
  if (m.type != RTM_NEWLINK && m.type != RTM_DELLINK) return std::nullopt;
  const auto header = read_struct<ifinfomsg>(m.payload);
  if (!header) return std::nullopt;
  link_row row;
  row.deleted = m.type == RTM_DELLINK;
  row.index = static_cast<std::uint32_t>(header->ifi_index);
  row.arphrd = header->ifi_type;
  row.flags = header->ifi_flags;
  // IFLA_PERM_ADDRESS is the highest attribute type read here, so the index must reach it.
  const auto a = index_attributes(after_struct<ifinfomsg>(m.payload), IFLA_PERM_ADDRESS);
  if (a[IFLA_IFNAME]) row.name = a[IFLA_IFNAME]->string();
  if (a[IFLA_IFALIAS]) row.alias = a[IFLA_IFALIAS]->string();
  // A malformed payload leaves 0 instead of failing the row.
  if (a[IFLA_OPERSTATE]) row.oper_state = a[IFLA_OPERSTATE]->u8().value_or(0);
  if (a[IFLA_MTU]) row.mtu = a[IFLA_MTU]->u32().value_or(0);
  if (a[IFLA_ADDRESS]) row.address = to_vector(a[IFLA_ADDRESS]->payload);
  if (a[IFLA_PERM_ADDRESS]) row.permanent_address = to_vector(a[IFLA_PERM_ADDRESS]->payload);
  if (a[IFLA_LINKINFO]) {
    const auto info = index_attributes(a[IFLA_LINKINFO]->payload, IFLA_INFO_KIND);
    if (info[IFLA_INFO_KIND]) row.kind = info[IFLA_INFO_KIND]->string();
  }
  if (a[IFLA_AF_SPEC]) read_family_settings(*a[IFLA_AF_SPEC], row);
  return row;
}

std::optional<address_row> decode_address(const message& m) {
  if (m.type != RTM_NEWADDR && m.type != RTM_DELADDR) return std::nullopt;
  const auto header = read_struct<ifaddrmsg>(m.payload);
  if (!header) return std::nullopt;
  address_row row;
  row.deleted = m.type == RTM_DELADDR;
  row.index = header->ifa_index;
  row.prefix_length = header->ifa_prefixlen;
  row.scope = header->ifa_scope;
  row.flags = header->ifa_flags;
  const auto a = index_attributes(after_struct<ifaddrmsg>(m.payload), IFA_FLAGS);
  // IFA_LOCAL is the address itself; IFA_ADDRESS is the peer on
  // point-to-point links and the address elsewhere.
  if (a[IFA_LOCAL]) row.address = inet_address::from(header->ifa_family, a[IFA_LOCAL]->payload);
  // IFA_ADDRESS is used only when IFA_LOCAL is absent or of the wrong size, which leaves family 0.
  if (row.address.family == 0 && a[IFA_ADDRESS]) {
    row.address = inet_address::from(header->ifa_family, a[IFA_ADDRESS]->payload);
  }
  // IFA_FLAGS carries the full 32-bit flags; if it is malformed, the header's 8-bit flags stay.
  if (a[IFA_FLAGS]) row.flags = a[IFA_FLAGS]->u32().value_or(row.flags);
  return row;
}

std::vector<route_row> decode_route(const message& m) {
  std::vector<route_row> rows;
  if (m.type != RTM_NEWROUTE && m.type != RTM_DELROUTE) return rows;
  const auto header = read_struct<rtmsg>(m.payload);
  // Broadcast, local, unreachable and other route types, and cloned cache entries, give no rows at
  // all.
  if (!header || header->rtm_type != RTN_UNICAST || (header->rtm_flags & RTM_F_CLONED)) return rows;
  route_row row;
  row.deleted = m.type == RTM_DELROUTE;
  // Replacement is read from the netlink header's flags, not from the route header.
  row.replace = (m.flags & NLM_F_REPLACE) != 0;
  row.family = header->rtm_family;
  row.table = header->rtm_table;
  row.protocol = header->rtm_protocol;
  row.prefix_length = header->rtm_dst_len;
  const auto a = index_attributes(after_struct<rtmsg>(m.payload), RTA_MAX);
  // RTA_TABLE holds the full table id, which may exceed what the header's 8-bit field can carry.
  if (a[RTA_TABLE]) row.table = a[RTA_TABLE]->u32().value_or(row.table);
  // Checked after RTA_TABLE so a local route is dropped whichever field named its table.
  if (row.table == RT_TABLE_LOCAL) return rows;
  if (a[RTA_DST]) row.destination = inet_address::from(row.family, a[RTA_DST]->payload);
  if (row.destination.family == 0) row.destination.family = row.family;  // the default: all zero
  if (a[RTA_PRIORITY]) row.metric = a[RTA_PRIORITY]->u32().value_or(0);
  if (a[RTA_OIF]) row.index = a[RTA_OIF]->u32().value_or(0);
  if (a[RTA_GATEWAY]) row.gateway = inet_address::from(row.family, a[RTA_GATEWAY]->payload);
  if (!a[RTA_MULTIPATH]) {
    rows.push_back(row);
    return rows;
  }
  // struct rtnexthop records, each followed by its own attributes.
  bytes rest = a[RTA_MULTIPATH]->payload;
  while (const auto hop = read_struct<rtnexthop>(rest)) {
    // A hop shorter than its own header, or longer than what is left, ends the loop; the hops
    // already read are kept.
    if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > rest.size()) break;
    route_row one = row;
    one.index = static_cast<std::uint32_t>(hop->rtnh_ifindex);
    // Cleared so that a hop without RTA_GATEWAY is on-link, not given the route's top-level
    // gateway.
    one.gateway = {};
    // The hop's attributes lie after its aligned header; min clamps their length to 0 when
    // rtnh_len is no larger than that header.
    const auto hop_attributes = index_attributes(
        rest.subspan(
            align(sizeof(rtnexthop)),
            hop->rtnh_len - std::min<std::size_t>(hop->rtnh_len, align(sizeof(rtnexthop)))),
        RTA_GATEWAY);
    if (hop_attributes[RTA_GATEWAY]) {
      one.gateway = inet_address::from(row.family, hop_attributes[RTA_GATEWAY]->payload);
    }
    rows.push_back(one);
    // Steps to the next hop by the aligned length, clamped to the remainder so subspan never runs
    // past the end.
    rest = rest.subspan(std::min(align(hop->rtnh_len), rest.size()));
  }
  return rows;
}

std::optional<neighbour_row> decode_neighbour(const message& m) {
  if (m.type != RTM_NEWNEIGH && m.type != RTM_DELNEIGH) return std::nullopt;
  const auto header = read_struct<ndmsg>(m.payload);
  if (!header) return std::nullopt;
  neighbour_row row;
  row.deleted = m.type == RTM_DELNEIGH;
  row.index = static_cast<std::uint32_t>(header->ndm_ifindex);
  row.state = header->ndm_state;
  row.flags = header->ndm_flags;
  // NDA_LLADDR is the highest attribute type read here.
  const auto a = index_attributes(after_struct<ndmsg>(m.payload), NDA_LLADDR);
  if (a[NDA_DST]) row.address = inet_address::from(header->ndm_family, a[NDA_DST]->payload);
  // Unresolved entries carry no NDA_LLADDR, so link_address stays empty for them.
  if (a[NDA_LLADDR]) row.link_address = to_vector(a[NDA_LLADDR]->payload);
  return row;
}

void route_table::apply_instance(const key& k, const route_row& row, bool remove,
                                 std::vector<event>& out) {
  // Room for the event before the change, so that the one never comes
  // without the other.
  if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(4, out.capacity() * 2));
  auto found = routes_.find(k);
  std::optional<route_row> before;
  // The map is ordered by metric, so begin() is the smallest-metric instance, the one the view
  // shows.
  if (found != routes_.end()) before = found->second.begin()->second;
  if (remove) {
    // Removing an instance the table does not hold changes nothing and yields no event.
    if (found == routes_.end() || found->second.erase(row.metric) == 0) return;
    if (found->second.empty()) {
      routes_.erase(found);
      // The last instance is gone, so the route itself is deleted.
      out.push_back({change::deleted, *before, {}});
      return;
    }
  } else {
    const bool made = found == routes_.end();
    if (made) found = routes_.emplace(k, instances{}).first;
    route_row kept = row;
    // Stored rows are plain instances; the event flags belong only to the incoming message.
    kept.deleted = false;
    kept.replace = false;
    try {
      found->second.insert_or_assign(row.metric, kept);
    } catch (const std::bad_alloc&) {
      // A route without instances is none.
      if (made) routes_.erase(found);
      throw;
    }
  }
  const route_row& after = found->second.begin()->second;
  if (!before) {
    out.push_back({change::added, {}, after});
  } else if (before->metric != after.metric || before->protocol != after.protocol) {
    out.push_back({change::changed, *before, after});
  }
}

std::vector<route_table::event> route_table::apply(const route_row& row) {
  std::vector<event> out;
  apply(row, out);
  return out;
}

void route_table::apply(const route_row& row, std::vector<event>& out) {
  // Same fields and order as route_row::identity, leaving the metric out.
  const key k{row.family, row.table, row.prefix_length, row.destination, row.gateway, row.index};
  if (row.replace && !row.deleted) {
    // The replaced instance had this destination and metric in this table
    // and another next hop.
    std::vector<std::pair<key, route_row>> replaced;
    // Collected first, because apply_instance erases from routes_ and would break this iteration.
    for (const auto& [other, kept] : routes_) {
      // The row's own key is skipped: insert_or_assign below replaces that instance in place.
      if (other == k) continue;
      const auto& [family, table, prefix, destination, gateway, index] = other;
      if (family == row.family && table == row.table && prefix == row.prefix_length &&
          destination == row.destination && kept.count(row.metric) != 0) {
        replaced.emplace_back(other, kept.at(row.metric));
      }
    }
    for (const auto& [other, old] : replaced) apply_instance(other, old, true, out);
  }
  apply_instance(k, row, row.deleted, out);
}

std::vector<route_table::event> route_table::drop_vanished(std::uint16_t family,
                                                           const std::set<std::uint32_t>& indexes,
                                                           const route_table& current) {
  std::vector<event> out;
  drop_vanished(family, indexes, current, out);
  return out;
}

void route_table::drop_vanished(std::uint16_t family, const std::set<std::uint32_t>& indexes,
                                const route_table& current, std::vector<event>& out) {
  std::vector<std::pair<key, route_row>> gone;
  for (const auto& [k, kept] : routes_) {
    // Element 0 of the key is the family and element 5 the output interface index.
    if (std::get<0>(k) != family || indexes.count(std::get<5>(k)) == 0) continue;
    const auto now = current.routes_.find(k);
    for (const auto& [metric, row] : kept) {
      // An instance counts as gone when `current` lacks its key or lacks that metric under the
      // key.
      if (now == current.routes_.end() || now->second.count(metric) == 0) gone.emplace_back(k, row);
    }
  }
  for (const auto& [k, row] : gone) apply_instance(k, row, true, out);
}

std::vector<route_row> route_table::routes() const {
  std::vector<route_row> out;
  // begin() gives each route's smallest-metric instance.
  for (const auto& [k, kept] : routes_) out.push_back(kept.begin()->second);
  return out;
}

}  // namespace vrl::platform::netlink
