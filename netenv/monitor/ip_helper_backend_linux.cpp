/*
 * Translates Linux netlink traffic into IP Helper-style rows and WLAN records. rtnetlink provides
 * links, addresses, routes and neighbours, and nl80211 provides Wi-Fi. Listing methods open a
 * NETLINK_ROUTE socket for each dump and decode the messages into link, address and route rows.
 * They then build MIB_* or IP_ADAPTER_ADDRESSES entries from those rows. Notification methods
 * start an nl::watch whose callback turns each event into a row plus a notification type. A
 * link_namer turns kernel link indexes into LUIDs, GUIDs and cached details; listings feed it a
 * fresh link dump through live() before naming links. The wireless backend resolves the nl80211
 * family id once, and each session serializes its own generic socket with a mutex.
 */
#include <linux/genetlink.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "netenv/adapter_identity.h"
#include "netenv/id_text.h"
#include "netenv/monitor/internal/link_namer.h"
#include "netenv/monitor/ip_helper_backend.h"
#include "platform/last_error.h"
#include "platform/link_details.h"
#include "platform/netlink_best_route.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_neighbour.h"
#include "platform/netlink_watch.h"
#include "platform/netlink_wifi.h"
#include "platform/thread_cancel.h"
#include "platform/unicode.h"

namespace vrl::nevo {

namespace nl = platform::netlink;

namespace {

// Any value other than kAfInet or kAfInet6, kAfUnspec included, becomes AF_UNSPEC, which asks the
// kernel for every family.
int to_linux_family(std::uint16_t family) {
  return family == kAfInet ? AF_INET : family == kAfInet6 ? AF_INET6 : AF_UNSPEC;
}

// The number of octets copied follows a.size(), so it depends on the netlink family. For a family
// that is neither AF_INET nor AF_INET6, out.family stays as constructed.
ip::addr to_addr(const nl::inet_address& a) {
  ip::addr out;
  if (a.family == AF_INET) out.family = ip::addr::kIPv4;
  if (a.family == AF_INET6) out.family = ip::addr::kIPv6;
  std::copy(a.octets, a.octets + a.size(), out.address);
  return out;
}

// out.size() is read after out.family is set, so the copy length follows the ip::addr's family.
nl::inet_address to_inet(const ip::addr& a) {
  nl::inet_address out;
  if (a.family == ip::addr::kIPv4) out.family = AF_INET;
  if (a.family == ip::addr::kIPv6) out.family = AF_INET6;
  std::copy(a.address, a.address + out.size(), out.octets);
  return out;
}

// The unspecified address of a Linux family, as ip::addr.
ip::addr unspecified(int family) {
  // Converts a default inet_address that has only the family set. The result keeps the family so
  // that a gateway-less route still reports a next hop of its own family.
  nl::inet_address a;
  a.family = static_cast<std::uint16_t>(family);
  return to_addr(a);
}

// A dump that kept changing is reported as ERROR_BUFFER_OVERFLOW. Every other errno goes through
// error_from_errno.
win::DWORD dump_error(int error) {
  return error == nl::socket::kDumpStillChanging ? win::ERROR_BUFFER_OVERFLOW
                                                 : win::error_from_errno(error);
}

// Each dump below answers kDumpStillChanging with the rows of the last
// pass in `out`, another error with `out` untouched.
int dump(nl::watch_kind kind, int family, std::vector<nl::message>& out, nl::dump_result& keep) {
  // `keep` belongs to the caller and stays alive while the caller decodes `messages`. The socket
  // lives only for this one dump.
  nl::socket requests;
  if (const int error = requests.open(NETLINK_ROUTE); error != 0) return error;
  nl::message_builder request = nl::dump_request(kind, family);
  const int error = requests.dump(request, keep);
  // Copies the messages out before the error is looked at, so a failed dump still hands back
  // whatever its last pass held.
  keep.for_each([&](const nl::message& m) { out.push_back(m); });
  return error;
}

// Appends to `out` and does not replace it. Messages that decode_link rejects are dropped, and the
// dump's error is returned even when rows were appended.
int dump_links(std::vector<nl::link_row>& out) {
  nl::dump_result keep;
  std::vector<nl::message> messages;
  const int error = dump(nl::watch_kind::links, AF_UNSPEC, messages, keep);
  for (const auto& m : messages) {
    if (auto row = nl::decode_link(m)) out.push_back(std::move(*row));
  }
  return error;
}

// With AF_UNSPEC, addresses of both families come back. Rows are appended and undecodable messages
// are skipped.
int dump_addresses(int family, std::vector<nl::address_row>& out) {
  nl::dump_result keep;
  std::vector<nl::message> messages;
  const int error = dump(nl::watch_kind::addresses, family, messages, keep);
  for (const auto& m : messages) {
    if (auto row = nl::decode_address(m)) out.push_back(*row);
  }
  return error;
}

// The routes of the family, instances differing only in metric folded.
int dump_routes(int family, std::vector<nl::route_row>& out) {
  nl::dump_result keep;
  std::vector<nl::message> messages;
  const int error = dump(nl::watch_kind::routes, family, messages, keep);
  // Unlike the link and address dumps, a hard error returns here before `out` is touched. A
  // still-changing dump is still folded.
  if (error != 0 && error != nl::socket::kDumpStillChanging) return error;
  nl::route_table table;
  for (const auto& m : messages) {
    // One message can decode to several rows. route_table::apply merges instances that differ only
    // in metric into one route.
    for (const auto& row : nl::decode_route(m)) table.apply(row);
  }
  // Replaces `out` instead of appending to it.
  out = table.routes();
  return error;
}

// Whether a listing goes on after a dump's `error`: it does when the dump
// kept changing, remembered in `changing` (the listing is then answered
// with it and the last passes); any other error ends it.
bool goes_on(int error, int& changing) {
  // Worked example: a links dump returning kDumpStillChanging sets `changing` and returns true, a
  // later dump returning 0 returns true, and one returning EIO returns false. The listing then
  // returns EIO even though `changing` was set.
  if (error == nl::socket::kDumpStillChanging) changing = error;
  return error == 0 || error == nl::socket::kDumpStillChanging;
}

using link_namer = internal::link_namer;

// A route whose gateway has family 0 gets the unspecified address of its own family as NextHop.
// For example, an IPv4 on-link route reports 0.0.0.0. get_ip_forward_entry turns that back into
// "no gateway" when it matches.
MIB_IPFORWARD_ROW2 to_forward_row(link_namer& names, const nl::route_row& row) {
  MIB_IPFORWARD_ROW2 out;
  out.InterfaceIndex = row.index;
  out.InterfaceLuid = names.luid(row.index);
  out.DestinationPrefix.Prefix = to_addr(row.destination);
  out.DestinationPrefix.PrefixLength = row.prefix_length;
  out.NextHop = row.gateway.family == 0 ? unspecified(row.family) : to_addr(row.gateway);
  out.Metric = row.metric;
  out.Protocol = row.protocol;
  return out;
}

// The bits are tested in priority order, so the first match wins. For example,
// NUD_FAILED|NUD_STALE gives NlnsUnreachable. A state with none of these bits gives
// NlnsIncomplete.
NL_NEIGHBOR_STATE state_of(std::uint16_t nud) {
  if (nud & NUD_FAILED) return NlnsUnreachable;
  if (nud & (NUD_PERMANENT | NUD_NOARP)) return NlnsPermanent;
  if (nud & NUD_REACHABLE) return NlnsReachable;
  if (nud & NUD_STALE) return NlnsStale;
  if (nud & NUD_DELAY) return NlnsDelay;
  if (nud & NUD_PROBE) return NlnsProbe;
  return NlnsIncomplete;
}

// PhysicalAddressLength records the full size of the link address. Only as many bytes as
// PhysicalAddress can hold are copied.
void fill_physical_address(MIB_IPNET_ROW2& row, const std::vector<std::uint8_t>& link_address) {
  row.PhysicalAddressLength = static_cast<std::uint32_t>(link_address.size());
  std::copy_n(link_address.begin(), std::min(link_address.size(), sizeof(row.PhysicalAddress)),
              row.PhysicalAddress);
}

// A nonzero InterfaceIndex wins. Only index 0 falls back to the index carried in the LUID.
std::uint32_t index_of(NET_LUID luid, std::uint32_t index) {
  return index != 0 ? index : nl::luid_index(luid);
}

// Every watch takes its receive buffer size from the namer's options. `registration` is set only
// when start succeeds, and the watch lives as long as the caller holds it.
win::DWORD start_watch(nl::watch_options options, const link_namer& names,
                       nl::watch::callback on_change, std::shared_ptr<void>& registration) {
  options.receive_buffer = names.options().receive_buffer;
  auto w = std::make_shared<nl::watch>();
  if (const int error = w->start(options, std::move(on_change)); error != 0) {
    return win::error_from_errno(error);
  }
  registration = std::move(w);
  return 0;
}

// Implements each IP Helper query with fresh rtnetlink dumps or lookups, and each notification
// with an nl::watch. names_ is shared with the watch callbacks, which capture the shared_ptr, so
// naming keeps working while any watch is held.
class linux_ip_helper_backend final : public ip_helper_backend {
 public:
  explicit linux_ip_helper_backend(const linux_backend_options& options)
      : names_(std::make_shared<link_namer>(options)) {}

