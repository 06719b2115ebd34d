// The best default route of namespaces made by the test: two uplinks over
// veth pairs whose far ends sit in a peer namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <string>

#include "platform/netlink_best_route.h"
#include "platform/testing/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::platform::netlink {
namespace {

TEST(NetlinkBestRouteRoot, TheLowestMetricDefaultWinsAndSplitRoutesAreSkipped) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d"));
    socket requests;
    CHECK_OR_RETURN(2, requests.open(NETLINK_ROUTE) == 0);
    route_row best;
    CHECK_OR_RETURN(3, best_default_route(requests, AF_INET, best) == win::ERROR_NOT_FOUND);
    CHECK_OR_RETURN(4, best_default_route(requests, AF_INET6, best) == win::ERROR_NOT_FOUND);
    CHECK_OR_RETURN(5,
                    best_default_route(requests, AF_UNSPEC, best) == win::ERROR_INVALID_PARAMETER);

    CHECK_OR_RETURN(6, vrl::testing::ip("route add default via 10.1.0.2 dev vrl-a metric 100"));
    CHECK_OR_RETURN(7, best_default_route(requests, AF_INET, best) == 0);
    CHECK_OR_RETURN(8, best.index == ::if_nametoindex("vrl-a") && best.metric == 100 &&
                           best.prefix_length == 0 && best.gateway.octets[1] == 1);
    // A lower metric through the other uplink becomes best.
    CHECK_OR_RETURN(9, vrl::testing::ip("route add default via 10.2.0.2 dev vrl-c metric 50"));
    CHECK_OR_RETURN(10, best_default_route(requests, AF_INET, best) == 0);
    CHECK_OR_RETURN(11, best.index == ::if_nametoindex("vrl-c") && best.metric == 50);
    // A route that covers the first probe only is passed over.
    CHECK_OR_RETURN(12, vrl::testing::ip("route add 64.0.0.0/8 via 10.1.0.2 dev vrl-a"));
    CHECK_OR_RETURN(13, best_default_route(requests, AF_INET, best) == 0);
    CHECK_OR_RETURN(14, best.prefix_length == 0 && best.metric == 50);
    // A VPN's half of the space counts as a default route.
    CHECK_OR_RETURN(15, vrl::testing::ip("route add 0.0.0.0/1 via 10.1.0.2 dev vrl-a metric 500"));
    CHECK_OR_RETURN(16, best_default_route(requests, AF_INET, best) == 0);
    CHECK_OR_RETURN(17, best.prefix_length == 1 && best.index == ::if_nametoindex("vrl-a"));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The route to one destination: the link it leaves through, and whether
// the machine keeps it for itself (loopback, or an address of its own
// links, whichever link holds it); and for the machine's own addresses the
// link that holds them.
TEST(NetlinkBestRouteRoot, TheRouteToADestinationNamesItsLinkAndTellsTheMachinesOwnAddresses) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d"));
    CHECK_OR_RETURN(2, vrl::testing::ip("route add default via 10.2.0.2 dev vrl-c") &&
                           vrl::testing::ip("route add blackhole 10.66.0.0/16"));
    socket requests;
    CHECK_OR_RETURN(3, requests.open(NETLINK_ROUTE) == 0);
    struct Case {
      int family;
      const char* destination;
      win::DWORD code;
      const char* link;  // with code 0
      bool local;
      const char* holder;  // of a local address; none: ERROR_NOT_FOUND
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.5", 0, "lo", true, "lo"},
        {AF_INET6, "::1", 0, "lo", true, "lo"},
        {AF_INET, "10.1.0.1", 0, "lo", true, "vrl-a"},  // vrl-a's own address
        {AF_INET, "10.1.0.7", 0, "vrl-a", false, nullptr},
        {AF_INET, "10.77.0.80", 0, "vrl-c", false, nullptr},  // by the default route
        {AF_INET, "10.66.0.1", win::ERROR_NOT_FOUND, nullptr, false, nullptr},
        {AF_INET6, "fd77::80", win::ERROR_NOT_FOUND, nullptr, false, nullptr},  // no IPv6 route
    };
    int step = 10;
    for (const Case& c : cases) {
      unsigned char address[16] = {};
      CHECK_OR_RETURN(step, ::inet_pton(c.family, c.destination, address) == 1);
      destination_route route;
      CHECK_OR_RETURN(step + 1, route_to(requests, c.family, address, route) == c.code);
      if (c.code == 0) {
        CHECK_OR_RETURN(step + 2, route.link == ::if_nametoindex(c.link) && route.local == c.local);
      }
      std::uint32_t holder = 0;
      const win::DWORD held = local_address_link(requests, c.family, address, holder);
      CHECK_OR_RETURN(step + 3, c.holder != nullptr
                                    ? held == 0 && holder == ::if_nametoindex(c.holder)
                                    : held == win::ERROR_NOT_FOUND);
      step += 10;
    }
    const unsigned char any[16] = {};
    destination_route route;
    CHECK_OR_RETURN(100, route_to(requests, AF_UNSPEC, any, route) == win::ERROR_INVALID_PARAMETER);
    std::uint32_t holder = 0;
    CHECK_OR_RETURN(
        101, local_address_link(requests, AF_UNSPEC, any, holder) == win::ERROR_INVALID_PARAMETER);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform::netlink
