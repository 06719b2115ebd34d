/*
 * Builds rtnetlink messages with message_builder, reads them back through message_reader, and
 * checks what decode_link, decode_address, decode_route and decode_neighbour make of them,
 * including the messages they refuse. The route_table tests pass route_row values straight to
 * apply and drop_vanished. They check both the change events returned and the routes the table
 * shows afterwards. Instances of one route that differ only in metric fold into one route showing
 * the smallest metric, and events come only when that shown route appears, changes or ends. The
 * last test refuses each allocation in turn and checks that the table never drifts from the events
 * it reported.
 */
#include "platform/netlink_route.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <map>
#include <new>
#include <utility>
#include <vector>

#include "platform/testing/allocation_failures.h"

namespace vrl::platform::netlink {
namespace {

// The first message of the builder's bytes; `storage` keeps them alive.
message read_back(message_builder& builder, std::vector<std::uint8_t>& storage) {
  // The returned message's payload views these bytes, so the caller's storage must outlive it, and
  // reusing the same storage for another read_back leaves the earlier message pointing at the new
  // bytes.
  storage = builder.finish(1);
  message m;
  message_reader reader(storage);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; on failure an empty message comes back and the decoder's checks fail instead.
  EXPECT_TRUE(reader.next(m));
  return m;
}

inet_address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t raw[] = {a, b, c, d};
  // The octets go in the order written, so v4(10, 0, 0, 1) compares equal to the decoded 10.0.0.1.
  return inet_address::from(AF_INET, raw);
}

TEST(NetlinkRoute, LinkRowFromAttributesAndNestedKind) {
  ifinfomsg info{};
  info.ifi_index = 4;
  info.ifi_type = ARPHRD_ETHER;
  info.ifi_flags = IFF_UP | IFF_RUNNING;
  const std::uint8_t mac[] = {2, 0, 0, 0, 0, 9};
  message_builder builder(RTM_NEWLINK, 0);
  // The name carries its terminating NUL (6 bytes for "vrl-a") and the alias does not, so the
  // checks below show the decoder yields the same kind of string either way.
  builder.header(info)
      .add(IFLA_IFNAME, "vrl-a", 6)
      .add(IFLA_IFALIAS, "uplink", 6)  // without its NUL
      .add_value<std::uint8_t>(IFLA_OPERSTATE, IF_OPER_UNKNOWN)
      .add(IFLA_ADDRESS, mac, sizeof(mac));
  // The value from begin_nested is handed back to end_nested to close the nest once IFLA_INFO_KIND
  // is inside, so the kind sits one level down, under IFLA_LINKINFO.
  const std::size_t nest = builder.begin_nested(IFLA_LINKINFO);
  builder.add(IFLA_INFO_KIND, "veth", 5);
  builder.end_nested(nest);
  std::vector<std::uint8_t> storage;
  const auto row = decode_link(read_back(builder, storage));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->deleted);
  EXPECT_EQ(row->index, 4u);
  EXPECT_EQ(row->name, "vrl-a");
  EXPECT_EQ(row->alias, "uplink");
  EXPECT_EQ(row->kind, "veth");
  EXPECT_EQ(row->address, std::vector<std::uint8_t>(mac, mac + 6));
  // No IFLA_PERM_ADDRESS was added, so the permanent address stays empty while the current address
  // holds the six MAC bytes.
  EXPECT_TRUE(row->permanent_address.empty());
  EXPECT_TRUE(row->is_up());  // unknown state, but running
}