  // The family argument is unused: link events are not per family. `initial` is passed through as
  // the watch's initial_notification.
  win::DWORD notify_ip_interface_change(std::uint16_t, callback<MIB_IPINTERFACE_ROW> on_change,
                                        bool initial,
                                        std::shared_ptr<void>& registration) override {
    nl::watch_options options;
    options.kind = nl::watch_kind::links;
    options.initial_notification = initial;
    return start_watch(
        options, *names_,
        [names = names_, on_change = std::move(on_change)](const nl::watch_event& e) {
          const auto* link = std::get_if<nl::link_row>(&e);
          if (!link) return;
          MIB_IPINTERFACE_ROW row;
          row.InterfaceIndex = link->index;
          // This callback names the link from the full link row, whereas the address, route and
          // neighbour callbacks pass only an index.
          row.InterfaceLuid = names->luid(*link);
          // Link events that are not deletions are reported as parameter notifications, never as
          // adds.
          on_change(row, link->deleted ? MibDeleteInstance : MibParameterNotification);
        },
        registration);
  }

  win::DWORD notify_unicast_ip_address_change(std::uint16_t family,
                                              callback<MIB_UNICASTIPADDRESS_ROW> on_change,
                                              bool initial,
                                              std::shared_ptr<void>& registration) override {
    nl::watch_options options;
    options.kind = nl::watch_kind::addresses;
    options.family = to_linux_family(family);
    options.initial_notification = initial;
    return start_watch(
        options, *names_,
        [names = names_, on_change = std::move(on_change)](const nl::watch_event& e) {
          const auto* address = std::get_if<nl::address_row>(&e);
          if (!address) return;
          MIB_UNICASTIPADDRESS_ROW row;
          row.Address = to_addr(address->address);
          row.InterfaceIndex = address->index;
          row.InterfaceLuid = names->luid(address->index);
          row.OnLinkPrefixLength = address->prefix_length;
          // Address events that are not deletions are reported as MibAddInstance.
          on_change(row, address->deleted ? MibDeleteInstance : MibAddInstance);
        },
        registration);
  }

