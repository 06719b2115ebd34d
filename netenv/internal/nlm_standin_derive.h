// How the Network List Manager stand-in turns the kernel's state into
// networks and connections (see netenv/nlm_standin.h for the rules), in two
// pure steps that tests drive with tables:
//
//   derive_networks  kernel state -> the networks present now, each with its
//                    id, class, identity and connections;
//   network_book     what the process knows of networks: names, categories,
//                    times, the ones remembered from storage; merges each
//                    derivation into that and says which records to store.
//
// Not thread-safe: the stand-in's engine owns both under its lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netenv/id_text.h"
#include "platform/netlink_route.h"
#include "platform/win32.h"

namespace vrl::nevo::nlm_standin {

namespace nl = platform::netlink;

// The kernel's state as one reading.
struct system_state {
  std::vector<nl::link_row> links;
  std::vector<nl::address_row> addresses;
  std::vector<nl::route_row> routes;
  std::vector<nl::neighbour_row> neighbours;
  std::optional<nl::route_row> best_v4;  // the kernel's best default route
  std::optional<nl::route_row> best_v6;
  std::string dns_suffix;
  std::map<std::uint32_t, std::string> ssids;  // raw SSID bytes by link index
};

inline constexpr int kClassIdentifying = 1;
inline constexpr int kClassIdentified = 2;
inline constexpr int kClassUnidentified = 3;

struct connection_record {
  win::GUID adapter_id;
  win::GUID connection_id;
  std::uint32_t connectivity = 0;
  std::uint32_t link_index = 0;
  friend bool operator==(const connection_record&, const connection_record&) = default;
};

struct derived_network {
  win::GUID id;
  int network_class = kClassIdentifying;
  std::vector<std::uint8_t> gateway_mac;  // identified through a gateway
  std::string dns_suffix;
  std::string ssid;  // raw bytes
  std::vector<connection_record> connections;
  std::uint32_t connectivity = 0;
};

// What derive_networks keeps between readings: since when each link is
// unsettled for its reason (steady nanoseconds), and whether a reading was
// made before. A new reason (an address came, its gateway is unresolved)
// starts a new grace.
struct derive_memory {
  struct unsettled {
    std::int64_t since = 0;
    bool no_address = false;
  };
  std::map<std::uint32_t, unsettled> unsettled_since;
  bool first_done = false;
};

struct derive_result {
  std::vector<derived_network> networks;  // by first connection's link index
  // When the next unsettled link's grace ends (steady ns): read again then.
  std::optional<std::int64_t> next_deadline_ns;
};

// The networks of `state` at steady time `now_ns`. A link unsettled at the
// first reading counts as settled (its grace passed long ago): what a
// report lists at start is never "Identifying..." for lack of history.
derive_result derive_networks(const system_state& state, const std::string& machine_id,
                              std::int64_t now_ns, std::int64_t grace_ns, derive_memory& memory);

// Ids: UUID version 5 in namespaces of ours.
win::GUID connection_id_of(const win::GUID& adapter_id);
win::GUID network_id_of(const std::string& machine_id, const derived_network& network);

// Events come in bursts (a link coming up brings its addresses, routes and
// neighbours): the state is read again once they stop for `quiet`, but
// never later than `longest` after the first. Times in steady ns.
struct debounce {
  std::optional<std::int64_t> first, last;
  void note(std::int64_t now) {
    if (!first) first = now;
    last = now;
  }
  // When to read; nothing while no event waits.
  std::optional<std::int64_t> deadline(std::int64_t quiet, std::int64_t longest) const {
    if (!first) return std::nullopt;
    return std::min(*last + quiet, *first + longest);
  }
};

// ---- What the process knows of networks -------------------------------------------

// Whether connectivity bits say Internet in either family.
bool has_internet(std::uint32_t connectivity);

// One network as the manager hands it out. Times are local FILETIMEs in
// 100-ns ticks.
struct network_entry {
  win::GUID id;
  int network_class = kClassIdentified;
  std::wstring name;
  std::wstring description;
  std::int32_t category = 0;
  std::int64_t created = 0;
  std::int64_t connected_at = 0;
  std::vector<connection_record> connections;  // empty while disconnected
  std::uint32_t connectivity = 0;
  std::vector<std::uint8_t> gateway_mac;
  std::string dns_suffix;

  bool is_connected() const { return !connections.empty(); }
  bool is_connected_to_internet() const;
};

// A network remembered by the store.
struct stored_profile {
  win::GUID id;
  std::wstring name;
  std::wstring description;
  std::int32_t category = 0;
  std::int64_t created = 0;
  std::int64_t connected_at = 0;
  std::vector<std::uint8_t> gateway_mac;
  std::string dns_suffix;
};

class network_book {
 public:
  // Takes the remembered networks in as disconnected ones.
  void remember(const std::vector<stored_profile>& profiles);
  // Merges one derivation made at local time `now`; returns the ids of
  // identified networks whose stored record changed (new, or connected
  // again).
  std::vector<win::GUID> apply(const std::vector<derived_network>& present, std::int64_t now);
  // Every network listed: present ones, and identified ones seen before or
  // remembered (disconnected), in order of first sight.
  std::vector<network_entry> listing() const;
  const network_entry* find(const win::GUID& id) const;
  // Sets a listed network's name (and description) or category; false when
  // there is no such network.
  bool set_name(const win::GUID& id, const std::wstring& name);
  bool set_category(const win::GUID& id, std::int32_t category);

  static stored_profile to_profile(const network_entry& entry);

 private:
  std::wstring next_generic_name() const;

  std::map<win::GUID, network_entry, guid_less_t> entries_;
  std::vector<win::GUID> order_;
};

// The events of one change of listing, in the order they are raised. A
// connection's properties (its domain type) never change here: the sixth
// event is never raised.
struct network_event {
  enum kind { added, deleted, connectivity, property, connection_connectivity };
  kind what;
  win::GUID id;             // network, or connection for the connection kinds
  std::uint32_t value = 0;  // connectivity or property flags
};

std::vector<network_event> diff_listings(const std::vector<network_entry>& before,
                                         const std::vector<network_entry>& after);

}  // namespace vrl::nevo::nlm_standin
