// Neighbour resolution across a veth pair whose far end sits in a peer
// namespace of the test's own.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "platform/netlink_neighbour.h"
#include "platform/netlink_socket.h"
#include "platform/testing/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::platform::netlink {
namespace {

// Runs resolve_neighbour and request_neighbour in a private network whose veth pair has its far
// end in a peer namespace, and checks two things. First, a gateway's link-layer address is asked
// for, then read from the neighbour table without a dump. Second, silence, a bad address, an
// unknown link and a cancelled wait each end with the code the header gives. v4 builds an IPv4
// address from its last octet. Each test skips with the runner's reason when
// run_in_private_network did not run it.
inet_address v4(std::uint8_t last) {
  const std::uint8_t raw[] = {10, 1, 0, last};
  return inet_address::from(AF_INET, raw);
}

TEST(NetlinkNeighbourRoot, AGatewaysAddressIsAskedForThenKnown) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    CHECK_OR_RETURN(2,
                    peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24", "02:00:5e:00:01:02"));
    const std::uint32_t index = ::if_nametoindex("vrl-a");
    const std::vector<std::uint8_t> expected = {0x02, 0x00, 0x5e, 0x00, 0x01, 0x02};
    std::vector<std::uint8_t> mac;
    CHECK_OR_RETURN(3, resolve_neighbour(index, v4(2), mac) == 0);
    CHECK_OR_RETURN(4, mac == expected);
    // Now the table knows it.
    mac.clear();
    // The bound hardly matters here: look_up_or_ask finds a resolved row and returns 0 before any
    // wait begins.
    CHECK_OR_RETURN(5, resolve_neighbour(index, v4(2), mac, std::chrono::milliseconds(1)) == 0);
    CHECK_OR_RETURN(6, mac == expected);
    // Asked for alone: the table, which may hold thousands, is not listed
    // for one question.
    const std::uint64_t listed = socket::dumps_ForTesting(RTM_GETNEIGH);
    mac.clear();
    CHECK_OR_RETURN(7, request_neighbour(index, v4(2), mac) == 0 && mac == expected);
    CHECK_OR_RETURN(8, request_neighbour(index, v4(7), mac) == win::ERROR_IO_PENDING);
    // Both lookups asked for one entry; an unchanged dump count shows that the whole-table
    // fallback in look_up was not taken.
    CHECK_OR_RETURN(9, socket::dumps_ForTesting(RTM_GETNEIGH) == listed);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkNeighbourRoot, SilenceBadArgumentsAndCancelAreNotFound) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    CHECK_OR_RETURN(2, peer.link("vrl-a", "10.1.0.1/24", "vrl-b"));
    const std::uint32_t index = ::if_nametoindex("vrl-a");
    std::vector<std::uint8_t> mac;
    // Nobody has 10.1.0.9.
    CHECK_OR_RETURN(3, resolve_neighbour(index, v4(9), mac, std::chrono::milliseconds(200)) ==
                           win::ERROR_BAD_NET_NAME);
    // link_address is written only on success, so a failed wait leaves it empty.
    CHECK_OR_RETURN(4, mac.empty());
    // A default inet_address has family 0 and is rejected before any socket is opened.
    CHECK_OR_RETURN(5,
                    resolve_neighbour(index, inet_address{}, mac) == win::ERROR_INVALID_PARAMETER);
    // No link has this index; the kernel's ENODEV is mapped to ERROR_NOT_FOUND.
    CHECK_OR_RETURN(6, resolve_neighbour(999999, v4(2), mac) == win::ERROR_NOT_FOUND);
    // A cancelled wait ends at once, whatever its bound.
    const int cancel = ::eventfd(1, EFD_CLOEXEC);
    // The eventfd starts with count 1 and so is readable at once: events.wait returns as soon as
    // the probe is sent, despite the hour's bound.
    CHECK_OR_RETURN(7, resolve_neighbour(index, v4(8), mac, std::chrono::hours(1), cancel) ==
                           win::ERROR_BAD_NET_NAME);
    ::close(cancel);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform::netlink
