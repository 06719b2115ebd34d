// The profiles' rules by tables: no notifier, no thread, no component.
#include "netenv/monitor/internal/profile_model.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vrl::nevo::profile_model {
namespace {

// Families come from ip::addr so that the table can be keyed as route_source expects.
constexpr std::uint16_t kModelV4 = ip::addr::kIPv4;
constexpr std::uint16_t kModelV6 = ip::addr::kIPv6;

// Two distinct MACs let tests tell whether route_from took the adapter's MAC or the router's.
const std::uint8_t kModelAdapterMac[6] = {0x02, 0, 0, 0, 0, 0xAA};
const std::uint8_t kModelRouterMac[6] = {0x02, 0, 0, 0, 0, 0x01};

// A connection on link `luid` with interface metrics 5 (IPv4) and 7 (IPv6).
connection_ptr ModelConnection(NET_LUID luid, bool company_vpn = false) {
  auto x = std::make_shared<nevo_connection>();
  x->adapter.luid = luid;
  // Copying the LUID into Data1 gives each test connection its own adapter GUID.
  x->adapter.guid.Data1 = static_cast<std::uint32_t>(luid);
  x->adapter.physical_address = ip::macaddr_lite(kModelAdapterMac, 6);
  x->adapter.ipv4.metric = 5;
  x->adapter.ipv6.metric = 7;
  x->adapter.is_company_vpn = company_vpn;
  return x;
}

// The route's family follows from the parsed next hop, which route_from and candidate_route read
// through family(); router_mac attaches kModelRouterMac.
route_record ModelRoute(NET_LUID luid, const char* next_hop, std::uint8_t prefix,
                        std::uint32_t metric, bool router_mac = true) {
  route_record r;
  r.luid = luid;
  r.m_next_hop = ip::addr::from_string(next_hop);
  r.m_prefix_length = prefix;
  r.m_metric = metric;
  if (router_mac) r.m_router_mac = ip::macaddr_lite(kModelRouterMac, 6);
  return r;
}

// The system's routes as a table.
class ModelRouteTable final : public route_source {
 public:
  // best holds at most one route per family. routes is a multimap so one LUID can list several
  // routes, which equal_range visits in insertion order.
  std::map<std::uint16_t, route_record> best;
  std::multimap<NET_LUID, route_record> routes;
  int best_reads = 0;