  win::DWORD notify_route_change(std::uint16_t family, callback<MIB_IPFORWARD_ROW2> on_change,
                                 bool initial, std::shared_ptr<void>& registration) override {
    nl::watch_options options;
    options.kind = nl::watch_kind::routes;
    options.family = to_linux_family(family);
    options.initial_notification = initial;
    return start_watch(
        options, *names_,
        [names = names_, on_change = std::move(on_change)](const nl::watch_event& e) {
          // Route events come from the watch's route_table, so a change of metric on the same
          // route arrives as `changed`. For example, adding metric 50 and then deleting metric 100
          // gives a single parameter notification carrying metric 50. Deleted events report the
          // row as it was before.
          const auto* route = std::get_if<nl::route_table::event>(&e);
          if (!route) return;
          switch (route->what) {
            case nl::route_table::change::added:
              on_change(to_forward_row(*names, route->after), MibAddInstance);
              break;
            case nl::route_table::change::changed:
              on_change(to_forward_row(*names, route->after), MibParameterNotification);
              break;
            case nl::route_table::change::deleted:
              on_change(to_forward_row(*names, route->before), MibDeleteInstance);
              break;
          }
        },
        registration);
  }

  win::DWORD notify_neighbour_change(callback<MIB_IPNET_ROW2> on_change,
                                     std::shared_ptr<void>& registration) override {
    nl::watch_options options;
    options.kind = nl::watch_kind::neighbours;
    return start_watch(
        options, *names_,
        [names = names_, on_change = std::move(on_change)](const nl::watch_event& e) {
          const auto* neighbour = std::get_if<nl::neighbour_row>(&e);
          if (!neighbour) return;
          MIB_IPNET_ROW2 row;
          row.Address = to_addr(neighbour->address);
          row.InterfaceIndex = neighbour->index;
          row.InterfaceLuid = names->luid(neighbour->index);
          row.State = state_of(neighbour->state);
          // Only a live, resolved entry gets its physical address filled. Deleted or unresolved
          // entries keep the row's address fields as constructed.
          if (!neighbour->deleted && nl::is_resolved(*neighbour)) {
            fill_physical_address(row, neighbour->link_address);
          }
          on_change(row, neighbour->deleted ? MibDeleteInstance : MibParameterNotification);
        },
        registration);
  }

