// Link details of a veth pair made in a namespace of the test's own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>

#include "platform/link_details.h"
#include "platform/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::platform {
namespace {

TEST(LinkDetailsRoot, AVethIsVirtualAndNamesItsDriver) {
  const auto run = vrl::testing::run_in_private_network([] {
    CHECK_OR_RETURN(1, vrl::testing::ip("link add vrl-a type veth peer name vrl-b"));
    const auto index = ::if_nametoindex("vrl-a");
    // sysfs shows the links of the namespace that mounted it: this child's
    // mounts are its own.
    CHECK_OR_RETURN(2, ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0);
    std::string driver;
    std::string version;
    CHECK_OR_RETURN(3, ethtool_driver_info("vrl-a", driver, version));
    CHECK_OR_RETURN(4, driver == "veth");
    const auto details = read_link_details("", "vrl-a", index, "", "veth");
    CHECK_OR_RETURN(5, details.driver == "veth" && details.description == "veth");
    CHECK_OR_RETURN(6, details.is_virtual && !details.ipv6_disabled);
    CHECK_OR_RETURN(7, vrl::testing::ip("link set vrl-a alias uplink"));
    CHECK_OR_RETURN(8, read_link_details("", "vrl-a", index, "uplink", "veth").description == "uplink");
    CHECK_OR_RETURN(9, !ethtool_driver_info("vrl-none", driver, version));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform
