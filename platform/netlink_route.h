// rtnetlink messages read into plain rows: links, addresses, routes and
// neighbours as the kernel reports them in dumps and events. The rows keep
// Linux's own numbers (AF_INET 2, AF_INET6 10, ARPHRD_*, IF_OPER_*); turning
// them into the libraries' terms is the caller's work.
//
// Each decoder reads one message of its type and gives nothing for a
// message too short for its fixed header or of another type; malformed
// attributes after the header end the reading of that message with what was
// read so far. Pure; any thread; nothing throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/netlink_message.h"

namespace vrl::platform::netlink {

// An address of either family in network order; family 0 when absent.
struct inet_address {
  std::uint16_t family = 0;  // AF_INET or AF_INET6
  std::uint8_t octets[16] = {};

  // From an attribute of exactly 4 (IPv4) or 16 (IPv6) bytes of `family`.
  static inet_address from(std::uint16_t family, bytes payload) noexcept;
  std::size_t size() const noexcept;
  bool is_unspecified() const noexcept;
  friend auto operator<=>(const inet_address& a, const inet_address& b) noexcept {
    if (a.family != b.family) return a.family <=> b.family;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a.octets[i] != b.octets[i]) return a.octets[i] <=> b.octets[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const inet_address& a, const inet_address& b) noexcept {
    return (a <=> b) == 0;
  }
};

struct link_row {
  bool deleted = false;  // RTM_DELLINK
  std::uint32_t index = 0;
  std::uint16_t arphrd = 0;
  std::uint32_t flags = 0;      // IFF_*
  std::uint8_t oper_state = 0;  // IF_OPER_*
  std::uint32_t mtu = 0;
  std::string name;
  std::string alias;                            // IFLA_IFALIAS
  std::string kind;                             // IFLA_LINKINFO / IFLA_INFO_KIND ("veth", "bridge")
  std::vector<std::uint8_t> address;            // IFLA_ADDRESS
  std::vector<std::uint8_t> permanent_address;  // IFLA_PERM_ADDRESS, real hardware only
  // What IFLA_AF_SPEC says of each family on the link.
  struct family_settings {
    bool enabled = false;  // present (IPv6: and not disabled)
    bool forwarding = false;
    std::uint32_t mtu = 0;  // IPv6's own; IPv4 uses the link's
    friend bool operator==(const family_settings&, const family_settings&) = default;
  };
  family_settings inet, inet6;

  // Up: operationally up, or state unknown while the driver says running.
  bool is_up() const noexcept;
};

struct address_row {
  bool deleted = false;  // RTM_DELADDR
  std::uint32_t index = 0;
  std::uint8_t prefix_length = 0;
  std::uint8_t scope = 0;
  std::uint32_t flags = 0;  // IFA_F_*, from IFA_FLAGS when present
  inet_address address;     // IFA_LOCAL, else IFA_ADDRESS
};

// One next hop of a unicast route; a multipath route gives one row per hop.
struct route_row {
  bool deleted = false;  // RTM_DELROUTE
  bool replace = false;  // NLM_F_REPLACE: takes the place of the instance of its metric
  std::uint16_t family = 0;
  std::uint32_t table = 0;
  std::uint8_t protocol = 0;
  std::uint8_t prefix_length = 0;
  inet_address destination;  // family 0 with prefix 0: the default
  inet_address gateway;      // family 0 for an on-link route
  std::uint32_t index = 0;   // output interface
  std::uint32_t metric = 0;  // RTA_PRIORITY

  // What names a route apart from its metric: Linux keys routes by their
  // metric too, so several instances may share this.
  auto identity() const noexcept {
    return std::tie(family, table, prefix_length, destination, gateway, index);
  }
};

struct neighbour_row {
  bool deleted = false;  // RTM_DELNEIGH
  std::uint32_t index = 0;
  std::uint16_t state = 0;  // NUD_*
  std::uint8_t flags = 0;   // NTF_*
  inet_address address;
  std::vector<std::uint8_t> link_address;  // empty while unresolved
};

std::optional<link_row> decode_link(const message& m);
std::optional<address_row> decode_address(const message& m);
// The rows of a unicast route outside the local table, one per next hop;
// empty for anything else (local, broadcast, multicast, unreachable and
// other types, cloned cache entries, a message that is not a route).
std::vector<route_row> decode_route(const message& m);
std::optional<neighbour_row> decode_neighbour(const message& m);

// The routes of the machine as the libraries count them: instances of one
// route that differ only in their metric are one route, with the smallest
// metric. Feed it the rows of a dump or of events; it says what each row
// changed for that view. Not thread-safe: one owner.
class route_table {
 public:
  enum class change { added, changed, deleted };
  struct event {
    change what;
    route_row before;  // the route as it was (not for added)
    route_row after;   // the route as it is now (not for deleted)
  };

  // Applies one row (an instance added, replaced or deleted) and returns
  // what it did to the routes, nothing when the view did not change. A
  // replacing row also ends the instance it replaced: the kernel reports
  // no deletion for it.
  std::vector<event> apply(const route_row& row);
  // The same, appending the events to `out`. Each change of an instance is
  // made together with its event: where memory runs short (std::bad_alloc)
  // the table holds exactly the changes whose events `out` holds.
  void apply(const route_row& row, std::vector<event>& out);

  // Every route once, with its smallest metric.
  std::vector<route_row> routes() const;

  // Ends the instances of `family` through the links `indexes` that
  // `current` (a fresh reading) no longer holds, and returns what that did.
  // For the routes the kernel removes without a message: IPv4 routes of a
  // link that goes down or away, or loses its last IPv4 address.
  std::vector<event> drop_vanished(std::uint16_t family, const std::set<std::uint32_t>& indexes,
                                   const route_table& current);
  // The same, appending the events to `out`, each with its change as apply
  // makes them.
  void drop_vanished(std::uint16_t family, const std::set<std::uint32_t>& indexes,
                     const route_table& current, std::vector<event>& out);

 private:
  using key = std::tuple<std::uint16_t, std::uint32_t, std::uint8_t, inet_address, inet_address,
                         std::uint32_t>;
  using instances = std::map<std::uint32_t, route_row>;  // by metric

  void apply_instance(const key& k, const route_row& row, bool remove, std::vector<event>& out);

  std::map<key, instances> routes_;
};

}  // namespace vrl::platform::netlink
