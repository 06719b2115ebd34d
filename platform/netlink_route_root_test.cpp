// Routes read from the kernel, in network namespaces of the test's own: a
// veth pair with its far end in a peer namespace gives the gateways.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <string>

#include "platform/netlink_route.h"
#include "platform/testing/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::platform::netlink {
namespace {

// Checks route decoding and route_table against a live kernel in private namespaces. A metric
// change, made by adding the new default route and then deleting the old one, must arrive as a
// single changed event and match a fresh dump. A two-hop multipath route must give one row per hop
// and no local-table rows. dump_routes reads every IPv4 route with one RTM_GETROUTE dump and gives
// nothing when the dump fails. The first test joins RTNLGRP_IPV4_ROUTE before dumping, so no event
// between the two is missed.
std::vector<route_row> dump_routes(socket& requests) {
  message_builder request(RTM_GETROUTE, 0);
  rtmsg header{};
  header.rtm_family = AF_INET;
  request.header(header);
  dump_result result;
  std::vector<route_row> rows;
  if (requests.dump(request, result) != 0) return rows;
  result.for_each([&](const message& m) {
    for (const auto& row : decode_route(m)) rows.push_back(row);
  });
  return rows;
}

// Any route with prefix length 0, in any table the dump returns.
bool is_default(const route_row& row) { return row.prefix_length == 0; }

TEST(NetlinkRouteRoot, AMetricChangeArrivesAsAChangeNotADeletion) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24"));
    socket events;
    socket requests;
    CHECK_OR_RETURN(2, events.open(NETLINK_ROUTE) == 0 && requests.open(NETLINK_ROUTE) == 0);
    CHECK_OR_RETURN(3, events.join_group(RTNLGRP_IPV4_ROUTE) == 0);
    route_table table;
    // The table is primed from the dump so that later events are judged against the existing
    // routes.
    for (const auto& row : dump_routes(requests)) table.apply(row);
    std::vector<route_table::event> seen;
    const Deadline deadline(20);
    // Feeds every default-route event to the table until `done` holds.
    auto follow = [&](const std::function<bool(const route_row&)>& done) {
      return await_event(events, deadline, [&](const message& m) {
        bool finished = false;
        for (const auto& row : decode_route(m)) {
          if (!is_default(row)) continue;
          for (const auto& e : table.apply(row)) seen.push_back(e);
          // Once any row satisfies `done`, the event being read finishes the wait.
          finished = finished || done(row);
        }
        return finished;
      });
    };

    CHECK_OR_RETURN(4, testing::ip("route add default via 10.1.0.2 dev vrl-a metric 100"));
    CHECK_OR_RETURN(5, follow([](const route_row& r) { return !r.deleted && r.metric == 100; }));
    // The first default route yields exactly one added event.
    CHECK_OR_RETURN(6, seen.size() == 1 && seen[0].what == route_table::change::added);
    // A new metric on Linux: the new instance first, then the old one goes.
    CHECK_OR_RETURN(7, testing::ip("route add default via 10.1.0.2 dev vrl-a metric 50"));
    CHECK_OR_RETURN(8, testing::ip("route del default via 10.1.0.2 dev vrl-a metric 100"));
    // Adding metric 50 makes it the smallest instance: one changed event, from 100 to 50. Deleting
    // 100 then leaves 50 smallest, so it yields no event. Waiting for the deletion ensures both
    // messages were fed in.
    CHECK_OR_RETURN(9, follow([](const route_row& r) { return r.deleted && r.metric == 100; }));
    CHECK_OR_RETURN(10, seen.size() == 2 && seen[1].what == route_table::change::changed);
    CHECK_OR_RETURN(11, seen[1].before.metric == 100 && seen[1].after.metric == 50);
    // The table agrees with a fresh dump.
    route_table fresh;
    for (const auto& row : dump_routes(requests)) fresh.apply(row);
    std::vector<route_row> kept;
    for (const auto& row : table.routes()) {
      if (is_default(row)) kept.push_back(row);
    }
    std::vector<route_row> dumped;
    for (const auto& row : fresh.routes()) {
      if (is_default(row)) dumped.push_back(row);
    }
    // Besides the counts, identity() compares every field except the metric.
    CHECK_OR_RETURN(12, kept.size() == 1 && dumped.size() == 1 && dumped[0].metric == 50 &&
                            kept[0].identity() == dumped[0].identity());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkRouteRoot, AMultipathRouteGivesARowPerHopAndLocalRoutesNone) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d", "10.2.0.2/24"));
    CHECK_OR_RETURN(2, testing::ip("route add 10.50.0.0/16 nexthop via 10.1.0.2 dev vrl-a "
                                   "nexthop via 10.2.0.2 dev vrl-c"));
    socket requests;
    CHECK_OR_RETURN(3, requests.open(NETLINK_ROUTE) == 0);
    int hops = 0;
    for (const auto& row : dump_routes(requests)) {
      // decode_route drops local-table routes, so none may appear.
      CHECK_OR_RETURN(4, row.table != RT_TABLE_LOCAL);
      if (row.prefix_length == 16 && row.destination.octets[1] == 50) {
        ++hops;
        CHECK_OR_RETURN(5, row.gateway.family == AF_INET && row.gateway.octets[3] == 2);
      }
    }
    // One row for each nexthop given in the ip command.
    CHECK_OR_RETURN(6, hops == 2);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform::netlink
