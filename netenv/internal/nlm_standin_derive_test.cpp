/*
 * Table-driven tests for the kernel-to-network derivation, the burst debounce and the network
 * book. The machine builder appends kernel rows to a system_state and returns itself, so each case
 * is one chained expression, and derive calls derive_networks with a fixed machine id and a
 * ten-second grace. Each test makes its own derive_memory, so its first derive call counts as the
 * first reading, where unsettled links are taken as settled. The book tests feed hand-made
 * derived_networks whose GUIDs differ only in Data1, and check the names, storage and events that
 * follow.
 */
#include "netenv/internal/nlm_standin_derive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>

#include "netenv/adapter_identity.h"
#include "platform/network_list.h"

namespace vrl::nevo::nlm_standin {
namespace {

namespace pnlm = platform::nlm;

// Machine id behind every derived id: deriving the same state under another id must give another
// network id.
constexpr char kMachine[] = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kGrace = 10'000'000'000;  // 10 s in ns
// Default MAC of every neighbour; changing its last byte must change the network id.
const std::vector<std::uint8_t> kGatewayMac{0x02, 0, 0, 0, 0, 0x01};

// Tries IPv4 first, then IPv6; text that neither accepts leaves the family as the
// default-constructed inet_address has it.
nl::inet_address addr(const char* text) {
  nl::inet_address a;
  if (inet_pton(AF_INET, text, a.octets) == 1)
    a.family = AF_INET;
  else if (inet_pton(AF_INET6, text, a.octets) == 1)
    a.family = AF_INET6;
  return a;
}

// A small machine described link by link.
struct machine {
  system_state state;