  win::DWORD get_adapters_addresses(std::vector<IP_ADAPTER_ADDRESSES>& out) override {
    std::vector<nl::link_row> links;
    std::vector<nl::address_row> addresses;
    std::vector<nl::route_row> routes;
    int changing = 0;
    // The dumps run in order: links, then addresses, then routes. A hard error in any of them
    // returns before `out` is touched. Churn is remembered, and the pass continues with the rows
    // of the last pass.
    if (const int error = dump_links(links); !goes_on(error, changing)) return dump_error(error);
    if (const int error = dump_addresses(AF_UNSPEC, addresses); !goes_on(error, changing)) {
      return dump_error(error);
    }
    if (const int error = dump_routes(AF_UNSPEC, routes); !goes_on(error, changing)) {
      return dump_error(error);
    }
    // The namer learns the current links before any entry is named from them.
    names_->live(links);
    // resolv.conf is read once per call and shared by every entry.
    const auto dns = platform::read_resolv_conf(names_->options().resolv_conf);
    // Each link's addresses and routes, found once.
    std::map<std::uint32_t, std::vector<const nl::address_row*>> addresses_of;
    // These pointers stay valid because `addresses` and `routes` are not modified after this
    // point.
    for (const auto& a : addresses) addresses_of[a.index].push_back(&a);
    std::map<std::uint32_t, std::vector<const nl::route_row*>> routes_of;
    for (const auto& r : routes) routes_of[r.index].push_back(&r);
    // `out` is appended to, not cleared, at the start.
    out.reserve(out.size() + links.size());
    // The drivers of the links met for the first time, asked through one
    // socket for the pass.
    platform::ethtool_session drivers;
    for (const auto& link : links) {
      // A link seen for the first time has its details read from /sys and
      // its driver: hundreds of them take long.
      if (platform::thread_cancelled()) {
        // Clears all of `out`, including any rows the caller had put in it before the call.
        out.clear();
        return win::ERROR_OPERATION_ABORTED;
      }
      // operator[] inserts an empty list for a link that has no addresses or routes.
      out.push_back(entry_of(link, addresses_of[link.index], routes_of[link.index], dns, drivers));
    }
    // Even after a full pass, churn seen in any dump returns ERROR_BUFFER_OVERFLOW, with `out`
    // filled.
    return changing == 0 ? 0 : dump_error(changing);
  }

  win::DWORD get_ip_forward_table(std::uint16_t family,
                                  std::vector<MIB_IPFORWARD_ROW2>& out) override {
    std::vector<nl::route_row> routes;
    int changing = 0;
    // to_linux_family turns kAfUnspec into AF_UNSPEC, so both families are listed.
    if (const int error = dump_routes(to_linux_family(family), routes); !goes_on(error, changing)) {
      return dump_error(error);
    }
    // The rows name their links by LUID: links not met yet are listed once
    // for the whole table, not asked for one by one.
    if (std::any_of(routes.begin(), routes.end(),
                    [&](const nl::route_row& r) { return !names_->knows(r.index); })) {
      std::vector<nl::link_row> links;
      // A failed link dump is ignored here. The rows are still named with whatever the namer
      // already has.
      if (dump_links(links) == 0) names_->live(links);
    }
    for (const auto& row : routes) out.push_back(to_forward_row(*names_, row));
    return changing == 0 ? 0 : dump_error(changing);
  }

  win::DWORD get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) override {
    // A prefix of neither family converts to family 0 and is refused before any dump.
    const nl::inet_address destination = to_inet(row.DestinationPrefix.Prefix);
    if (destination.family == 0) return win::ERROR_INVALID_PARAMETER;
    std::vector<nl::route_row> routes;
    int changing = 0;
    // Only the destination's family is dumped.
    if (const int error = dump_routes(destination.family, routes); !goes_on(error, changing)) {
      return dump_error(error);
    }
    const std::uint32_t index = index_of(row.InterfaceLuid, row.InterfaceIndex);
    // A next hop of no family and an unspecified next hop both become an empty inet_address. This
    // lets a row this backend produced for a gateway-less route, whose NextHop is the unspecified
    // address, find that route again.
    const nl::inet_address hop = row.NextHop.family == 0 || to_inet(row.NextHop).is_unspecified()
                                     ? nl::inet_address{}
                                     : to_inet(row.NextHop);
    // The caller's Metric is not matched. Among routes with equal link, prefix length, destination
    // and gateway, the lowest metric wins, and on a tie the first one found is kept.
    const nl::route_row* best = nullptr;
    for (const auto& r : routes) {
      if (r.index == index && r.prefix_length == row.DestinationPrefix.PrefixLength &&
          r.destination == destination && r.gateway == hop &&
          (best == nullptr || r.metric < best->metric)) {
        best = &r;
      }
    }
    // While the table was changing, a missing route is reported as ERROR_BUFFER_OVERFLOW rather
    // than ERROR_NOT_FOUND.
    if (best == nullptr) return changing == 0 ? win::ERROR_NOT_FOUND : dump_error(changing);
    // Overwrites the whole row, including the LUID and metric, from the kernel's route.
    row = to_forward_row(*names_, *best);
    return 0;
  }