  // A family without an entry answers nullopt, like a system with no default route of that family.
  std::optional<route_record> best_default_route(std::uint16_t family) override {
    ++best_reads;
    const auto found = best.find(family);
    if (found == best.end()) return std::nullopt;
    return found->second;
  }
  void for_each_route(NET_LUID luid,
                      const std::function<void(const route_record&)>& each) override {
    const auto [first, last] = routes.equal_range(luid);
    for (auto it = first; it != last; ++it) each(it->second);
  }
};

// The gateway is fixed so that only prefix, metric and MAC vary between cases.
nevo_preferred_route ModelPreferred(const connection_ptr& x, std::uint8_t prefix,
                                    std::uint32_t metric, bool mac) {
  nevo_preferred_route r;
  r.connection = x;
  r.gateway = ip::addr::from_string("10.0.0.1");
  r.destination_prefix_length = prefix;
  r.metric = metric;
  if (mac) r.router_mac = ip::macaddr_lite(kModelRouterMac, 6);
  return r;
}

TEST(ProfileModel, ARouteIsBetterByPrefixThenMetricThenAKnownRouterMac) {
  const auto x = ModelConnection(1);
  const nevo_preferred_route none;
  struct Case {
    const char* what;
    nevo_preferred_route a, b;
    bool better;
  };
  // `none` has no connection; the rows walk better_than's rules in order: any route, prefix,
  // metric, MAC, then a full tie.
  const Case cases[] = {
      {"any route beats none", ModelPreferred(x, 0, 900, false), none, true},
      {"none beats nothing", none, ModelPreferred(x, 0, 1, true), false},
      {"neither", none, none, false},
      {"longer prefix wins over metric", ModelPreferred(x, 1, 900, false),
       ModelPreferred(x, 0, 1, true), true},
      {"lower metric", ModelPreferred(x, 0, 10, false), ModelPreferred(x, 0, 20, true), true},
      {"higher metric", ModelPreferred(x, 0, 20, true), ModelPreferred(x, 0, 10, false), false},
      {"a known MAC breaks a tie", ModelPreferred(x, 0, 10, true), ModelPreferred(x, 0, 10, false),
       true},
      {"a full tie", ModelPreferred(x, 0, 10, true), ModelPreferred(x, 0, 10, true), false},
  };
  for (const Case& c : cases) EXPECT_EQ(better_than(c.a, c.b), c.better) << c.what;
  const auto same = ModelPreferred(x, 0, 10, true);
  // Comparing an object with itself exercises the address-equality shortcut.
  EXPECT_FALSE(better_than(same, same));
}

TEST(ProfileModel, ARouteAddsTheInterfaceMetricAndAnOnLinkRouteTakesTheAdaptersMac) {
  const auto x = ModelConnection(1);
  struct Case {
    route_record record;
    std::uint32_t metric;
    bool adapter_mac;
  };
  // Expected metric is 100 plus interface metric 5 (IPv4) or 7 (IPv6). The last row's 0xFFFFFFFF
  // plus 5 wraps to 4 in 32 bits.
  const Case cases[] = {
      {ModelRoute(1, "10.0.0.1", 0, 100), 105, false},
      {ModelRoute(1, "fe80::1", 0, 100), 107, false},
      {ModelRoute(1, "0.0.0.0", 0, 100), 105, true},
      {ModelRoute(1, "::", 0, 100), 107, true},
      // The sum wraps as the system's does.
      {ModelRoute(1, "10.0.0.1", 0, 0xFFFFFFFF), 4, false},
  };
  for (const Case& c : cases) {
    const auto route = route_from(c.record, x);
    EXPECT_EQ(route.metric, c.metric) << c.record.m_next_hop.to_string();
    // True only for the unspecified next hops, whose routes take the adapter's MAC.
    EXPECT_EQ(route.router_mac == x->adapter.physical_address, c.adapter_mac)
        << c.record.m_next_hop.to_string();
    EXPECT_EQ(route.connection, x);
  }
}

TEST(ProfileModel, AConnectionOffersTheBestDefaultRouteThroughItElseItsBestRouteOfTheFamily) {
  const auto x = ModelConnection(1);
  ModelRouteTable table;
  // Link 1 has IPv4 routes with metrics 50 and 20 and one IPv6 route; link 2's route must never be
  // offered for x.
  table.routes.insert({1, ModelRoute(1, "10.0.0.1", 0, 50)});
  table.routes.insert({1, ModelRoute(1, "10.0.0.2", 0, 20)});
  table.routes.insert({1, ModelRoute(1, "fd00::1", 0, 1)});
  table.routes.insert({2, ModelRoute(2, "10.9.0.1", 0, 1)});

  // No best route: the lowest metric of x's IPv4 routes.
  EXPECT_EQ(candidate_route(x, kModelV4, table).gateway.to_string(), "10.0.0.2");
  // fd00::1 is x's only IPv6 route, so it wins despite the IPv4 routes.
  EXPECT_EQ(candidate_route(x, kModelV6, table).gateway.to_string(), "fd00::1");
  // The system's best leaves through x: that one, whatever its metric.
  table.best[kModelV4] = ModelRoute(1, "10.0.0.1", 0, 50);
  // The metric-50 route would lose to metric 20 on ranking, but as the system's best through x it
  // is taken directly.
  EXPECT_EQ(candidate_route(x, kModelV4, table).gateway.to_string(), "10.0.0.1");
  // Through another link: x's own routes again.
  table.best[kModelV4] = ModelRoute(2, "10.9.0.1", 0, 1);
  // The best now leaves through link 2, so x falls back to its own metric-20 route.
  EXPECT_EQ(candidate_route(x, kModelV4, table).gateway.to_string(), "10.0.0.2");
  // A link without routes of the family offers none.
  EXPECT_TRUE(candidate_route(ModelConnection(3), kModelV4, table).empty());
}

TEST(ProfileModel, AProfilePrefersTheSystemsBestRouteElseItsConnectionsBest) {
  const auto near = ModelConnection(1);
  const auto far = ModelConnection(2);
  network_profile profile;
  profile.connections = {near, far};
  ModelRouteTable table;
  table.routes.insert({1, ModelRoute(1, "10.0.0.1", 0, 10)});
  table.routes.insert({2, ModelRoute(2, "10.1.0.1", 0, 900)});
  // With no best route, near's total of 10 + 5 beats far's 900 + 5.
  EXPECT_EQ(preferred_route_of(profile, kModelV4, table).connection, near);
  table.best[kModelV4] = ModelRoute(2, "10.1.0.1", 0, 900);
  // far's route matches the system's best, so preferred_route_of returns it despite the metric.
  EXPECT_EQ(preferred_route_of(profile, kModelV4, table).connection, far);
  // Neither link has IPv6 routes, and a profile without connections has nothing to offer.
  EXPECT_TRUE(preferred_route_of(profile, kModelV6, table).empty());
  EXPECT_TRUE(preferred_route_of(network_profile{}, kModelV4, table).empty());
}

TEST(ProfileModel, GradesCombineFromAddressesToConnectionsToProfilesToTheMachine) {
  auto x = ModelConnection(1);
  x->adapter.ipv4.addresses = {{ip::addr::from_string("10.0.0.5")},
                               {ip::addr::from_string("10.0.0.6")}};
  const std::map<std::string, connectivity_e> grades = {{"10.0.0.5", connectivity_e::LOCAL_NETWORK},
                                                        {"10.0.0.6", connectivity_e::INTERNET}};
  // The higher of LOCAL_NETWORK and INTERNET is INTERNET; with no IPv6 addresses, IPv6 stays NONE.
  x->connectivity = connection_connectivity(
      x->adapter, [&](const win::GUID&, const ip::addr& a) { return grades.at(a.to_string()); });
  EXPECT_EQ(x->connectivity, (connectivity_pair{connectivity_e::INTERNET, connectivity_e::NONE}));

  auto profile = std::make_shared<network_profile>();
  // With no connection the result is the default pair.
  EXPECT_EQ(profile_connectivity(*profile), connectivity_pair{});  // no connection
  profile->connections = {x};
  // A connection without preferred routes grades NONE for both families.
  EXPECT_EQ(profile_connectivity(*profile),
            (connectivity_pair{connectivity_e::NONE, connectivity_e::NONE}));  // no route
  profile->preferred_route_ipv4 = ModelPreferred(x, 0, 10, true);
  EXPECT_EQ(profile_connectivity(*profile),
            (connectivity_pair{connectivity_e::INTERNET, connectivity_e::NONE}));
  const connectivity_pair captive{connectivity_e::CAPTIVE_PORTAL, connectivity_e::LOCAL_NETWORK};
  // The override replaces x's grade for this call only, and x->connectivity is unchanged.
  EXPECT_EQ(profile_connectivity(*profile, x.get(), captive).ipv4, connectivity_e::CAPTIVE_PORTAL);
  profile->connectivity = profile_connectivity(*profile);

  const std::vector<std::shared_ptr<network_profile>> profiles = {profile};
  // IPv4 takes the preferred profile's grade. IPv6 has no preferred profile, so it falls back to
  // NONE because a profile has a grade of at least NONE.
  EXPECT_EQ(internet_connectivity(profile, nullptr, profiles),
            (connectivity_pair{connectivity_e::INTERNET, connectivity_e::NONE}));
  EXPECT_EQ(internet_connectivity(nullptr, nullptr, profiles),
            (connectivity_pair{connectivity_e::NONE, connectivity_e::NONE}));
  const std::vector<std::shared_ptr<network_profile>> no_profiles;
  // With no profiles at all, both families fall to DISCONNECTED.
  EXPECT_EQ(internet_connectivity(nullptr, nullptr, no_profiles),
            (connectivity_pair{connectivity_e::DISCONNECTED, connectivity_e::DISCONNECTED}));
}

TEST(ProfileModel, AnUnidentifiedNetworkThroughACompanyVpnShowsItsDisplayName) {
  VrlWinNLMNetwork network;
  network.m_NetID.Data1 = 7;
  // The explicit length of 14 keeps the embedded NUL and the bytes after it in the wstring, so
  // network_name must cut at the NUL.
  network.m_Name = std::wstring(L"Office\0garbage", 14);
  network.m_Category = 1;
  network.m_NetworkClass = static_cast<std::int32_t>(kClassUnidentified);
  network_profile profile;
  take_network_fields(profile, network);
  EXPECT_EQ(profile.network_friendly_name, L"Office");
  EXPECT_EQ(profile.date_time_record_created, 0);  // no time given
  EXPECT_EQ(profile.category, 1u);
  profile.display_name = L"Network 2";
  struct Case {
    std::uint32_t kind;
    bool vpn;
    const wchar_t* name;
  };
  const Case cases[] = {
      {kClassUnidentified, true, L"Network 2 (Office)"},
      {kClassUnidentified, false, L"Office"},
      {kClassIdentified, true, L"Office"},
  };
  for (const Case& c : cases) {
    // Each case works on a copy, so a rename never carries over to the next case.
    network_profile p = profile;
    p.kind = c.kind;
    // Only the IPv6 preferred route is set, which shows that either family's route triggers the
    // rename.
    p.preferred_route_ipv6 = ModelPreferred(ModelConnection(1, c.vpn), 0, 1, true);
    name_company_vpn_network(p);
    EXPECT_EQ(p.network_friendly_name, c.name) << c.kind << " " << c.vpn;
  }
}

}  // namespace
}  // namespace vrl::nevo::profile_model