TEST(NetlinkRoute, LinkRowReadsEachFamilysSettings) {
  // Each case decides whether an AF_INET6 block exists under IFLA_AF_SPEC and what its
  // disable_ipv6 value is; the AF_INET block is present in every case.
  struct Case {
    const char* name;
    bool with_inet6;
    std::int32_t disable_ipv6;
    bool inet6_enabled;
  } const cases[] = {
      {"both families", true, 0, true},
      {"IPv6 disabled", true, 1, false},
      {"no IPv6 at all", false, 0, false},
  };
  for (const auto& c : cases) {
    ifinfomsg info{};
    info.ifi_index = 7;
    message_builder builder(RTM_NEWLINK, 0);
    builder.header(info).add_value<std::uint32_t>(IFLA_MTU, 1400);
    const std::size_t spec = builder.begin_nested(IFLA_AF_SPEC);
    const std::size_t inet = builder.begin_nested(AF_INET);
    std::uint32_t inet_conf[IPV4_DEVCONF_MAX] = {};
    // The kernel's IPv4 devconf array starts at id 1, so an id's slot is id - 1; the IPv6 array
    // below is indexed by the DEVCONF_* value itself.
    inet_conf[IPV4_DEVCONF_FORWARDING - 1] = 1;
    builder.add(IFLA_INET_CONF, inet_conf, sizeof(inet_conf));
    builder.end_nested(inet);
    if (c.with_inet6) {
      const std::size_t inet6 = builder.begin_nested(AF_INET6);
      std::int32_t inet6_conf[DEVCONF_MAX] = {};
      inet6_conf[DEVCONF_MTU6] = 1280;
      inet6_conf[DEVCONF_DISABLE_IPV6] = c.disable_ipv6;
      builder.add(IFLA_INET6_CONF, inet6_conf, sizeof(inet6_conf));
      builder.end_nested(inet6);
    }
    builder.end_nested(spec);
    std::vector<std::uint8_t> storage;
    const auto row = decode_link(read_back(builder, storage));
    ASSERT_TRUE(row) << c.name;
    EXPECT_TRUE(row->inet.enabled) << c.name;
    EXPECT_TRUE(row->inet.forwarding) << c.name;
    EXPECT_EQ(row->inet.mtu, 1400u) << c.name;
    // IPv6 counts as enabled only with its block present and disable_ipv6 zero; with no block at
    // all it is off, while IPv4 is enabled in every case here.
    EXPECT_EQ(row->inet6.enabled, c.inet6_enabled) << c.name;
    EXPECT_FALSE(row->inet6.forwarding) << c.name;
    // The IPv4 MTU comes from IFLA_MTU (1400) and the IPv6 MTU from DEVCONF_MTU6 (1280); without
    // the AF_INET6 block it stays 0 instead of taking the link MTU.
    EXPECT_EQ(row->inet6.mtu, c.with_inet6 ? 1280u : 0u) << c.name;
  }
}

TEST(NetlinkRoute, UpIsOperUpOrUnknownWhileRunning) {
  struct Case {
    std::uint8_t oper;
    std::uint32_t flags;
    bool up;
  };
  // is_up holds for IF_OPER_UP whatever the flags, and for IF_OPER_UNKNOWN only with IFF_RUNNING;
  // IFF_UP alone is not enough, and any other operational state is down even while running.
  const Case cases[] = {
      {IF_OPER_UP, 0, true},
      {IF_OPER_UNKNOWN, IFF_RUNNING, true},
      {IF_OPER_UNKNOWN, IFF_UP, false},
      {IF_OPER_DOWN, IFF_UP | IFF_RUNNING, false},
      {IF_OPER_DORMANT, IFF_RUNNING, false},
      {IF_OPER_LOWERLAYERDOWN, 0, false},
  };
  for (const auto& c : cases) {
    link_row row;
    row.oper_state = c.oper;
    row.flags = c.flags;
    EXPECT_EQ(row.is_up(), c.up) << int{c.oper} << " " << c.flags;
  }
}

TEST(NetlinkRoute, AddressPrefersLocalAndTakesExtendedFlags) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = 24;
  header.ifa_index = 3;
  header.ifa_flags = IFA_F_PERMANENT;
  const std::uint8_t peer[] = {10, 0, 0, 2};
  const std::uint8_t local[] = {10, 0, 0, 1};
  // RTM_DELADDR rather than RTM_NEWADDR, so the row comes back marked deleted.
  message_builder builder(RTM_DELADDR, 0);
  builder.header(header)
      .add(IFA_ADDRESS, peer, 4)
      .add(IFA_LOCAL, local, 4)
      .add_value<std::uint32_t>(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE);
  std::vector<std::uint8_t> storage;
  const auto row = decode_address(read_back(builder, storage));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  EXPECT_EQ(row->address, v4(10, 0, 0, 1));
  EXPECT_EQ(row->prefix_length, 24);
  EXPECT_EQ(row->flags, std::uint32_t{IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE});

  // A wrong-sized address is no address.
  message_builder odd(RTM_NEWADDR, 0);
  odd.header(header).add(IFA_ADDRESS, local, 3);
  // A 3-byte address still yields a row, so dereferencing it is expected; only its address is left
  // with family 0.
  EXPECT_EQ(decode_address(read_back(odd, storage))->address.family, 0);
}

// An IPv4 route header of the given type and table with destination prefix length `prefix`; the
// protocol is fixed at RTPROT_BOOT.
rtmsg route_header(std::uint8_t type, std::uint8_t table, std::uint8_t prefix) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_type = type;
  header.rtm_table = table;
  header.rtm_dst_len = prefix;
  header.rtm_protocol = RTPROT_BOOT;
  return header;
}

