/*
 * Derives network-list state from a netlink-style system_state snapshot. Each link that is up and
 * not loopback becomes a connection whose per-family connectivity comes from its usable addresses,
 * default route, resolved gateway neighbour and the system's best route. Connections are grouped
 * into networks by a name-based GUID built from the machine id and either the network's identity
 * (gateway MAC, DNS suffix, SSID) or, for unidentified and identifying ones, the adapter.
 * derive_memory carries across calls the time each link became unsettled, so a link shows as
 * identifying for a grace period before it becomes unidentified or is dropped. network_book keeps
 * the ordered list of known networks across passes, and diff_listings turns two listings into add,
 * delete, connectivity and property events.
 */
#include "netenv/internal/nlm_standin_derive.h"

#include <linux/if_addr.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "netenv/adapter_identity.h"
#include "platform/netlink_neighbour.h"
#include "platform/network_class_names.h"
#include "platform/network_list.h"
#include "platform/unicode.h"

namespace vrl::nevo::nlm_standin {

namespace {

namespace pnlm = platform::nlm;

// {5B0C1E8A-4F3D-4B8E-9A21-7C6D2E9F0B14}: connections, named by their adapter.
constexpr win::GUID kConnectionNamespace = {
    0x5B0C1E8A, 0x4F3D, 0x4B8E, {0x9A, 0x21, 0x7C, 0x6D, 0x2E, 0x9F, 0x0B, 0x14}};
// {A3E5D7C1-2B4F-4E6A-8C9D-1F0E3B5A7D92}: networks, named by machine and identity.
constexpr win::GUID kNetworkNamespace = {
    0xA3E5D7C1, 0x2B4F, 0x4E6A, {0x8C, 0x9D, 0x1F, 0x0E, 0x3B, 0x5A, 0x7D, 0x92}};

// Per family, from worst to best; the bits of each level.
enum level { none, no_traffic, subnet, local_net, internet };

// The internet level also carries the local-network bit, so level_of can test each level as a
// subset of the bits; none maps to 0.
std::uint32_t bits_of(level l, bool v6) {
  switch (l) {
    case no_traffic:
      return v6 ? pnlm::NLM_CONNECTIVITY_IPV6_NOTRAFFIC : pnlm::NLM_CONNECTIVITY_IPV4_NOTRAFFIC;
    case subnet:
      return v6 ? pnlm::NLM_CONNECTIVITY_IPV6_SUBNET : pnlm::NLM_CONNECTIVITY_IPV4_SUBNET;
    case local_net:
      return v6 ? pnlm::NLM_CONNECTIVITY_IPV6_LOCALNETWORK
                : pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
    case internet:
      return v6 ? pnlm::NLM_CONNECTIVITY_IPV6_LOCALNETWORK | pnlm::NLM_CONNECTIVITY_IPV6_INTERNET
                : pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK | pnlm::NLM_CONNECTIVITY_IPV4_INTERNET;
    case none:
      break;
  }
  return 0;
}

// Tries levels from best to worst and returns the first whose bits are all present. For example,
// local-network plus internet gives internet, the subnet bit alone gives subnet, and 0 gives none.
level level_of(std::uint32_t bits, bool v6) {
  for (const level l : {internet, local_net, subnet, no_traffic}) {
    const std::uint32_t b = bits_of(l, v6);
    if ((bits & b) == b) return l;
  }
  return none;
}

bool is_link_local(const nl::inet_address& a) {
  // IPv4 link-local range, or else the IPv6 link-local prefix (first ten bits).
  if (a.family == AF_INET) return a.octets[0] == 169 && a.octets[1] == 254;
  return a.octets[0] == 0xFE && (a.octets[1] & 0xC0) == 0x80;
}

// Deleted rows, rows with no family, link-local addresses, and tentative or failed
// duplicate-detection addresses do not count as an address.
bool usable_address(const nl::address_row& row) {
  return !row.deleted && row.address.family != 0 && !is_link_local(row.address) &&
         (row.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
}

// Upper-case pairs with no separator; empty input gives an empty string.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// One family of one link.
struct family_view {
  bool has_address = false;
  // Points into state.routes, so it is valid only while that state lives.
  const nl::route_row* default_route = nullptr;
  const nl::neighbour_row* gateway = nullptr;  // resolved only
  // True when the system's best route for this family uses this link and the same gateway.
  bool best = false;

  // A default route without a gateway (point-to-point) counts as reachable; otherwise the
  // gateway's neighbour must be resolved.
  bool reachable() const {
    return default_route && (default_route->gateway.family == 0 || gateway != nullptr);
  }
  // No address gives no_traffic; an address without a reachable default route gives subnet; a
  // reachable route gives internet only when it is the best route, and local_net otherwise.
  level connectivity() const {
    if (!has_address) return no_traffic;
    if (!default_route || !reachable()) return subnet;
    return best ? internet : local_net;
  }
};

family_view view_of(const system_state& state, std::uint32_t index, int family) {
  family_view v;
  for (const auto& a : state.addresses) {
    if (a.index == index && a.address.family == family && usable_address(a)) v.has_address = true;
  }
  for (const auto& r : state.routes) {
    // Only default routes (prefix length 0) of this link and family are considered; the lowest
    // metric wins and a tie keeps the first one found.
    if (r.deleted || r.family != family || r.index != index || r.prefix_length != 0) continue;
    if (!v.default_route || r.metric < v.default_route->metric) v.default_route = &r;
  }
  if (v.default_route && v.default_route->gateway.family != 0) {
    for (const auto& n : state.neighbours) {
      // If several neighbour rows match, the last one wins.
      if (n.index == index && n.address == v.default_route->gateway && !n.deleted &&
          platform::netlink::is_resolved(n)) {
        v.gateway = &n;
      }
    }
  }
  const auto& best = family == AF_INET ? state.best_v4 : state.best_v6;
  v.best =
      v.default_route && best && best->index == index && best->gateway == v.default_route->gateway;
  return v;
}

}  // namespace

win::GUID connection_id_of(const win::GUID& adapter_id) {
  // The same adapter id always gives the same connection id.
  return name_based_guid(kConnectionNamespace, guid_to_string(adapter_id));
}

win::GUID network_id_of(const std::string& machine_id, const derived_network& network) {
  // The machine id leads the name so equal networks on two machines get different ids, and each
  // class has its own prefix, so an id never changes class.
  std::string name = machine_id + "\n";
  switch (network.network_class) {
    case kClassIdentified:
      name += "mac:" + hex_of(network.gateway_mac) + "\nsuffix:" + network.dns_suffix +
              "\nssid:" + hex_of({network.ssid.begin(), network.ssid.end()});
      // Without a gateway address (a point-to-point default route) the
      // link itself tells such networks apart.
      if (network.gateway_mac.empty() && !network.connections.empty())
        name += "\nlink:" + guid_to_string(network.connections.front().adapter_id);
      break;
    case kClassUnidentified:
      // Unidentified and identifying networks are named by their adapter, so each such link forms
      // its own network.
      name += "unidentified:" + guid_to_string(network.connections.front().adapter_id);
      break;
    default:
      name += "identifying:" + guid_to_string(network.connections.front().adapter_id);
      break;
  }
  return name_based_guid(kNetworkNamespace, name);
}

derive_result derive_networks(const system_state& state, const std::string& machine_id,
                              std::int64_t now_ns, std::int64_t grace_ns, derive_memory& memory) {
  derive_result result;
  std::vector<const nl::link_row*> links;
  for (const auto& l : state.links) {
    // Only links that are present, up and not loopback are kept.
    if (!l.deleted && l.is_up() && (l.flags & IFF_LOOPBACK) == 0) links.push_back(&l);
  }
  // Sorting by index makes network order and merging the same on every pass.
  std::sort(links.begin(), links.end(), [](auto* a, auto* b) { return a->index < b->index; });

  // Rebuilt on each pass, so a link that settles is forgotten and a later unsettled spell starts a
  // new grace period.
  std::map<std::uint32_t, derive_memory::unsettled> still_unsettled;
  for (const auto* link : links) {
    const family_view v4 = view_of(state, link->index, AF_INET);
    const family_view v6 = view_of(state, link->index, AF_INET6);

    derived_network n;
    connection_record c;
    c.link_index = link->index;
    const ip::macaddr_lite permanent(link->permanent_address.data(),
                                     link->permanent_address.size());
    c.adapter_id = adapter_guid(machine_id, permanent, link->name);
    c.connection_id = connection_id_of(c.adapter_id);
    c.connectivity = bits_of(v4.connectivity(), false) | bits_of(v6.connectivity(), true);

    // The family that identifies: IPv4 when it has an address and a
    // default route, else IPv6.
    const family_view* routed = v4.has_address && v4.default_route   ? &v4
                                : v6.has_address && v6.default_route ? &v6
                                                                     : nullptr;
    bool unsettled = false;
    bool gone_when_settled = false;
    // A link with no usable address in either family is unsettled and is dropped once its grace
    // runs out.
    if (!v4.has_address && !v6.has_address) {
      unsettled = gone_when_settled = true;
    } else if (!routed) {
      n.network_class = kClassUnidentified;
    } else if (!routed->reachable()) {
      unsettled = true;
      n.network_class = kClassUnidentified;
    } else {
      n.network_class = kClassIdentified;
      if (routed->gateway) n.gateway_mac = routed->gateway->link_address;
      n.dns_suffix = state.dns_suffix;
      if (const auto s = state.ssids.find(link->index); s != state.ssids.end()) n.ssid = s->second;
    }
    if (unsettled) {
      const auto known = memory.unsettled_since.find(link->index);
      // A known start is kept only while the kind of unsettledness is unchanged; otherwise it is
      // now. On the very first pass the start is far in the past, so links already unsettled at
      // startup skip the grace, and halving the minimum keeps now_ns - since in range.
      const std::int64_t since =
          known != memory.unsettled_since.end() && known->second.no_address == gone_when_settled
              ? known->second.since
          : memory.first_done ? now_ns
                              : std::numeric_limits<std::int64_t>::min() / 2;
      still_unsettled[link->index] = {since, gone_when_settled};
      // For example, with since 10 s, grace 5 s and now 12 s, 2 < 5 gives identifying with
      // deadline 15 s; the earliest deadline over all links tells the caller when to derive again.
      if (now_ns - since < grace_ns) {
        n.network_class = kClassIdentifying;
        const std::int64_t deadline = since + grace_ns;
        if (!result.next_deadline_ns || deadline < *result.next_deadline_ns)
          result.next_deadline_ns = deadline;
      } else if (gone_when_settled) {
        // The grace has run out and there is still no address, so the link yields no network.
        continue;
      }
    }
    n.connections.push_back(c);
    // The id is computed after the connection is added because network_id_of reads
    // connections.front().
    n.id = network_id_of(machine_id, n);

    const auto same = std::find_if(result.networks.begin(), result.networks.end(),
                                   [&](const derived_network& m) { return m.id == n.id; });
    if (same == result.networks.end()) {
      n.connectivity = c.connectivity;
      result.networks.push_back(std::move(n));
      continue;
    }
    same->connections.push_back(c);
    std::uint32_t merged = 0;
    // Each family takes the better of the two levels, and the bits are rebuilt from them. For
    // example, IPv4 subnet on one link and internet on another gives internet.
    for (const bool ipv6 : {false, true}) {
      merged |= bits_of(
          std::max(level_of(same->connectivity, ipv6), level_of(c.connectivity, ipv6)), ipv6);
    }
    same->connectivity = merged;
  }
  // Setting first_done means later newly unsettled links start their grace from now.
  memory.unsettled_since = std::move(still_unsettled);
  memory.first_done = true;
  return result;
}

// ---- network_book -----------------------------------------------------------------

bool has_internet(std::uint32_t connectivity) {
  // True when either family has its internet bit.
  return (connectivity &
          (pnlm::NLM_CONNECTIVITY_IPV4_INTERNET | pnlm::NLM_CONNECTIVITY_IPV6_INTERNET)) != 0;
}

bool network_entry::is_connected_to_internet() const { return has_internet(connectivity); }

void network_book::remember(const std::vector<stored_profile>& profiles) {
  // Profiles become identified entries with no connections, appended in profile order; ids already
  // in the book are skipped, so current entries win.
  for (const auto& p : profiles) {
    if (entries_.count(p.id) != 0) continue;
    network_entry e;
    e.id = p.id;
    e.network_class = kClassIdentified;
    e.name = p.name;
    e.description = p.description;
    e.category = p.category;
    e.created = p.created;
    e.connected_at = p.connected_at;
    e.gateway_mac = p.gateway_mac;
    e.dns_suffix = p.dns_suffix;
    entries_[p.id] = std::move(e);
    order_.push_back(p.id);
  }
}

// Tries the base name, then the base name followed by " 2", " 3" and so on, returning the first
// name no entry uses.
std::wstring network_book::next_generic_name() const {
  auto taken = [&](const std::wstring& name) {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& e) { return e.second.name == name; });
  };
  std::wstring name = pnlm::kIdentifiedNetworkName;
  for (int n = 2; taken(name); ++n)
    name = pnlm::kIdentifiedNetworkName + (L" " + std::to_wstring(n));
  return name;
}