  win::DWORD resolve_ip_net_entry(MIB_IPNET_ROW2& row) override {
    std::vector<std::uint8_t> link_address;
    // Waits up to neighbour_wait for an answer. On success the state is set to NlnsReachable
    // whatever the kernel's state word says.
    const win::DWORD code =
        nl::resolve_neighbour(index_of(row.InterfaceLuid, row.InterfaceIndex), to_inet(row.Address),
                              link_address, names_->options().neighbour_wait);
    if (code != 0) return code;
    fill_physical_address(row, link_address);
    row.State = NlnsReachable;
    return 0;
  }

  win::DWORD request_ip_net_entry(MIB_IPNET_ROW2& row) override {
    std::vector<std::uint8_t> link_address;
    // Unlike resolve_ip_net_entry, this passes no wait. It fills the row the same way on success.
    const win::DWORD code = nl::request_neighbour(index_of(row.InterfaceLuid, row.InterfaceIndex),
                                                  to_inet(row.Address), link_address);
    if (code != 0) return code;
    fill_physical_address(row, link_address);
    row.State = NlnsReachable;
    return 0;
  }

  win::DWORD get_ip_interface_table(std::uint16_t family,
                                    std::vector<MIB_IPINTERFACE_ROW>& out) override {
    std::vector<nl::link_row> links;
    // Unlike the adapter list, a link dump that kept changing fails the whole table here.
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    names_->live(links);
    for (const auto& link : links) {
      // Produces one row per enabled family per link. kAfUnspec gives up to two rows per link, and
      // interface_row skips a disabled family.
      for (const std::uint16_t f : {kAfInet, kAfInet6}) {
        if (family != kAfUnspec && family != f) continue;
        if (auto row = interface_row(link, f)) out.push_back(*row);
      }
    }
    return 0;
  }

  // Both ask for the one link they name, not for the list of all: a pass
  // that asks about each of many links costs one small answer each.
  win::DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) override {
    // Checked first because interface_row treats any family other than kAfInet as IPv6.
    if (row.Family != kAfInet && row.Family != kAfInet6) return win::ERROR_INVALID_PARAMETER;
    nl::link_row link;
    if (const win::DWORD code = read_link(index_of(row.InterfaceLuid, row.InterfaceIndex), link);
        code != 0) {
      return code;
    }
    const auto found = interface_row(link, row.Family);
    // A LUID names the link's type too: an index reused by another kind of
    // link is not the interface asked for.
    if (!found || (row.InterfaceLuid != 0 && found->InterfaceLuid != row.InterfaceLuid)) {
      return win::ERROR_NOT_FOUND;
    }
    row = *found;
    return 0;
  }

