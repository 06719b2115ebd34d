// The netlink socket against the kernel, in network namespaces of the
// test's own (links and addresses made there vanish with them). Each body
// runs in a child process and answers with the number of the first check
// that failed, 0 when all held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/netlink_socket.h"
#include "platform/testing/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::platform::netlink {
namespace {

// Matches a link message by type and name, and also by MTU unless `mtu` is 0. For example,
// `is_link(m, RTM_NEWLINK, "vrl-a", 1400)` holds only when `IFLA_MTU` is present and equals 1400,
// so an earlier event for the same link at another MTU does not match.
bool is_link(const message& m, std::uint16_t type, const std::string& name, std::uint32_t mtu = 0) {
  if (m.type != type) return false;
  const auto attributes = index_attributes(after_struct<ifinfomsg>(m.payload), IFLA_MAX);
  if (!attributes[IFLA_IFNAME] || attributes[IFLA_IFNAME]->string() != name) return false;
  return mtu == 0 || (attributes[IFLA_MTU] && attributes[IFLA_MTU]->u32() == mtu);
}

// Dumps every link over `requests` and collects the names of the `RTM_NEWLINK` answers that carry
// `IFLA_IFNAME`. A failed dump returns an empty list.
std::vector<std::string> link_names(socket& requests) {
  message_builder request(RTM_GETLINK, 0);
  request.header(ifinfomsg{});
  dump_result result;
  std::vector<std::string> names;
  if (requests.dump(request, result) != 0) return names;
  result.for_each([&](const message& m) {
    const auto attributes = index_attributes(after_struct<ifinfomsg>(m.payload), IFLA_MAX);
    if (m.type == RTM_NEWLINK && attributes[IFLA_IFNAME]) {
      names.push_back(attributes[IFLA_IFNAME]->string());
    }
  });
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Checks that a veth pair's creation, MTU change, move to another namespace and deletion each
// arrive as an event on one socket and show in a dump on another.
TEST(NetlinkSocketRoot, LinksComeChangeAndGoInEventsAndDumps) {
  const auto run = testing::run_in_private_network([] {
    socket events;
    socket requests;
    CHECK_OR_RETURN(1, events.open(NETLINK_ROUTE) == 0 && requests.open(NETLINK_ROUTE) == 0);
    // The group is joined before any link is touched, so the events that the steps below wait for
    // cannot come before the subscription.
    CHECK_OR_RETURN(2, events.join_group(RTNLGRP_LINK) == 0);
    // This one deadline is shared by every `await_event` below, so all the waits draw on the same
    // budget rather than each getting its own.
    const Deadline deadline(20);

    CHECK_OR_RETURN(3, testing::ip("link add vrl-a type veth peer name vrl-b"));
    CHECK_OR_RETURN(4, await_event(events, deadline, [](const message& m) {
                      return is_link(m, RTM_NEWLINK, "vrl-a");
                    }));
    // The dump runs only after the `RTM_NEWLINK` event for vrl-a arrived, so the pair is already
    // in the kernel's state when it is read.
    const auto with_pair = link_names(requests);
    CHECK_OR_RETURN(5, contains(with_pair, "lo") && contains(with_pair, "vrl-a") &&
                           contains(with_pair, "vrl-b"));

    CHECK_OR_RETURN(6, testing::ip("link set vrl-a mtu 1400"));
    CHECK_OR_RETURN(7, await_event(events, deadline, [](const message& m) {
                      return is_link(m, RTM_NEWLINK, "vrl-a", 1400);
                    }));

    // Moved away, the peer end leaves this namespace.
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(8, peer.ok());
    CHECK_OR_RETURN(9, testing::ip("link set vrl-b netns " + std::to_string(peer.pid())));
    // Moving a link to another namespace reaches this namespace's listeners as `RTM_DELLINK`, the
    // same as a deletion.
    CHECK_OR_RETURN(10, await_event(events, deadline, [](const message& m) {
                      return is_link(m, RTM_DELLINK, "vrl-b");
                    }));
    CHECK_OR_RETURN(11, !contains(link_names(requests), "vrl-b"));
    // The link still exists on the other side of the move, in the peer's namespace.
    CHECK_OR_RETURN(12, peer.ip("link show vrl-b"));

    CHECK_OR_RETURN(13, testing::ip("link del vrl-a"));
    CHECK_OR_RETURN(14, await_event(events, deadline, [](const message& m) {
                      return is_link(m, RTM_DELLINK, "vrl-a");
                    }));
    CHECK_OR_RETURN(15, !contains(link_names(requests), "vrl-a"));
    return 0;
  });
  // When the child could not run in a private network, the test is skipped with `run.why` instead
  // of failing.
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Adds 10.77.<n / 256>.<n % 256>/32 on the loopback through a request.
int add_loopback_address(socket& requests, int n) {
  // The prefix length is 32, so each n gives its own host address on `lo`.
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = 32;
  header.ifa_index = ::if_nametoindex("lo");
  const std::uint8_t address[4] = {10, 77, static_cast<std::uint8_t>(n / 256),
                                   static_cast<std::uint8_t>(n % 256)};
  // `NLM_F_EXCL` makes adding an address that already exists fail, which the second add of n = 1
  // relies on to see `EEXIST`.
  message_builder request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  request.header(header).add(IFA_LOCAL, address, 4).add(IFA_ADDRESS, address, 4);
  return requests.request(request, [](const message&) {});
}

TEST(NetlinkSocketRoot, RequestsReportTheKernelsErrors) {
  const auto run = testing::run_in_private_network([] {
    socket requests;
    CHECK_OR_RETURN(1, requests.open(NETLINK_ROUTE) == 0);
    CHECK_OR_RETURN(2, add_loopback_address(requests, 1) == 0);
    CHECK_OR_RETURN(3, add_loopback_address(requests, 1) == EEXIST);
    ifinfomsg gone{};
    // An index this large is expected to name no link in a fresh namespace, so the kernel answers
    // `ENODEV`.
    gone.ifi_index = 999999;
    message_builder request(RTM_DELLINK, 0);
    request.header(gone);
    CHECK_OR_RETURN(4, requests.request(request, [](const message&) {}) == ENODEV);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkSocketRoot, ASmallBufferLosesABurstAndSaysSo) {
  const auto run = testing::run_in_private_network([] {
    socket events;
    socket requests;
    CHECK_OR_RETURN(1, events.open(NETLINK_ROUTE) == 0 && requests.open(NETLINK_ROUTE) == 0);
    // With a 1024-byte receive buffer, the notifications for 300 addresses cannot all wait unread,
    // so some are dropped.
    CHECK_OR_RETURN(2, events.set_receive_buffer(1024) == 0);
    CHECK_OR_RETURN(3, events.join_group(RTNLGRP_IPV4_IFADDR) == 0);
    for (int n = 0; n < 300; ++n) CHECK_OR_RETURN(4, add_loopback_address(requests, n) == 0);
    std::vector<std::uint8_t> datagram;
    int result = 0;
    int read = 0;
    while ((result = events.receive(datagram)) == 0) ++read;
    // Reading stops at the first nonzero result, and that result must be the overrun (`ENOBUFS`),
    // not just an empty queue.
    CHECK_OR_RETURN(5, result == ENOBUFS);
    CHECK_OR_RETURN(6, read < 300);
    // The socket goes on after the loss; the state is read again whole.
    message_builder request(RTM_GETADDR, 0);
    request.header(ifaddrmsg{});
    dump_result all;
    CHECK_OR_RETURN(7, requests.dump(request, all) == 0);
    int addresses = 0;
    all.for_each([&](const message& m) { addresses += m.type == RTM_NEWADDR; });
    CHECK_OR_RETURN(8, addresses >= 301);  // the burst and 127.0.0.1
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkSocketRoot, DatagramsFromAnotherProcessAreNotBelieved) {
  const auto run = testing::run_in_private_network([] {
    socket target;
    socket forger;
    CHECK_OR_RETURN(1, target.open(NETLINK_ROUTE) == 0 && forger.open(NETLINK_ROUTE) == 0);
    sockaddr_nl port{};
    socklen_t size = sizeof(port);
    // The kernel-assigned port id of `target` is read so that `forger` can address a datagram to
    // it.
    CHECK_OR_RETURN(2, ::getsockname(target.fd(), reinterpret_cast<sockaddr*>(&port), &size) == 0);
    // A forged end of dump for every sequence number the dump might use
    // would end it early; one is enough to show it is dropped.
    message_builder forged(NLMSG_DONE, NLM_F_MULTI);
    const auto& bytes = forged.finish(0);
    CHECK_OR_RETURN(
        3, ::sendto(forger.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&port),
                    sizeof(port)) == static_cast<ssize_t>(bytes.size()));
    std::vector<std::uint8_t> datagram;
    // The forged datagram must not be delivered: nothing waits on `target`, so `receive` reports
    // `EAGAIN`.
    CHECK_OR_RETURN(4, target.receive(datagram) == EAGAIN);
    // A dump on the same socket still ends normally and holds `lo`.
    CHECK_OR_RETURN(5, contains(link_names(target), "lo"));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform::netlink