std::vector<win::GUID> network_book::apply(const std::vector<derived_network>& present,
                                           std::int64_t now) {
  std::vector<win::GUID> to_store;
  // Maps present ids to their networks; the pointers are valid only during this call.
  std::map<win::GUID, const derived_network*, guid_less_t> now_present;
  for (const auto& n : present) now_present[n.id] = &n;

  // Gone: identified ones stay, disconnected; the others go.
  for (auto it = order_.begin(); it != order_.end();) {
    // A network no longer present loses its connections and connectivity. An identified one stays,
    // disconnected, while any other is erased from both the map and the order.
    network_entry& e = entries_.at(*it);
    if (now_present.count(*it) == 0) {
      e.connections.clear();
      e.connectivity = 0;
      if (e.network_class != kClassIdentified) {
        entries_.erase(*it);
        it = order_.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (const auto& n : present) {
    auto found = entries_.find(n.id);
    const bool is_new = found == entries_.end();
    // A new entry is stamped with its creation time and named from its SSID or the next generic
    // name, or given the fixed unidentified or identifying name. An existing entry keeps its name
    // and class.
    if (is_new) {
      network_entry e;
      e.id = n.id;
      e.network_class = n.network_class;
      e.created = now;
      if (n.network_class == kClassIdentified) {
        e.name = n.ssid.empty() ? next_generic_name() : unicode::utf8_to_wide(n.ssid);
      } else {
        e.name = n.network_class == kClassUnidentified ? pnlm::kUnidentifiedNetworkName
                                                       : pnlm::kIdentifyingNetworkName;
      }
      e.description = e.name;
      found = entries_.emplace(n.id, std::move(e)).first;
      order_.push_back(n.id);
    }
    network_entry& e = found->second;
    // Read before the connections are replaced, so going from disconnected to connected stamps
    // connected_at and queues identified ids for storing, including remembered profiles seen for
    // the first time.
    const bool was_connected = e.is_connected();
    e.connections = n.connections;
    e.connectivity = n.connectivity;
    e.gateway_mac = n.gateway_mac;
    e.dns_suffix = n.dns_suffix;
    if (!was_connected) {
      e.connected_at = now;
      if (e.network_class == kClassIdentified) to_store.push_back(e.id);
    }
  }
  return to_store;
}

std::vector<network_entry> network_book::listing() const {
  std::vector<network_entry> out;
  out.reserve(order_.size());
  // Copies come out in insertion order, not id order.
  for (const auto& id : order_) out.push_back(entries_.at(id));
  return out;
}

const network_entry* network_book::find(const win::GUID& id) const {
  // Null for an unknown id; the pointer stays valid until that entry is erased.
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

bool network_book::set_name(const win::GUID& id, const std::wstring& name) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // The description always follows the name; an unknown id returns false and changes nothing.
  it->second.name = name;
  it->second.description = name;
  return true;
}

bool network_book::set_category(const win::GUID& id, std::int32_t category) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.category = category;
  return true;
}

stored_profile network_book::to_profile(const network_entry& e) {
  // Connections, connectivity and class are not part of the stored profile.
  return {e.id,      e.name,         e.description, e.category,
          e.created, e.connected_at, e.gateway_mac, e.dns_suffix};
}

std::vector<network_event> diff_listings(const std::vector<network_entry>& before,
                                         const std::vector<network_entry>& after) {
  std::vector<network_event> out;
  // Linear lookup, so a diff costs time proportional to the product of the two list sizes.
  auto find = [](const std::vector<network_entry>& list, const win::GUID& id) {
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    return it == list.end() ? nullptr : &*it;
  };
  for (const auto& old : before) {
    // Deletions are all emitted before any event for the current list.
    if (!find(after, old.id)) out.push_back({network_event::deleted, old.id, 0});
  }
  for (const auto& now : after) {
    const network_entry* old = find(before, now.id);
    if (!old) {
      // A new network is followed by a connectivity event for each of its connections.
      out.push_back({network_event::added, now.id, 0});
      for (const auto& c : now.connections)
        out.push_back({network_event::connection_connectivity, c.connection_id, c.connectivity});
      continue;
    }
    std::uint32_t flags = 0;
    auto ids = [](const network_entry& e) {
      std::vector<win::GUID> list;
      for (const auto& c : e.connections) list.push_back(c.connection_id);
      return list;
    };
    // The connection lists are compared in order, so a mere reordering still counts as a
    // connection change.
    if (ids(*old) != ids(now)) flags |= pnlm::NLM_NETWORK_PROPERTY_CHANGE_CONNECTION;
    if (old->description != now.description) flags |= pnlm::NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION;
    if (old->name != now.name) flags |= pnlm::NLM_NETWORK_PROPERTY_CHANGE_NAME;
    if (old->category != now.category) flags |= pnlm::NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE;
    // The network's own connectivity event comes before its property event, and all property
    // changes share one flags value.
    if (old->connectivity != now.connectivity)
      out.push_back({network_event::connectivity, now.id, now.connectivity});
    if (flags != 0) out.push_back({network_event::property, now.id, flags});
    for (const auto& c : now.connections) {
      const auto was =
          std::find_if(old->connections.begin(), old->connections.end(),
                       [&](const auto& o) { return o.connection_id == c.connection_id; });
      // A connection is reported when it is new or its connectivity changed; a removed connection
      // shows only in the connection-change flag.
      if (was == old->connections.end() || was->connectivity != c.connectivity)
        out.push_back({network_event::connection_connectivity, c.connection_id, c.connectivity});
    }
  }
  return out;
}

}  // namespace vrl::nevo::nlm_standin
