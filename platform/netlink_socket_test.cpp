#include "platform/netlink_socket.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>

#include "platform/thread_cancel.h"

namespace vrl::platform::netlink {
namespace {

TEST(NetlinkSocket, GenericFamiliesResolveOrAreMissing) {
  socket generic;
  ASSERT_EQ(generic.open(NETLINK_GENERIC), 0);
  std::uint16_t id = 0;
  EXPECT_EQ(resolve_generic_family(generic, "nlctrl", id), 0);
  EXPECT_EQ(id, GENL_ID_CTRL);
  EXPECT_EQ(resolve_generic_family(generic, "vrl_nofamily", id), ENOENT);
  // The socket stays usable after a refused request.
  EXPECT_EQ(resolve_generic_family(generic, "nlctrl", id), 0);
  // The controller's own group, which every kernel has.
  std::uint32_t group = 0;
  EXPECT_EQ(resolve_generic_group(generic, "nlctrl", "notify", group), 0);
  EXPECT_NE(group, 0u);
  EXPECT_EQ(resolve_generic_group(generic, "nlctrl", "vrl_nogroup", group), ENOENT);
  EXPECT_EQ(resolve_generic_group(generic, "vrl_nofamily", "notify", group), ENOENT);
}

TEST(NetlinkSocket, LinkDumpEndsAndHoldsTheLoopback) {
  socket requests;
  ASSERT_EQ(requests.open(NETLINK_ROUTE), 0);
  for (int round = 0; round < 2; ++round) {  // answers of one dump never leak into the next
    message_builder request(RTM_GETLINK, 0);
    request.header(ifinfomsg{});
    dump_result result;
    ASSERT_EQ(requests.dump(request, result), 0);
    bool loopback = false;
    result.for_each([&](const message& m) {
      EXPECT_EQ(m.type, RTM_NEWLINK);
      const auto info = read_struct<ifinfomsg>(m.payload);
      if (info && (info->ifi_flags & IFF_LOOPBACK)) loopback = true;
    });
    EXPECT_TRUE(loopback);
  }
}

// A dump on a thread whose work is cancelled ends before its next pass; the
// socket serves the next dump.
TEST(NetlinkSocket, TheThreadsCancelEndsADumpBeforeItsNextPass) {
  socket requests;
  ASSERT_EQ(requests.open(NETLINK_ROUTE), 0);
  message_builder request(RTM_GETLINK, 0);
  request.header(ifinfomsg{});
  dump_result result;
  {
    const scoped_thread_cancel cancel([] { return true; });
    EXPECT_EQ(requests.dump(request, result), ECANCELED);
    EXPECT_TRUE(result.datagrams.empty());
  }
  EXPECT_EQ(requests.dump(request, result), 0);
  EXPECT_FALSE(result.datagrams.empty());
}

TEST(NetlinkSocket, MovedSocketKeepsItsDescriptor) {
  socket first;
  ASSERT_EQ(first.open(NETLINK_ROUTE), 0);
  const int fd = first.fd();
  socket second(std::move(first));
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.fd(), fd);
  std::vector<std::uint8_t> datagram;
  EXPECT_EQ(second.receive(datagram), EAGAIN);
}

}  // namespace
}  // namespace vrl::platform::netlink