TEST(NetlinkRoute, OnlyUnicastRoutesOutsideTheLocalTableCount) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t table;
    std::uint32_t table_attribute;  // 0: none
    std::size_t rows;
  };
  // A row comes only for RTN_UNICAST outside RT_TABLE_LOCAL. RTA_TABLE, when present, names the
  // table: RT_TABLE_COMPAT in the header with 1000 in the attribute gives table 1000, and
  // RT_TABLE_UNSPEC in the header with RT_TABLE_LOCAL in the attribute is still dropped.
  const Case cases[] = {
      {"main unicast", RTN_UNICAST, RT_TABLE_MAIN, 0, 1},
      {"another table", RTN_UNICAST, 100, 0, 1},
      {"table above 255", RTN_UNICAST, RT_TABLE_COMPAT, 1000, 1},
      {"local table", RTN_UNICAST, RT_TABLE_LOCAL, 0, 0},
      {"local by attribute", RTN_UNICAST, RT_TABLE_UNSPEC, RT_TABLE_LOCAL, 0},
      {"local type", RTN_LOCAL, RT_TABLE_MAIN, 0, 0},
      {"broadcast", RTN_BROADCAST, RT_TABLE_MAIN, 0, 0},
      {"unreachable", RTN_UNREACHABLE, RT_TABLE_MAIN, 0, 0},
  };
  for (const auto& c : cases) {
    message_builder builder(RTM_NEWROUTE, 0);
    builder.header(route_header(c.type, c.table, 0)).add_value<std::uint32_t>(RTA_OIF, 2);
    if (c.table_attribute != 0) builder.add_value<std::uint32_t>(RTA_TABLE, c.table_attribute);
    std::vector<std::uint8_t> storage;
    const auto rows = decode_route(read_back(builder, storage));
    // decode_route returns a vector because a multipath route yields one row per hop; here each
    // case gives one row or none.
    ASSERT_EQ(rows.size(), c.rows) << c.name;
    if (c.table_attribute != 0 && !rows.empty()) {
      EXPECT_EQ(rows[0].table, c.table_attribute);
    }
  }
}

TEST(NetlinkRoute, MultipathGivesOneRowPerHopAndStopsAtABadHop) {
  const std::uint8_t gw1[] = {10, 1, 0, 2};
  const std::uint8_t gw2[] = {10, 2, 0, 2};
  // Two hops of 16 bytes each: rtnexthop (8) and an RTA_GATEWAY (8).
  std::vector<std::uint8_t> hops;
  // Writes one hop as the kernel lays it out: the rtnexthop header, an attribute header of length
  // 8 and type RTA_GATEWAY, then the four gateway octets. `length` goes into rtnh_len unchecked,
  // so a hop can claim more bytes than follow.
  auto add_hop = [&](int ifindex, const std::uint8_t* gateway, std::uint16_t length) {
    rtnexthop hop{};
    hop.rtnh_len = length;
    hop.rtnh_ifindex = ifindex;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&hop);
    hops.insert(hops.end(), p, p + sizeof(hop));
    const std::uint8_t attribute[] = {8, 0, RTA_GATEWAY, 0};
    hops.insert(hops.end(), attribute, attribute + 4);
    hops.insert(hops.end(), gateway, gateway + 4);
  };
  add_hop(5, gw1, 16);
  add_hop(6, gw2, 16);
  const std::uint8_t destination[] = {10, 50, 0, 0};
  message_builder builder(RTM_NEWROUTE, 0);
  builder.header(route_header(RTN_UNICAST, RT_TABLE_MAIN, 16))
      .add(RTA_DST, destination, 4)
      .add_value<std::uint32_t>(RTA_PRIORITY, 20)
      .add(RTA_MULTIPATH, hops.data(), hops.size());
  std::vector<std::uint8_t> storage;
  auto rows = decode_route(read_back(builder, storage));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, 5u);
  EXPECT_EQ(rows[0].gateway, v4(10, 1, 0, 2));
  EXPECT_EQ(rows[1].index, 6u);
  EXPECT_EQ(rows[1].gateway, v4(10, 2, 0, 2));
  EXPECT_EQ(rows[1].metric, 20u);
  EXPECT_EQ(rows[1].destination, v4(10, 50, 0, 0));

  // The second hop claims more than remains: only the first is read.
  hops.clear();
  add_hop(5, gw1, 16);
  // The second hop's rtnh_len of 40 exceeds the 16 bytes left after the first hop, so reading
  // stops there and the first row is kept instead of the whole route being dropped.
  add_hop(6, gw2, 40);
  message_builder bad(RTM_NEWROUTE, 0);
  bad.header(route_header(RTN_UNICAST, RT_TABLE_MAIN, 0))
      .add(RTA_MULTIPATH, hops.data(), hops.size());
  rows = decode_route(read_back(bad, storage));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].index, 5u);
  EXPECT_EQ(rows[0].destination.family, AF_INET);  // the default, all zero
  EXPECT_TRUE(rows[0].destination.is_unspecified());
}

