#include <linux/genetlink.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "netenv/adapter_identity.h"
#include "netenv/id_text.h"
#include "netenv/monitor/ip_helper_backend.h"
#include "platform/last_error.h"
#include "platform/link_details.h"
#include "platform/netlink_best_route.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_neighbour.h"
#include "platform/netlink_watch.h"
#include "platform/unicode.h"

namespace vrl::nevo {

namespace nl = platform::netlink;

namespace {

int to_linux_family(std::uint16_t family) {
  return family == kAfInet ? AF_INET : family == kAfInet6 ? AF_INET6 : AF_UNSPEC;
}

ip::addr to_addr(const nl::inet_address& a) {
  ip::addr out;
  if (a.family == AF_INET) out.family = ip::addr::kIPv4;
  if (a.family == AF_INET6) out.family = ip::addr::kIPv6;
  std::copy(a.octets, a.octets + a.size(), out.address);
  return out;
}

nl::inet_address to_inet(const ip::addr& a) {
  nl::inet_address out;
  if (a.family == ip::addr::kIPv4) out.family = AF_INET;
  if (a.family == ip::addr::kIPv6) out.family = AF_INET6;
  std::copy(a.address, a.address + out.size(), out.octets);
  return out;
}

// The unspecified address of a Linux family, as ip::addr.
ip::addr unspecified(int family) {
  nl::inet_address a;
  a.family = static_cast<std::uint16_t>(family);
  return to_addr(a);
}

win::DWORD dump_error(int error) {
  return error == nl::socket::kDumpStillChanging ? win::ERROR_BUFFER_OVERFLOW
                                                 : win::error_from_errno(error);
}

template <typename Header>
int dump(std::uint16_t type, const Header& header, std::vector<nl::message>& out,
         nl::dump_result& keep) {
  nl::socket requests;
  if (const int error = requests.open(NETLINK_ROUTE); error != 0) return error;
  nl::message_builder request(type, 0);
  request.header(header);
  if (const int error = requests.dump(request, keep); error != 0) return error;
  keep.for_each([&](const nl::message& m) { out.push_back(m); });
  return 0;
}

int dump_links(std::vector<nl::link_row>& out) {
  nl::dump_result keep;
  std::vector<nl::message> messages;
  if (const int error = dump(RTM_GETLINK, ifinfomsg{}, messages, keep); error != 0) return error;
  for (const auto& m : messages) {
    if (auto row = nl::decode_link(m)) out.push_back(std::move(*row));
  }
  return 0;
}

int dump_addresses(int family, std::vector<nl::address_row>& out) {
  ifaddrmsg header{};
  header.ifa_family = static_cast<std::uint8_t>(family);
  nl::dump_result keep;
  std::vector<nl::message> messages;
  if (const int error = dump(RTM_GETADDR, header, messages, keep); error != 0) return error;
  for (const auto& m : messages) {
    if (auto row = nl::decode_address(m)) out.push_back(*row);
  }
  return 0;
}

// The routes of the family, instances differing only in metric folded.
int dump_routes(int family, std::vector<nl::route_row>& out) {
  rtmsg header{};
  header.rtm_family = static_cast<std::uint8_t>(family);
  nl::dump_result keep;
  std::vector<nl::message> messages;
  if (const int error = dump(RTM_GETROUTE, header, messages, keep); error != 0) return error;
  nl::route_table table;
  for (const auto& m : messages) {
    for (const auto& row : nl::decode_route(m)) table.apply(row);
  }
  out = table.routes();
  return 0;
}

// Names links in the libraries' terms. Remembers the LUID of every link it
// saw, so that the routes and addresses of a link that is gone still name
// it as they did. Shared by the backend and its readers; thread-safe.
class link_namer {
 public:
  explicit link_namer(linux_backend_options options) : options_(std::move(options)) {}

  NET_LUID luid(const nl::link_row& row) {
    const std::string sys = options_.root.empty() ? "" : options_.root + "/sys";
    const auto type = nl::if_type(row.arphrd, nl::read_link_kind(sys, row.name));
    const NET_LUID luid = nl::interface_luid(type, row.index);
    std::lock_guard lock(mutex_);
    known_[row.index] = luid;
    return luid;
  }

  // The LUID of link `index`, asking the kernel when it is not known yet;
  // 0 when the link never existed for us.
  NET_LUID luid(std::uint32_t index) {
    {
      std::lock_guard lock(mutex_);
      if (const auto found = known_.find(index); found != known_.end()) return found->second;
    }
    std::vector<nl::link_row> links;
    if (dump_links(links) != 0) return 0;
    NET_LUID out = 0;
    for (const auto& row : links) {
      const NET_LUID l = luid(row);
      if (row.index == index) out = l;
    }
    return out;
  }

  win::GUID guid(const nl::link_row& row) {
    std::string machine_id;
    {
      std::lock_guard lock(mutex_);
      if (!machine_id_read_) {
        machine_id_ = read_machine_id(options_.machine_id_path);
        machine_id_read_ = true;
      }
      machine_id = machine_id_;
    }
    const ip::macaddr_lite permanent(row.permanent_address.data(), row.permanent_address.size());
    return adapter_guid(machine_id, permanent, row.name);
  }

  const linux_backend_options& options() const { return options_; }

 private:
  const linux_backend_options options_;
  std::mutex mutex_;
  std::map<std::uint32_t, NET_LUID> known_;
  std::string machine_id_;
  bool machine_id_read_ = false;
};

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

NL_NEIGHBOR_STATE state_of(std::uint16_t nud) {
  if (nud & NUD_FAILED) return NlnsUnreachable;
  if (nud & (NUD_PERMANENT | NUD_NOARP)) return NlnsPermanent;
  if (nud & NUD_REACHABLE) return NlnsReachable;
  if (nud & NUD_STALE) return NlnsStale;
  if (nud & NUD_DELAY) return NlnsDelay;
  if (nud & NUD_PROBE) return NlnsProbe;
  return NlnsIncomplete;
}

void fill_physical_address(MIB_IPNET_ROW2& row, const std::vector<std::uint8_t>& link_address) {
  row.PhysicalAddressLength = static_cast<std::uint32_t>(link_address.size());
  std::copy_n(link_address.begin(), std::min(link_address.size(), sizeof(row.PhysicalAddress)),
              row.PhysicalAddress);
}

std::uint32_t index_of(NET_LUID luid, std::uint32_t index) {
  return index != 0 ? index : nl::luid_index(luid);
}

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

class linux_ip_helper_backend final : public ip_helper_backend {
 public:
  explicit linux_ip_helper_backend(const linux_backend_options& options)
      : names_(std::make_shared<link_namer>(options)) {}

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
          row.InterfaceLuid = names->luid(*link);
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
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    if (const int error = dump_addresses(AF_UNSPEC, addresses); error != 0) return dump_error(error);
    if (const int error = dump_routes(AF_UNSPEC, routes); error != 0) return dump_error(error);
    const auto dns = platform::read_resolv_conf(names_->options().resolv_conf);
    for (const auto& link : links) out.push_back(entry_of(link, addresses, routes, dns));
    return 0;
  }

  win::DWORD get_ip_forward_table(std::uint16_t family,
                                  std::vector<MIB_IPFORWARD_ROW2>& out) override {
    std::vector<nl::route_row> routes;
    if (const int error = dump_routes(to_linux_family(family), routes); error != 0) {
      return dump_error(error);
    }
    for (const auto& row : routes) out.push_back(to_forward_row(*names_, row));
    return 0;
  }