  // Opens its own socket. best_default_route returns a win code directly, for example
  // ERROR_NOT_FOUND when the family has no default route.
  win::DWORD get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) override {
    nl::socket requests;
    if (const int error = requests.open(NETLINK_ROUTE); error != 0) {
      return win::error_from_errno(error);
    }
    nl::route_row row;
    const win::DWORD code = nl::best_default_route(requests, to_linux_family(family), row);
    if (code == 0) out = to_forward_row(*names_, row);
    return code;
  }

  win::DWORD get_interface_guids(std::vector<std::pair<NET_LUID, win::GUID>>& out) override {
    std::vector<nl::link_row> links;
    // Any dump error, churn included, fails the call.
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    names_->live(links);
    // Each link contributes its LUID paired with its GUID.
    for (const auto& link : links) out.emplace_back(names_->luid(link), names_->guid(link));
    return 0;
  }

  win::DWORD convert_interface_luid_to_guid(NET_LUID luid, win::GUID& out) override {
    nl::link_row link;
    // The link is found by the index inside the LUID. The comparison that follows refuses a LUID
    // that carries an existing index but is not that link's LUID.
    if (const win::DWORD code = read_link(nl::luid_index(luid), link); code != 0) return code;
    if (names_->luid(link) != luid) return win::ERROR_NOT_FOUND;
    out = names_->guid(link);
    return 0;
  }

 private:
  // Link `index` as the kernel has it now; ERROR_NOT_FOUND when there is none.
  win::DWORD read_link(std::uint32_t index, nl::link_row& out) {
    // Index 0 never names a Linux link, so it is refused without asking the kernel.
    if (index == 0) return win::ERROR_NOT_FOUND;
    // ENODEV, meaning no link has this index, becomes ERROR_NOT_FOUND.
    const int error = names_->read(index, out);
    return error == 0 ? 0 : error == ENODEV ? win::ERROR_NOT_FOUND : win::error_from_errno(error);
  }

  IP_ADAPTER_ADDRESSES entry_of(const nl::link_row& link,
                                const std::vector<const nl::address_row*>& addresses,
                                const std::vector<const nl::route_row*>& routes,
                                const platform::resolv_conf& dns,
                                platform::ethtool_session& drivers) {
    IP_ADAPTER_ADDRESSES entry;
    entry.Luid = names_->luid(link);
    entry.IfIndex = link.index;
    // IfType is read from the LUID just assigned, so the two always agree.
    entry.IfType = nl::luid_type(entry.Luid);
    // Holds the same GUID that convert_interface_luid_to_guid returns for this link, as text.
    entry.AdapterName = guid_to_string(names_->guid(link));
    entry.OperStatus = link.is_up() ? IfOperStatusUp : IfOperStatusDown;
    entry.FriendlyName = unicode::utf8_to_wide(link.name);
    entry.PhysicalAddress = link.address;
    // For a link new to the namer, this may read /sys and ask the driver. std::ref lets the one
    // ethtool session serve the whole pass.
    const auto details = names_->details(link, std::ref(drivers));
    entry.Description = unicode::utf8_to_wide(details.description);
    entry.IsVirtual = details.is_virtual;
    // The model is preferred, with the driver name as the fallback when it is empty.
    entry.DriverDescription = details.model.empty() ? details.driver : details.model;
    entry.DriverVersion = details.driver_version;
    // A single speed is reported for both directions.
    entry.TransmitLinkSpeed = details.speed;
    entry.ReceiveLinkSpeed = details.speed;
    // The kernel's own word on IPv6 being off on the link, with the link.
    entry.Ipv6IfIndex = link.inet6.enabled ? link.index : 0;
    for (const auto* a : addresses) {
      // Address rows without a family are left out of the list.
      if (a->address.family != 0) {
        entry.FirstUnicastAddress.push_back({to_addr(a->address), a->prefix_length});
      }
    }
    bool default_route = false;
    for (const auto* r : routes) {
      // Only prefix-length-0 routes count as default. Any of them marks the link for DNS, but only
      // a specified gateway is listed.
      if (r->prefix_length != 0) continue;
      default_route = true;
      if (r->gateway.family != 0 && !r->gateway.is_unspecified()) {
        entry.FirstGatewayAddress.push_back(to_addr(r->gateway));
      }
    }
    // Linux has one resolver configuration for the machine: it serves the
    // links its traffic leaves by.
    if (default_route) {
      for (const auto& server : dns.nameservers) {
        const ip::addr a = ip::addr::from_string(server);
        if (a.family != ip::addr::kNone) entry.FirstDnsServerAddress.push_back(a);
      }
      // With "search lan corp" the test expects only L"lan".
      entry.DnsSuffix = unicode::utf8_to_wide(dns.dns_suffix());
    }
    return entry;
  }

  std::optional<MIB_IPINTERFACE_ROW> interface_row(const nl::link_row& link, std::uint16_t family) {
    // Any family other than kAfInet selects the IPv6 settings, so callers pass only kAfInet or
    // kAfInet6.
    const auto& settings = family == kAfInet ? link.inet : link.inet6;
    // A family switched off on the link, for example through disable_ipv6, yields no row at all.
    if (!settings.enabled) return std::nullopt;
    MIB_IPINTERFACE_ROW row;
    row.Family = family;
    row.InterfaceLuid = names_->luid(link);
    row.InterfaceIndex = link.index;
    // The MTU is taken from the per-family settings.
    row.NlMtu = settings.mtu;
    row.ForwardingEnabled = settings.forwarding;
    row.Connected = link.is_up();
    return row;
  }

  // The same namer is shared with every watch callback started by this backend.
  const std::shared_ptr<link_namer> names_;
};

// One nl80211 client: a generic socket of its own, used by one caller at a time.
struct wifi_session {
  // Serializes nl80211 requests on `generic` among callers sharing the session.
  std::mutex mutex;
  nl::socket generic;
};

// Any errno other than the three listed goes through error_from_errno.
win::DWORD wifi_error(int error) {
  switch (error) {
    case ENODEV:
    case EINVAL:
    case EOPNOTSUPP:
      return win::ERROR_NOT_FOUND;  // no such link, or not a Wi-Fi one
    default:
      return win::error_from_errno(error);
  }
}