TEST(NetlinkRoute, NeighbourRow) {
  ndmsg header{};
  header.ndm_family = AF_INET;
  header.ndm_ifindex = 7;
  header.ndm_state = NUD_REACHABLE;
  const std::uint8_t address[] = {10, 1, 0, 2};
  const std::uint8_t mac[] = {2, 0, 0, 0, 0, 1};
  message_builder builder(RTM_NEWNEIGH, 0);
  // The index and state come from the ndmsg header; NDA_DST gives the neighbour's address and
  // NDA_LLADDR its 6-byte link-layer address.
  builder.header(header).add(NDA_DST, address, 4).add(NDA_LLADDR, mac, 6);
  std::vector<std::uint8_t> storage;
  const auto row = decode_neighbour(read_back(builder, storage));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->index, 7u);
  EXPECT_EQ(row->state, NUD_REACHABLE);
  EXPECT_EQ(row->address, v4(10, 1, 0, 2));
  EXPECT_EQ(row->link_address.size(), 6u);
  // Messages of another kind, or cut short, are no rows.
  EXPECT_FALSE(decode_link(read_back(builder, storage)));
  message cut = read_back(builder, storage);
  // Three bytes are shorter than an ndmsg, so the header cannot be read and no row results.
  cut.payload = cut.payload.first(3);
  EXPECT_FALSE(decode_neighbour(cut));
}

route_row default_via(std::uint8_t last, std::uint32_t index, std::uint32_t metric,
                      bool deleted = false, bool replace = false) {
  route_row row;
  row.family = AF_INET;
  row.table = RT_TABLE_MAIN;
  row.destination = v4(0, 0, 0, 0);
  row.gateway = v4(10, 1, 0, last);
  row.index = index;
  row.metric = metric;
  row.deleted = deleted;
  row.replace = replace;
  return row;
}

TEST(NetlinkRouteTable, MetricInstancesFoldIntoOneRouteWithTheSmallestMetric) {
  using change = route_table::change;
  struct Step {
    const char* name;
    route_row row;
    std::vector<change> expected;
    std::uint32_t metric_after;  // of the route once applied (0: none)
  };
  // Adding 200 while 50 is present changes nothing shown, removing 50 reveals 200 as a change,
  // removing metric 7, never added, is ignored, and only removing the last instance deletes the
  // route.
  const Step steps[] = {
      {"added", default_via(2, 3, 100), {change::added}, 100},
      {"same again", default_via(2, 3, 100), {}, 100},
      {"lower metric instance", default_via(2, 3, 50), {change::changed}, 50},
      {"old instance goes", default_via(2, 3, 100, true), {}, 50},
      {"higher metric instance", default_via(2, 3, 200), {}, 50},
      {"best instance goes", default_via(2, 3, 50, true), {change::changed}, 200},
      {"unknown instance goes", default_via(2, 3, 7, true), {}, 200},
      {"last instance goes", default_via(2, 3, 200, true), {change::deleted}, 0},
  };
  route_table table;
  for (const auto& step : steps) {
    const auto events = table.apply(step.row);
    // Events are compared by kind only here; their before and after values are checked in the
    // tests that follow.
    ASSERT_EQ(events.size(), step.expected.size()) << step.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].what, step.expected[i]) << step.name;
    }
    const auto routes = table.routes();
    if (step.metric_after == 0) {
      EXPECT_TRUE(routes.empty()) << step.name;
    } else {
      ASSERT_EQ(routes.size(), 1u) << step.name;
      EXPECT_EQ(routes[0].metric, step.metric_after) << step.name;
    }
  }
}