  win::DWORD get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) override {
    const nl::inet_address destination = to_inet(row.DestinationPrefix.Prefix);
    if (destination.family == 0) return win::ERROR_INVALID_PARAMETER;
    std::vector<nl::route_row> routes;
    if (const int error = dump_routes(destination.family, routes); error != 0) {
      return dump_error(error);
    }
    const std::uint32_t index = index_of(row.InterfaceLuid, row.InterfaceIndex);
    const nl::inet_address hop = row.NextHop.family == 0 || to_inet(row.NextHop).is_unspecified()
                                     ? nl::inet_address{}
                                     : to_inet(row.NextHop);
    const nl::route_row* best = nullptr;
    for (const auto& r : routes) {
      if (r.index == index && r.prefix_length == row.DestinationPrefix.PrefixLength &&
          r.destination == destination && r.gateway == hop &&
          (best == nullptr || r.metric < best->metric)) {
        best = &r;
      }
    }
    if (best == nullptr) return win::ERROR_NOT_FOUND;
    row = to_forward_row(*names_, *best);
    return 0;
  }

  win::DWORD resolve_ip_net_entry(MIB_IPNET_ROW2& row) override {
    std::vector<std::uint8_t> link_address;
    const win::DWORD code =
        nl::resolve_neighbour(index_of(row.InterfaceLuid, row.InterfaceIndex),
                              to_inet(row.Address), link_address, names_->options().neighbour_wait);
    if (code != 0) return code;
    fill_physical_address(row, link_address);
    row.State = NlnsReachable;
    return 0;
  }

  win::DWORD request_ip_net_entry(MIB_IPNET_ROW2& row) override {
    std::vector<std::uint8_t> link_address;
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
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    for (const auto& link : links) {
      for (const std::uint16_t f : {kAfInet, kAfInet6}) {
        if (family != kAfUnspec && family != f) continue;
        if (auto row = interface_row(link, f)) out.push_back(*row);
      }
    }
    return 0;
  }

  win::DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) override {
    if (row.Family != kAfInet && row.Family != kAfInet6) return win::ERROR_INVALID_PARAMETER;
    std::vector<nl::link_row> links;
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    const std::uint32_t index = index_of(row.InterfaceLuid, row.InterfaceIndex);
    for (const auto& link : links) {
      if (link.index != index) continue;
      const auto found = interface_row(link, row.Family);
      // A LUID names the link's type too: an index reused by another kind
      // of link is not the interface asked for.
      if (!found || (row.InterfaceLuid != 0 && found->InterfaceLuid != row.InterfaceLuid)) break;
      row = *found;
      return 0;
    }
    return win::ERROR_NOT_FOUND;
  }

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

  win::DWORD convert_interface_luid_to_guid(NET_LUID luid, win::GUID& out) override {
    std::vector<nl::link_row> links;
    if (const int error = dump_links(links); error != 0) return dump_error(error);
    for (const auto& link : links) {
      if (names_->luid(link) == luid) {
        out = names_->guid(link);
        return 0;
      }
    }
    return win::ERROR_NOT_FOUND;
  }

 private:
  IP_ADAPTER_ADDRESSES entry_of(const nl::link_row& link,
                                const std::vector<nl::address_row>& addresses,
                                const std::vector<nl::route_row>& routes,
                                const platform::resolv_conf& dns) {
    IP_ADAPTER_ADDRESSES entry;
    entry.Luid = names_->luid(link);
    entry.IfIndex = link.index;
    entry.IfType = nl::luid_type(entry.Luid);
    entry.AdapterName = guid_to_string(names_->guid(link));
    entry.OperStatus = link.is_up() ? IfOperStatusUp : IfOperStatusDown;
    entry.FriendlyName = unicode::utf8_to_wide(link.name);
    entry.PhysicalAddress = link.address;
    const auto details = platform::read_link_details(names_->options().root, link.name, link.index,
                                                     link.alias, link.kind);
    entry.Description = unicode::utf8_to_wide(details.description);
    entry.IsVirtual = details.is_virtual;
    entry.DriverDescription = details.model.empty() ? details.driver : details.model;
    entry.DriverVersion = details.driver_version;
    entry.TransmitLinkSpeed = details.speed;
    entry.ReceiveLinkSpeed = details.speed;
    entry.Ipv6IfIndex = details.ipv6_disabled ? 0 : link.index;
    for (const auto& a : addresses) {
      if (a.index == link.index && a.address.family != 0) {
        entry.FirstUnicastAddress.push_back({to_addr(a.address), a.prefix_length});
      }
    }
    bool default_route = false;
    for (const auto& r : routes) {
      if (r.index != link.index || r.prefix_length != 0) continue;
      default_route = true;
      if (r.gateway.family != 0 && !r.gateway.is_unspecified()) {
        entry.FirstGatewayAddress.push_back(to_addr(r.gateway));
      }
    }
    // Linux has one resolver configuration for the machine: it serves the
    // links its traffic leaves by.
    if (default_route) {
      for (const auto& server : dns.nameservers) {
        const ip::addr a = ip::addr::from_string(server);
        if (a.family != ip::addr::kNone) entry.FirstDnsServerAddress.push_back(a);
      }
      entry.DnsSuffix = unicode::utf8_to_wide(dns.dns_suffix());
    }
    return entry;
  }

  std::optional<MIB_IPINTERFACE_ROW> interface_row(const nl::link_row& link, std::uint16_t family) {
    const auto& settings = family == kAfInet ? link.inet : link.inet6;
    if (!settings.enabled) return std::nullopt;
    MIB_IPINTERFACE_ROW row;
    row.Family = family;
    row.InterfaceLuid = names_->luid(link);
    row.InterfaceIndex = link.index;
    row.NlMtu = settings.mtu;
    row.ForwardingEnabled = settings.forwarding;
    row.Connected = link.is_up();
    return row;
  }

  const std::shared_ptr<link_namer> names_;
};