  // An up link gets oper state UP and flags UP|RUNNING; a down link gets DOWN and no flags, which
  // the "link down" case expects to yield no network.
  machine& link(std::uint32_t index, const char* name, bool up = true) {
    nl::link_row l;
    l.index = index;
    l.name = name;
    l.oper_state = up ? IF_OPER_UP : IF_OPER_DOWN;
    l.flags = up ? IFF_UP | IFF_RUNNING : 0;
    state.links.push_back(l);
    return *this;
  }
  machine& address(std::uint32_t index, const char* text, std::uint32_t flags = 0) {
    nl::address_row a;
    a.index = index;
    a.address = addr(text);
    a.flags = flags;
    state.addresses.push_back(a);
    return *this;
  }
  // A null gateway leaves the gateway empty and the family IPv4, standing for a point-to-point
  // route. With best set, the route also becomes the best default of its family, replacing any
  // earlier one; otherwise the link gets local-network rather than Internet connectivity.
  machine& default_route(std::uint32_t index, const char* gateway, bool best = true) {
    nl::route_row r;
    r.gateway = gateway ? addr(gateway) : nl::inet_address{};
    r.family = gateway ? r.gateway.family : AF_INET;
    r.index = index;
    state.routes.push_back(r);
    if (best) (r.family == AF_INET ? state.best_v4 : state.best_v6) = r;
    return *this;
  }
  // Every neighbour is REACHABLE, so only its presence decides whether a gateway resolves.
  machine& neighbour(std::uint32_t index, const char* address,
                     const std::vector<std::uint8_t>& mac = kGatewayMac) {
    nl::neighbour_row n;
    n.index = index;
    n.address = addr(address);
    n.state = NUD_REACHABLE;
    n.link_address = mac;
    state.neighbours.push_back(n);
    return *this;
  }
};

// now defaults to 0, so a test without times reads at the start of the steady clock.
derive_result derive(const machine& m, derive_memory& memory, std::int64_t now = 0) {
  return derive_networks(m.state, kMachine, now, kGrace, memory);
}

TEST(NlmStandInDerive, ClassAndConnectivityOfOneLink) {
  constexpr std::uint32_t v4_local = pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  constexpr std::uint32_t v4_internet = v4_local | pnlm::NLM_CONNECTIVITY_IPV4_INTERNET;
  constexpr std::uint32_t no6 = pnlm::NLM_CONNECTIVITY_IPV6_NOTRAFFIC;
  struct Case {
    const char* what;
    machine m;
    std::size_t networks;
    int network_class;
    std::uint32_t connectivity;
  };
  // Each case gets a fresh memory, so the unresolved-gateway case is a first reading: settled at
  // once, hence unidentified rather than identifying.
  const Case cases[] = {
      {"gateway known, best route",
       machine()
           .link(2, "eth0")
           .address(2, "10.0.0.2")
           .default_route(2, "10.0.0.1")
           .neighbour(2, "10.0.0.1"),
       1, kClassIdentified, v4_internet | no6},
      {"gateway known, not the best route",
       machine()
           .link(2, "eth0")
           .address(2, "10.0.0.2")
           .default_route(2, "10.0.0.1", false)
           .neighbour(2, "10.0.0.1"),
       1, kClassIdentified, v4_local | no6},
      {"no default route", machine().link(2, "eth0").address(2, "10.0.0.2"), 1, kClassUnidentified,
       pnlm::NLM_CONNECTIVITY_IPV4_SUBNET | no6},
      {"gateway never resolved (first reading: settled)",
       machine().link(2, "eth0").address(2, "10.0.0.2").default_route(2, "10.0.0.1"), 1,
       kClassUnidentified, pnlm::NLM_CONNECTIVITY_IPV4_SUBNET | no6},
      {"IPv6 only, identified by its gateway",
       machine()
           .link(2, "eth0")
           .address(2, "fd00::2")
           .default_route(2, "fe80::1")
           .neighbour(2, "fe80::1"),
       1, kClassIdentified,
       pnlm::NLM_CONNECTIVITY_IPV4_NOTRAFFIC | pnlm::NLM_CONNECTIVITY_IPV6_LOCALNETWORK |
           pnlm::NLM_CONNECTIVITY_IPV6_INTERNET},
      {"point-to-point default route",
       machine().link(2, "tun0").address(2, "10.8.0.2").default_route(2, nullptr), 1,
       kClassIdentified, v4_internet | no6},
      {"only link-local addresses",
       machine().link(2, "eth0").address(2, "169.254.3.4").address(2, "fe80::2"), 0, 0, 0},
      {"tentative address", machine().link(2, "eth0").address(2, "fd00::2", IFA_F_TENTATIVE), 0, 0,
       0},
      {"link down", machine().link(2, "eth0", false).address(2, "10.0.0.2"), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    derive_memory memory;
    const auto r = derive(c.m, memory);
    ASSERT_EQ(r.networks.size(), c.networks);
    // Cases that expect no network have nothing more to check.
    if (c.networks == 0) continue;
    EXPECT_EQ(r.networks[0].network_class, c.network_class);
    EXPECT_EQ(r.networks[0].connectivity, c.connectivity);
    ASSERT_EQ(r.networks[0].connections.size(), 1u);
    const auto& conn = r.networks[0].connections[0];
    EXPECT_EQ(conn.connectivity, c.connectivity);
    // The adapter id comes from the machine id and the link name; the connection id comes from the
    // adapter id alone.
    EXPECT_EQ(conn.adapter_id, adapter_guid(kMachine, {}, c.m.state.links[0].name));
    EXPECT_EQ(conn.connection_id, connection_id_of(conn.adapter_id));
  }
}

// Both links resolve the same gateway MAC, so they form one network. Its connectivity takes the
// best of each family: IPv4 Internet from eth0 (best route), IPv6 subnet from eth1.
TEST(NlmStandInDerive, LinksBehindOneGatewayAreOneNetworkWithTheBestConnectivity) {
  machine m;
  m.link(2, "eth0").address(2, "10.0.0.2").default_route(2, "10.0.0.1").neighbour(2, "10.0.0.1");
  m.link(3, "eth1")
      .address(3, "10.0.0.3")
      .address(3, "fd00::3")
      .default_route(3, "10.0.0.1", false)
      .neighbour(3, "10.0.0.1");
  // The swap puts link 3 first in the rows; the expected first connection is still link 2, so
  // connections follow link index, not row order.
  std::swap(m.state.links[0], m.state.links[1]);
  derive_memory memory;
  const auto r = derive(m, memory);
  ASSERT_EQ(r.networks.size(), 1u);
  ASSERT_EQ(r.networks[0].connections.size(), 2u);
  EXPECT_EQ(r.networks[0].connections[0].link_index, 2u);
  EXPECT_EQ(r.networks[0].connectivity, pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK |
                                            pnlm::NLM_CONNECTIVITY_IPV4_INTERNET |
                                            pnlm::NLM_CONNECTIVITY_IPV6_SUBNET);
}

// The same memory serves every reading: only the first counts as first, and a settled link's class
// does not affect its id.
TEST(NlmStandInDerive, IdentityDecidesTheIdAndOnlyIt) {
  machine base;
  base.link(2, "eth0").address(2, "10.0.0.2").default_route(2, "10.0.0.1").neighbour(2, "10.0.0.1");
  derive_memory memory;
  const win::GUID id = derive(base, memory).networks[0].id;

  // A new link name and address keep the id; the DNS suffix, SSID, gateway MAC and machine id each
  // change it.
  machine renamed = base;  // another link, other addresses: same network
  renamed.state.links[0].name = "enp3s0";
  renamed.state.addresses[0].address = addr("10.0.0.77");
  EXPECT_EQ(derive(renamed, memory).networks[0].id, id);

  machine other_suffix = base;
  other_suffix.state.dns_suffix = "corp.example";
  machine other_ssid = base;
  other_ssid.state.ssids[2] = "Home";
  machine other_mac = base;
  other_mac.state.neighbours[0].link_address[5] = 0x02;
  for (const machine* m : {&other_suffix, &other_ssid, &other_mac})
    EXPECT_NE(derive(*m, memory).networks[0].id, id);
  EXPECT_NE(derive_networks(base.state, "another machine", 0, kGrace, memory).networks[0].id, id);
}

// One memory across a timeline. Reading at 0 is the first, so the bare link settles at once and
// yields nothing. At 100, eth1 without an address is identifying until 100 + grace, then yields
// nothing.
TEST(NlmStandInDerive, UnsettledLinksIdentifyForTheGraceThenSettle) {
  machine settled;
  settled.link(2, "eth0");
  derive_memory memory;
  EXPECT_TRUE(derive(settled, memory, 0).networks.empty());  // first reading: settled

  machine no_address;
  no_address.link(3, "eth1");
  auto r = derive(no_address, memory, 100);
  ASSERT_EQ(r.networks.size(), 1u);
  EXPECT_EQ(r.networks[0].network_class, kClassIdentifying);
  EXPECT_EQ(r.networks[0].connectivity,
            pnlm::NLM_CONNECTIVITY_IPV4_NOTRAFFIC | pnlm::NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  EXPECT_EQ(r.next_deadline_ns, 100 + kGrace);
  EXPECT_TRUE(derive(no_address, memory, 100 + kGrace).networks.empty());

  // An address arriving is a new reason, so a new grace starts at 200 + grace: still identifying
  // one ns before 200 + 2*grace, unidentified at it, with no deadline left.
  machine unresolved;
  unresolved.link(3, "eth1").address(3, "10.0.0.2").default_route(3, "10.0.0.1");
  r = derive(unresolved, memory, 200 + kGrace);
  EXPECT_EQ(r.networks[0].network_class, kClassIdentifying);
  r = derive(unresolved, memory, 200 + 2 * kGrace - 1);
  EXPECT_EQ(r.networks[0].network_class, kClassIdentifying);
  r = derive(unresolved, memory, 200 + 2 * kGrace);
  EXPECT_EQ(r.networks[0].network_class, kClassUnidentified);
  EXPECT_FALSE(r.next_deadline_ns);
  machine resolved = unresolved;
  // A resolved gateway identifies the link at once, without waiting for any grace.
  resolved.neighbour(3, "10.0.0.1");
  EXPECT_EQ(derive(resolved, memory, 300 + 2 * kGrace).networks[0].network_class, kClassIdentified);
}

TEST(NlmStandInDebounce, ReadsAfterTheQuietPeriodButNeverLaterThanTheLongest) {
  constexpr std::int64_t quiet = 250, longest = 2000;
  struct Case {
    std::vector<std::int64_t> events;
    std::optional<std::int64_t> deadline;
  };
  // Worked deadlines: {100} gives 100 + 250 = 350; {100, 200, 300} gives 300 + 250 = 550; the
  // stream gives min(1900 + 250, 0 + 2000) = 2000.
  const Case cases[] = {
      {{}, std::nullopt},
      {{100}, 350},
      {{100, 200, 300}, 550},
      // A steady stream is cut off after the longest delay.
      {{0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 1900}, 2000},
  };
  for (const auto& c : cases) {
    debounce d;
    for (const auto t : c.events) d.note(t);
    EXPECT_EQ(d.deadline(quiet, longest), c.deadline);
  }
}

// ---- The book ------------------------------------------------------------------------

derived_network present(int network_class, std::uint8_t tag, std::string ssid = "") {
  // A network with id Data1 = tag and one connection with Data1 = 0x100 + tag, both at IPv4 subnet
  // connectivity.
  derived_network n;
  n.id = win::GUID{tag, 0, 0, {}};
  n.network_class = network_class;
  n.ssid = std::move(ssid);
  connection_record c;
  c.connection_id = win::GUID{0x100u + tag, 0, 0, {}};
  c.connectivity = pnlm::NLM_CONNECTIVITY_IPV4_SUBNET;
  n.connections.push_back(c);
  n.connectivity = c.connectivity;
  return n;
}

std::vector<std::wstring> names(const network_book& book) {
  std::vector<std::wstring> out;
  for (const auto& e : book.listing()) out.push_back(e.name);
  return out;
}

TEST(NlmStandInBook, NamesInOrderOfFirstSight) {
  network_book book;
  // Only identified networks get names: tags 1, 4 and 5 are listed; 2 and 3 are not. Tag 4's SSID
  // is decoded as UTF-8, the stray 0xFF becoming U+FFFD.
  book.apply({present(kClassIdentified, 1), present(kClassUnidentified, 2),
              present(kClassIdentifying, 3), present(kClassIdentified, 4, "Caf\xC3\xA9\xFF")},
             10);
  book.apply({present(kClassIdentified, 5)}, 20);
  EXPECT_EQ(names(book), (std::vector<std::wstring>{L"Network", L"Caf\u00E9\uFFFD", L"Network 2"}));
  const auto listing = book.listing();
  // A generic name is also the description, and a new network starts in the public category.
  EXPECT_EQ(listing[0].description, L"Network");
  EXPECT_EQ(listing[0].category, pnlm::NLM_NETWORK_CATEGORY_PUBLIC);

  // A freed generic name is taken again.
  book.set_name(win::GUID{1, 0, 0, {}}, L"Home");
  // Renaming tag 1 frees "Network", so tag 6 takes it rather than "Network 3".
  book.apply({present(kClassIdentified, 6)}, 30);
  EXPECT_EQ(names(book).back(), L"Network");
}

TEST(NlmStandInBook, IdentifiedNetworksStayDisconnectedOthersGo) {
  network_book book;
  stored_profile remembered;
  remembered.id = win::GUID{9, 0, 0, {}};
  remembered.name = L"Office";
  remembered.category = pnlm::NLM_NETWORK_CATEGORY_PRIVATE;
  remembered.created = 5;
  book.remember({remembered});

  // Only the new identified network is returned for storage; the unidentified one never is.
  auto stored = book.apply({present(kClassIdentified, 1), present(kClassUnidentified, 2)}, 10);
  EXPECT_EQ(stored, (std::vector<win::GUID>{win::GUID{1, 0, 0, {}}}));
  // With nothing present, the unidentified network leaves the listing; the remembered and the
  // identified one stay, disconnected, their connectivity zeroed.
  stored = book.apply({}, 20);
  EXPECT_TRUE(stored.empty());
  auto listing = book.listing();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].name, L"Office");
  EXPECT_FALSE(listing[0].is_connected());
  EXPECT_FALSE(listing[1].is_connected());
  EXPECT_EQ(listing[1].connectivity, 0u);

  // Connected again: the connection time moves, the creation time stays.
  stored = book.apply({present(kClassIdentified, 9)}, 30);
  EXPECT_EQ(stored, (std::vector<win::GUID>{remembered.id}));
  const network_entry* office = book.find(remembered.id);
  EXPECT_EQ(office->created, 5);
  EXPECT_EQ(office->connected_at, 30);
  EXPECT_EQ(office->category, pnlm::NLM_NETWORK_CATEGORY_PRIVATE);
  // Already connected: nothing to store, and connected_at stays 30.
  EXPECT_TRUE(book.apply({present(kClassIdentified, 9)}, 40).empty());
  EXPECT_EQ(book.find(remembered.id)->connected_at, 30);
}

TEST(NlmStandInBook, DiffRaisesWhatChanged) {
  network_book book;
  book.apply({present(kClassIdentified, 1), present(kClassUnidentified, 2)}, 10);
  const auto before = book.listing();
  auto moved = present(kClassIdentified, 1);
  moved.connections[0].connectivity = moved.connectivity = pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  // Network 1's connectivity drops to local network, 2 leaves, 3 arrives; the rename then changes
  // name and description together.
  book.apply({moved, present(kClassIdentified, 3)}, 20);
  book.set_name(win::GUID{1, 0, 0, {}}, L"Renamed");
  using E = network_event;
  const auto events = diff_listings(before, book.listing());
  // Deletions come first, then per network its connectivity, property and connection events, then
  // additions followed by their connections' connectivity.
  const std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> expected = {
      {E::deleted, 2, 0},
      {E::connectivity, 1, pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK},
      {E::property, 1,
       pnlm::NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION | pnlm::NLM_NETWORK_PROPERTY_CHANGE_NAME},
      {E::connection_connectivity, 0x101, pnlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK},
      {E::added, 3, 0},
      {E::connection_connectivity, 0x103, pnlm::NLM_CONNECTIVITY_IPV4_SUBNET},
  };
  std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> got;
  // GUIDs are compared by Data1 alone, the only field these test ids set.
  for (const auto& e : events) got.emplace_back(e.what, e.id.Data1, e.value);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace vrl::nevo::nlm_standin