TEST(NetlinkRouteTable, ReplacingANextHopEndsTheReplacedRoute) {
  using change = route_table::change;
  route_table table;
  table.apply(default_via(2, 3, 100));
  table.apply(default_via(2, 3, 200));  // another instance: the route lives on
  table.apply(default_via(9, 4, 100));  // another route of its own
  // The kernel reports a replaced next hop by the new row alone.
  auto events = table.apply(default_via(5, 3, 100, false, true));
  // The replacing row ends every default-route instance of its metric, 100, on any link, and the
  // events come in this order: the changed route, then the deleted one, then the added one.
  ASSERT_EQ(events.size(), 3u);
  // 10.1.0.2 loses its metric-100 instance (now 200); 10.1.0.9 through
  // index 4 had metric 100 as well and is replaced too; 10.1.0.5 comes.
  EXPECT_EQ(events[0].what, change::changed);
  EXPECT_EQ(events[0].after.metric, 200u);
  EXPECT_EQ(events[1].what, change::deleted);
  EXPECT_EQ(events[1].before.gateway, v4(10, 1, 0, 9));
  EXPECT_EQ(events[2].what, change::added);
  EXPECT_EQ(events[2].after.gateway, v4(10, 1, 0, 5));
  EXPECT_EQ(table.routes().size(), 2u);
}

TEST(NetlinkRouteTable, VanishedInstancesOfTheGivenLinksAndFamilyEnd) {
  using change = route_table::change;
  route_table table;
  table.apply(default_via(2, 3, 100));
  table.apply(default_via(2, 3, 200));
  table.apply(default_via(9, 4, 100));
  route_row v6 = default_via(2, 3, 100);
  v6.family = AF_INET6;
  v6.destination.family = AF_INET6;
  v6.gateway.family = AF_INET6;
  table.apply(v6);
  // A reading that still holds the metric-200 instance on link 3 only.
  route_table current;
  current.apply(default_via(2, 3, 200));
  // Instances of AF_INET on the named links that `current` lacks are ended: the metric-100
  // instance on link 3 goes, so that route's shown metric changes to 200.
  auto events = table.drop_vanished(AF_INET, {3}, current);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, change::changed);
  EXPECT_EQ(events[0].after.metric, 200u);
  // Link 4 was not named, and IPv6 is another family: both stay.
  EXPECT_EQ(table.routes().size(), 3u);
  // An empty reading with links 3 and 4 named ends every IPv4 instance on them, one deleted event
  // per route, leaving only the IPv6 route.
  events = table.drop_vanished(AF_INET, {3, 4}, route_table{});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, change::deleted);
  EXPECT_EQ(events[1].what, change::deleted);
  ASSERT_EQ(table.routes().size(), 1u);
  EXPECT_EQ(table.routes()[0].family, AF_INET6);
}

// Where memory runs short (each allocation refused in turn), the table
// holds exactly the changes whose events it gave, so that a reading
// compared with it later finds the others: for a new route, and for a
// replacing row that ends two instances of other routes.
TEST(NetlinkRouteTable, MemoryThatRunsShortLeavesOnlyTheChangesItTold) {
  // RefusedAllocation needs a replaceable operator new; where that is not possible the test is
  // skipped instead of failing.
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  // Default routes by (link, gateway's last octet): their metric.
  using view = std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t>;
  // Maps each route to its shown metric, keyed by link and the gateway's last octet, which tells
  // apart every route these steps make.
  const auto view_of = [](const std::vector<route_row>& routes) {
    view out;
    for (const route_row& r : routes) out[{r.index, r.gateway.octets[3]}] = r.metric;
    return out;
  };
  const route_row rows[] = {default_via(7, 5, 100), default_via(5, 3, 100, false, true)};
  for (const route_row& row : rows) {
    // Each round rebuilds the same table and refuses a later allocation than the round before; the
    // loop ends at the first round in which nothing was refused, so every allocation apply makes
    // has been refused once.
    for (std::size_t after = 0;; ++after) {
      SCOPED_TRACE(after);
      route_table table;
      table.apply(default_via(2, 3, 100));
      table.apply(default_via(2, 3, 200));
      table.apply(default_via(9, 4, 100));
      view expected = view_of(table.routes());
      std::vector<route_table::event> told;
      bool refused = false;
      {
        // The refusal covers apply alone, so the setup above and the checks below allocate freely.
        const vrl::testing::RefusedAllocation refusal(1, after);
        try {
          // This overload fills `told` with the events as they are given, so an event that made it
          // in counts as reported even when a later allocation throws.
          table.apply(row, told);
        } catch (const std::bad_alloc&) {
        }
        refused = refusal.refused();
      }
      // Applying the reported events to the view taken before gives the state the table must now
      // hold: no more and no fewer changes than it told.
      for (const route_table::event& e : told) {
        if (e.what == route_table::change::deleted) {
          expected.erase({e.before.index, e.before.gateway.octets[3]});
        } else {
          expected[{e.after.index, e.after.gateway.octets[3]}] = e.after.metric;
        }
      }
      EXPECT_EQ(view_of(table.routes()), expected);
      if (!refused) break;
    }
  }
}

}  // namespace
}  // namespace vrl::platform::netlink