// One nl80211 client: a generic socket of its own, used by one caller at a time.
struct wifi_session {
  std::mutex mutex;
  nl::socket generic;
};

class linux_wireless_lan_backend final : public wireless_lan_backend {
 public:
  explicit linux_wireless_lan_backend(std::uint16_t family) : family_(family) {}

  win::DWORD open_session(std::shared_ptr<void>& session) override {
    auto s = std::make_shared<wifi_session>();
    if (const int error = s->generic.open(NETLINK_GENERIC); error != 0) {
      return win::error_from_errno(error);
    }
    session = std::move(s);
    return 0;
  }

  win::DWORD query_current_connection(void* session, NET_LUID interface_luid,
                                      nl::wifi_connection& out) override {
    auto* s = static_cast<wifi_session*>(session);
    std::lock_guard lock(s->mutex);
    const int error = nl::read_wifi_connection(s->generic, family_, nl::luid_index(interface_luid), out);
    switch (error) {
      case 0:
        return 0;
      case ENOENT:
        return win::ERROR_INVALID_STATE;  // not associated
      case ENODEV:
      case EINVAL:
      case EOPNOTSUPP:
        return win::ERROR_NOT_FOUND;  // no such link, or not a Wi-Fi one
      default:
        return win::error_from_errno(error);
    }
  }

 private:
  const std::uint16_t family_;
};

}  // namespace

std::shared_ptr<ip_helper_backend> make_linux_ip_helper_backend(
    const linux_backend_options& options) {
  return std::make_shared<linux_ip_helper_backend>(options);
}

win::DWORD make_linux_wireless_lan_backend(std::shared_ptr<wireless_lan_backend>& out) {
  nl::socket generic;
  if (const int error = generic.open(NETLINK_GENERIC); error != 0) {
    return win::error_from_errno(error);
  }
  std::uint16_t family = 0;
  const int error = nl::resolve_generic_family(generic, "nl80211", family);
  if (error == ENOENT) return win::ERROR_MOD_NOT_FOUND;
  if (error != 0) return win::error_from_errno(error);
  out = std::make_shared<linux_wireless_lan_backend>(family);
  return 0;
}

}  // namespace vrl::nevo
