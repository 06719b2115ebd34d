/*
 * Checks the interface type table, the LUID packing and its inverse, and read_link_kind against a
 * scratch sysfs root set in place of the host's through scoped_host_paths.
 */
#include "platform/netlink_identity.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "platform/host_paths.h"
#include "platform/testing/temp_paths.h"

namespace vrl::platform::netlink {
namespace {

TEST(NetlinkIdentity, IfTypeFromHardwareTypeAndSysfsKind) {
  const link_kind wired;
  const link_kind wireless{true, false};
  const link_kind wwan{false, true};
  struct Case {
    std::uint16_t arphrd;
    link_kind kind;
    std::uint16_t type;
  };
  // WWAN beats every framing except loopback: Ethernet, none and raw IP all give 243 with the wwan
  // kind, while loopback stays 24 either way.
  const Case cases[] = {
      {ARPHRD_LOOPBACK, wired, 24},  {ARPHRD_LOOPBACK, wwan, 24},  {ARPHRD_ETHER, wired, 6},
      {ARPHRD_ETHER, wireless, 71},  {ARPHRD_ETHER, wwan, 243},    {ARPHRD_NONE, wwan, 243},
      {ARPHRD_RAWIP, wwan, 243},     {ARPHRD_PPP, wired, 23},      {ARPHRD_SIT, wired, 131},
      {ARPHRD_TUNNEL6, wired, 131},  {ARPHRD_IPGRE, wired, 131},   {ARPHRD_NONE, wired, 1},
      {ARPHRD_INFINIBAND, wired, 1}, {ARPHRD_IEEE80211, wired, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(if_type(c.arphrd, c.kind), c.type) << c.arphrd;
  }
}

TEST(NetlinkIdentity, LuidHasTheWindowsLayoutAndKeepsEveryIndexApart) {
  struct Case {
    std::uint16_t type;
    std::uint32_t index;
    std::uint64_t luid;
  };
  // For type 243 and index 0x12345678 the low 24 bits 0x345678 go to bits 24 to 47, the high byte
  // 0x12 to bits 0 to 7, and 0xF3 to bits 48 to 63, giving 0x00F3345678000012.
  const Case cases[] = {
      {6, 1, 0x0006000001000000},          {24, 1, 0x0018000001000000},
      {71, 0xFFFFFF, 0x0047FFFFFF000000},  {6, 0x01000000, 0x0006000000000001},
      {6, 0xFFFFFFFF, 0x0006FFFFFF0000FF}, {243, 0x12345678, 0x00F3345678000012},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_luid(c.type, c.index), c.luid) << c.index;
    EXPECT_EQ(luid_index(c.luid), c.index);
    EXPECT_EQ(luid_type(c.luid), c.type);
  }
  // Indexes that agree in their low 24 bits still differ.
  std::set<std::uint64_t> seen;
  // Indexes 5, 0x01000005, 0x80000005 and 0xFF000005 share their low 24 bits, so only the high
  // byte kept in the low bits of the LUID tells them apart.
  for (std::uint32_t high : {0u, 1u, 0x80u, 0xFFu}) {
    EXPECT_TRUE(seen.insert(interface_luid(6, (high << 24) | 5)).second) << high;
  }
}

TEST(NetlinkIdentity, LinkKindReadsPhyAndDevtypeBelowTheRoot) {
  const vrl::testing::ScratchFolder folder("vrl_netlink_");
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path root = folder.path();
  std::filesystem::create_directories(root / "class/net/wlan0/phy80211");
  std::filesystem::create_directories(root / "class/net/wwan0");
  std::ofstream(root / "class/net/wwan0/uevent") << "INTERFACE=wwan0\nDEVTYPE=wwan\n";
  std::filesystem::create_directories(root / "class/net/eth0");
  std::ofstream(root / "class/net/eth0/uevent") << "INTERFACE=eth0\nIFINDEX=2\n";
  // A name that climbs out of class/net must not find this.
  std::filesystem::create_directories(root / "class/phy80211");

  host_paths fake = *current_host_paths();
  fake.sys = root.string();
  std::optional<scoped_host_paths> fixture(std::in_place, fake);
  const auto wlan = read_link_kind("wlan0");
  EXPECT_TRUE(wlan.wireless);
  EXPECT_FALSE(wlan.wwan);
  const auto wwan = read_link_kind("wwan0");
  EXPECT_TRUE(wwan.wwan);
  EXPECT_FALSE(wwan.wireless);
  const auto eth = read_link_kind("eth0");
  EXPECT_FALSE(eth.wireless || eth.wwan);
  // A link without a folder gives false marks because both the stat and the uevent stream fail.
  EXPECT_FALSE(read_link_kind("gone0").wireless);
  // Both names are refused before any path is built, so class/net/../phy80211, which would resolve
  // to the folder made above, is never checked.
  EXPECT_FALSE(read_link_kind("..").wireless);
  EXPECT_FALSE(read_link_kind("../x").wireless);
  fixture.reset();
}

}  // namespace
}  // namespace vrl::platform::netlink