// SSID bytes beyond the size of ucSSID are cut off.
DOT11_SSID ssid_of(const std::string& bytes) {
  DOT11_SSID out;
  out.uSSIDLength = static_cast<std::uint32_t>(std::min(bytes.size(), sizeof(out.ucSSID)));
  std::copy_n(bytes.begin(), out.uSSIDLength, out.ucSSID);
  return out;
}

// The length comparison runs first, so std::equal never reads past uSSIDLength.
bool same_ssid(const DOT11_SSID& a, const std::string& b) {
  return a.uSSIDLength == b.size() && std::equal(b.begin(), b.end(), a.ucSSID);
}

DOT11_BSS_TYPE bss_type_of(const nl::wifi_bss& bss) {
  return bss.independent ? dot11_BSS_type_independent : dot11_BSS_type_infrastructure;
}

// A BSS counts as secured if either its authentication is not open or its cipher is not none.
bool is_secured(const nl::wifi_bss& bss) {
  return bss.security.auth != nl::kAuthOpen || bss.security.cipher != nl::kCipherNone;
}

WLAN_BSS_ENTRY bss_entry(const nl::wifi_bss& bss) {
  WLAN_BSS_ENTRY out;
  out.dot11Ssid = ssid_of(bss.ssid);
  std::copy(std::begin(bss.bssid), std::end(bss.bssid), out.dot11Bssid);
  out.dot11BssType = bss_type_of(bss);
  out.dot11BssPhyType = bss.phy;
  out.lRssi = bss.rssi;
  out.uLinkQuality = bss.quality;
  out.ulChCenterFrequency = bss.frequency;
  out.usCapabilityInformation = bss.capability;
  out.ies = bss.elements;
  return out;
}

// isState is always connected: the only caller passes the associated BSS.
WLAN_CONNECTION_ATTRIBUTES connection_of(const nl::wifi_bss& bss) {
  WLAN_CONNECTION_ATTRIBUTES out;
  out.isState = wlan_interface_state_connected;
  auto& association = out.wlanAssociationAttributes;
  association.dot11Ssid = ssid_of(bss.ssid);
  association.dot11BssType = bss_type_of(bss);
  std::copy(std::begin(bss.bssid), std::end(bss.bssid), association.dot11Bssid);
  association.dot11PhyType = bss.phy;
  association.wlanSignalQuality = bss.quality;
  auto& security = out.wlanSecurityAttributes;
  security.dot11AuthAlgorithm = bss.security.auth;
  security.dot11CipherAlgorithm = bss.security.cipher;
  security.bSecurityEnabled = is_secured(bss);
  // 802.1X is reported for RSNA, WPA or WPA3 authentication.
  security.bOneXEnabled = bss.security.auth == nl::kAuthRsna || bss.security.auth == nl::kAuthWpa ||
                          bss.security.auth == nl::kAuthWpa3;
  return out;
}

// Wi-Fi over nl80211; an interface's GUID is its link's adapter GUID, as
// the IP Helper backend names it.
class linux_wireless_lan_backend final : public wireless_lan_backend {
 public:
  // family_ is the nl80211 family id that the factory resolved. names_ is this backend's own
  // link_namer, built from the same options.
  explicit linux_wireless_lan_backend(std::uint16_t family, const linux_backend_options& options)
      : family_(family), names_(options) {}

  // Each session opens its own generic socket, which the returned shared_ptr owns.
  win::DWORD open_session(std::shared_ptr<void>& session) override {
    auto s = std::make_shared<wifi_session>();
    if (const int error = s->generic.open(NETLINK_GENERIC); error != 0) {
      return win::error_from_errno(error);
    }
    session = std::move(s);
    return 0;
  }

  win::DWORD enum_interfaces(void* session, std::vector<WLAN_INTERFACE_INFO>& out) override {
    std::vector<std::pair<nl::wifi_interface, nl::link_row>> found;
    if (const win::DWORD code = interfaces(session, found); code != 0) return code;
    for (const auto& [wifi, link] : found) {
      WLAN_INTERFACE_INFO info;
      info.InterfaceGuid = names_.guid(link);
      info.strInterfaceDescription = unicode::utf8_to_wide(names_.details(link).description);
      // The interface counts as disconnected when the kernel reports no SSID for it.
      info.isState =
          wifi.ssid.empty() ? wlan_interface_state_disconnected : wlan_interface_state_connected;
      out.push_back(std::move(info));
    }
    return 0;
  }

  win::DWORD query_current_connection(void* session, const win::GUID& interface_guid,
                                      WLAN_CONNECTION_ATTRIBUTES& out) override {
    std::vector<nl::wifi_bss> in_range;
    // The first associated BSS in the scan results is taken as the current connection.
    if (const win::DWORD code = scan_results(session, interface_guid, in_range); code != 0) {
      return code;
    }
    for (const auto& bss : in_range) {
      if (!bss.associated) continue;
      out = connection_of(bss);
      return 0;
    }
    return win::ERROR_INVALID_STATE;  // not associated
  }

  win::DWORD get_network_bss_list(void* session, const win::GUID& interface_guid,
                                  const DOT11_SSID* ssid, DOT11_BSS_TYPE type,
                                  bool security_enabled,
                                  std::vector<WLAN_BSS_ENTRY>& out) override {
    // An over-long SSID length is refused before any netlink work.
    if (ssid && ssid->uSSIDLength > sizeof(ssid->ucSSID)) return win::ERROR_INVALID_PARAMETER;
    std::vector<nl::wifi_bss> in_range;
    if (const win::DWORD code = scan_results(session, interface_guid, in_range); code != 0) {
      return code;
    }
    // The interface's own BSS first: the records read the first entry.
    std::stable_partition(in_range.begin(), in_range.end(),
                          [](const nl::wifi_bss& bss) { return bss.associated; });
    for (const auto& bss : in_range) {
      if (type != dot11_BSS_type_any && type != bss_type_of(bss)) continue;
      if (ssid && !same_ssid(*ssid, bss.ssid)) continue;
      // Security is filtered only when an SSID is given. Otherwise security_enabled is ignored.
      if (ssid && is_secured(bss) != security_enabled) continue;
      out.push_back(bss_entry(bss));
    }
    return 0;
  }

 private:
  // Every Wi-Fi interface with its link.
  win::DWORD interfaces(void* session,
                        std::vector<std::pair<nl::wifi_interface, nl::link_row>>& out) {
    // The lock covers only the nl80211 request. dump_links then uses its own route socket.
    auto* s = static_cast<wifi_session*>(session);
    std::vector<nl::wifi_interface> wifi;
    {
      std::lock_guard lock(s->mutex);
      if (const int error = nl::list_wifi_interfaces(s->generic, family_, wifi); error != 0) {
        return wifi_error(error);
      }
    }
    std::vector<nl::link_row> links;
    // The link dump must succeed without churn.
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    names_.live(links);
    // Pairs entries by index, so a Wi-Fi interface with no matching link is dropped.
    for (auto& w : wifi) {
      for (const auto& link : links) {
        if (link.index == w.index) out.emplace_back(std::move(w), link);
      }
    }
    return 0;
  }

  win::DWORD scan_results(void* session, const win::GUID& interface_guid,
                          std::vector<nl::wifi_bss>& out) {
    std::vector<std::pair<nl::wifi_interface, nl::link_row>> found;
    if (const win::DWORD code = interfaces(session, found); code != 0) return code;
    for (const auto& [wifi, link] : found) {
      // Each candidate's GUID is derived from its link, then compared with the one asked for.
      if (names_.guid(link) != interface_guid) continue;
      auto* s = static_cast<wifi_session*>(session);
      std::lock_guard lock(s->mutex);
      // Stops at the first matching interface, appending its scan results to `out`.
      const int error = nl::read_scan_results(s->generic, family_, wifi.index, out);
      return error == 0 ? 0 : wifi_error(error);
    }
    // No Wi-Fi interface carries that GUID.
    return win::ERROR_NOT_FOUND;
  }

  const std::uint16_t family_;
  link_namer names_;
};

}  // namespace

std::shared_ptr<ip_helper_backend> make_linux_ip_helper_backend(
    const linux_backend_options& options) {
  // Each backend gets its own link_namer.
  return std::make_shared<linux_ip_helper_backend>(options);
}

win::DWORD make_linux_wireless_lan_backend(std::shared_ptr<wireless_lan_backend>& out,
                                           const linux_backend_options& options) {
  // This socket is used only to resolve the family id and is closed at return; sessions open their
  // own.
  nl::socket generic;
  if (const int error = generic.open(NETLINK_GENERIC); error != 0) {
    return win::error_from_errno(error);
  }
  std::uint16_t family = 0;
  const int error = nl::resolve_generic_family(generic, "nl80211", family);
  // ENOENT, meaning the kernel has no nl80211 family, becomes ERROR_MOD_NOT_FOUND.
  if (error == ENOENT) return win::ERROR_MOD_NOT_FOUND;
  if (error != 0) return win::error_from_errno(error);
  out = std::make_shared<linux_wireless_lan_backend>(family, options);
  return 0;
}

}  // namespace vrl::nevo
