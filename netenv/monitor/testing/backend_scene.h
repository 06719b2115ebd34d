// Test helper: a small machine described link by link (veth links with one
// IPv4 address each, default routes, MTUs), and what the kernel shows of it
// through the IP Helper backend, written into the fake backend. The typed
// suite ip_helper_backend_contract_root_test.cpp builds the same scene in a
// network namespace and holds both backends to the same answers, so that
// fixtures built with it stay what the real backend would say.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "netenv/id_text.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "platform/netlink_identity.h"

namespace vrl::nevo::testing {

class BackendScene {
 public:
  struct Link {
    std::string name;
    std::string address;  // "10.1.0.1"
    std::uint8_t prefix = 24;
    std::string peer;  // the far end's address
    std::uint32_t mtu = 1500;
  };
  struct DefaultRoute {
    std::string link;
    std::string via;
    std::uint32_t metric = 0;
  };
  // Where a link of the scene ended up: its index and LUID.
  struct Placed {
    std::uint32_t index = 0;
    NET_LUID luid = 0;
  };
  using Placement = std::map<std::string, Placed>;

  BackendScene& link(std::string name, std::string address, std::string peer,
                     std::uint8_t prefix = 24) {
    links_.push_back({std::move(name), std::move(address), prefix, std::move(peer)});
    return *this;
  }
  BackendScene& mtu(const std::string& name, std::uint32_t mtu) {
    for (Link& l : links_) {
      if (l.name == name) l.mtu = mtu;
    }
    return *this;
  }
  BackendScene& default_route(std::string link, std::string via, std::uint32_t metric) {
    routes_.push_back({std::move(link), std::move(via), metric});
    return *this;
  }

  const std::vector<Link>& links() const { return links_; }
  const std::vector<DefaultRoute>& default_routes() const { return routes_; }

  // Indexes from `first_index` on, in the order the links were described.
  Placement place(std::uint32_t first_index) const {
    Placement placed;
    for (const Link& l : links_) {
      const std::uint32_t index = first_index++;
      placed[l.name] = {
          index, platform::netlink::interface_luid(platform::netlink::kIfTypeEthernet, index)};
    }
    return placed;
  }

  // What the kernel shows of the scene: each link up, virtual, named "veth"
  // for want of a model; its address and the prefix route the kernel adds
  // for it (on-link, metric 0); the default routes, the lowest metric the
  // best of IPv4 (none of IPv6); an interface row of each family.
  void apply(FakeIpHelperBackend& fake, const Placement& placed) const {
    std::vector<IP_ADAPTER_ADDRESSES> adapters;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    std::vector<MIB_IPINTERFACE_ROW> interfaces;
    for (const Link& l : links_) {
      const Placed& at = placed.at(l.name);
      win::GUID guid{};
      guid.Data1 = at.index;
      fake.set_guid(at.luid, guid);
      IP_ADAPTER_ADDRESSES a;
      a.AdapterName = guid_to_string(guid);
      a.Luid = at.luid;
      a.IfIndex = a.Ipv6IfIndex = at.index;
      a.IfType = platform::netlink::kIfTypeEthernet;
      a.OperStatus = IfOperStatusUp;
      a.FriendlyName = std::wstring(l.name.begin(), l.name.end());
      a.Description = L"veth";
      a.IsVirtual = true;
      a.FirstUnicastAddress = {{ip::addr::from_string(l.address), l.prefix}};
      for (const DefaultRoute& r : routes_) {
        if (r.link == l.name) a.FirstGatewayAddress.push_back(ip::addr::from_string(r.via));
      }
      adapters.push_back(std::move(a));
      MIB_IPFORWARD_ROW2 prefix;
      prefix.InterfaceLuid = at.luid;
      prefix.InterfaceIndex = at.index;
      prefix.DestinationPrefix = {network_of(l.address, l.prefix), l.prefix};
      prefix.NextHop = ip::addr::from_string("0.0.0.0");
      rows.push_back(prefix);
      for (const std::uint16_t family : {kAfInet, kAfInet6}) {
        MIB_IPINTERFACE_ROW row;
        row.Family = family;
        row.InterfaceLuid = at.luid;
        row.InterfaceIndex = at.index;
        row.NlMtu = l.mtu;
        row.Connected = true;
        interfaces.push_back(row);
      }
    }
    std::optional<MIB_IPFORWARD_ROW2> best;
    for (const DefaultRoute& r : routes_) {
      const Placed& at = placed.at(r.link);
      MIB_IPFORWARD_ROW2 row;
      row.InterfaceLuid = at.luid;
      row.InterfaceIndex = at.index;
      row.DestinationPrefix = {ip::addr::from_string("0.0.0.0"), 0};
      row.NextHop = ip::addr::from_string(r.via);
      row.Metric = r.metric;
      rows.push_back(row);
      if (!best || row.Metric < best->Metric) best = row;
    }
    fake.set_adapters(std::move(adapters));
    fake.set_routes(std::move(rows));
    fake.set_interfaces(std::move(interfaces));
    fake.set_best_route(kAfInet, best);
    fake.set_best_route(kAfInet6, std::nullopt);
  }

 private:
  static ip::addr network_of(const std::string& address, std::uint8_t prefix) {
    ip::addr a = ip::addr::from_string(address);
    for (std::size_t bit = prefix; bit < 32; ++bit)
      a.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return a;
  }

  std::vector<Link> links_;
  std::vector<DefaultRoute> routes_;
};

}  // namespace vrl::nevo::testing
