// Link details of a veth pair made in a namespace of the test's own.
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/link_details.h"
#include "platform/testing/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::platform {
namespace {

std::set<std::string> links_in_sys() {
  std::set<std::string> links;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error))
    links.insert(entry.path().filename().string());
  return links;
}

std::set<std::string> links_of_namespace() {
  std::set<std::string> links;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) links.insert(n->if_name);
    ::if_freenameindex(names);
  }
  return links;
}

// A lab namespace's /sys is its own too.
TEST(LinkDetailsRoot, ALabNamespaceSeesItsOwnLinksInSys) {
  vrl::testing::NetworkLab lab;
  if (!lab.usable()) GTEST_SKIP() << lab.why();
  const std::string a = lab.add_namespace("a");
  const std::string b = lab.add_namespace("b");
  lab.link(a, "10.1.0.1/24", b, "10.1.0.2/24");
  ASSERT_TRUE(lab.usable()) << lab.why();
  const auto run = lab.run_in(a, [] {
    const std::set<std::string> own = links_of_namespace();
    CHECK_OR_RETURN(1, own.size() == 2);
    CHECK_OR_RETURN(2, links_in_sys() == own);
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(LinkDetailsRoot, AVethIsVirtualAndNamesItsDriver) {
  const auto run = vrl::testing::run_in_private_network([] {
    CHECK_OR_RETURN(1, vrl::testing::ip("link add vrl-a type veth peer name vrl-b"));
    const auto index = ::if_nametoindex("vrl-a");
    // The private network's /sys is its own: its links, none of the machine's.
    CHECK_OR_RETURN(2, (links_in_sys() == std::set<std::string>{"lo", "vrl-a", "vrl-b"}));
    std::string driver;
    std::string version;
    CHECK_OR_RETURN(3, ethtool_driver_info("vrl-a", driver, version));
    CHECK_OR_RETURN(4, driver == "veth");
    const auto details = read_link_details("vrl-a", index, "", "veth");
    CHECK_OR_RETURN(5, details.driver == "veth" && details.description == "veth");
    CHECK_OR_RETURN(6, details.is_virtual && !details.ipv6_disabled);
    CHECK_OR_RETURN(7, vrl::testing::ip("link set vrl-a alias uplink"));
    CHECK_OR_RETURN(8, read_link_details("vrl-a", index, "uplink", "veth").description == "uplink");
    CHECK_OR_RETURN(9, !ethtool_driver_info("vrl-none", driver, version));
    // One session for a pass: each question names its own link, whatever
    // the one before it named or whether it was answered.
    ethtool_session drivers;
    CHECK_OR_RETURN(10, !drivers("vrl-none", driver, version));
    CHECK_OR_RETURN(11, drivers("vrl-b", driver, version) && driver == "veth");
    CHECK_OR_RETURN(12, !drivers("vrl-a/..", driver, version));
    CHECK_OR_RETURN(13, drivers("vrl-a", driver, version) && driver == "veth");
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform
