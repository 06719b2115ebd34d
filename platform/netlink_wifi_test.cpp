/*
 * Tests the nl80211 parsing helpers against hand-built input. read_security and read_phy take raw
 * information-element bytes, and signal_quality maps dBm to a 0 to 100 quality. read_bss and
 * read_wifi_interface take generic netlink messages written with message_builder and read back
 * through message_reader. The helpers joined, rsn, wpa and scan_result assemble that input, and
 * each table-driven test tags a failure with its case name. The last test opens a real generic
 * netlink socket, so what it sees depends on the machine.
 */
#include "platform/netlink_wifi.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <climits>
#include <vector>

namespace vrl::platform::netlink {
namespace {

using byte_vector = std::vector<std::uint8_t>;

// Concatenates element byte strings in order, so one case can carry several information elements,
// as the RSN-over-WPA case and the BSS test do.
byte_vector joined(std::initializer_list<byte_vector> parts) {
  byte_vector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// RSN element: version 1, group CCMP, one pairwise suite, one AKM.
byte_vector rsn(std::uint8_t cipher, std::uint8_t akm) {
  return {48,   20,   1,      0, 0, 0x0F, 0xAC, 4,    1,   0, 0,
          0x0F, 0xAC, cipher, 1, 0, 0,    0x0F, 0xAC, akm, 0, 0};
}
// Builds the WPA element with the same cipher and AKM parameters as rsn, so a case can compare the
// two or put both in one element list.
byte_vector wpa(std::uint8_t cipher, std::uint8_t akm) {
  return {221, 22, 0, 0x50, 0xF2, 1,      1, 0, 0, 0x50, 0xF2, 2,
          1,   0,  0, 0x50, 0xF2, cipher, 1, 0, 0, 0x50, 0xF2, akm};
}

TEST(NetlinkWifi, SecurityFromRsnElseWpaElsePrivacy) {
  struct WifiCase {
    const char* name;
    byte_vector elements;
    bool privacy;
    std::uint32_t auth;
    std::uint32_t cipher;
  };
  const byte_vector cut_rsn = {48, 10, 1, 0, 0, 0x0F, 0xAC, 4, 2, 0, 0, 0x0F};  // claims 2 suites
  // Privacy alone gives WEP, while a readable RSN or WPA element decides regardless of privacy
  // (OWE has privacy false). A truncated RSN element yields open with no cipher, but an element
  // whose length runs past the bytes is passed over and privacy still gives WEP.
  const WifiCase cases[] = {
      {"open", {}, false, kAuthOpen, kCipherNone},
      {"WEP", {}, true, kAuthOpen, kCipherWep},
      {"WPA2 personal", rsn(4, 2), true, kAuthRsnaPsk, kCipherCcmp},
      {"WPA2 enterprise", rsn(4, 1), true, kAuthRsna, kCipherCcmp},
      {"WPA3 personal", rsn(4, 8), true, kAuthWpa3Sae, kCipherCcmp},
      {"WPA3 192-bit", rsn(9, 12), true, kAuthWpa3, kCipherGcmp256},
      {"OWE", rsn(4, 18), false, kAuthOwe, kCipherCcmp},
      {"WPA personal TKIP", wpa(2, 2), true, kAuthWpaPsk, kCipherTkip},
      {"WPA enterprise", wpa(4, 1), true, kAuthWpa, kCipherCcmp},
      {"RSN wins over WPA", joined({wpa(2, 2), rsn(4, 2)}), true, kAuthRsnaPsk, kCipherCcmp},
      {"RSN missing its suites", cut_rsn, true, kAuthOpen, kCipherNone},
      {"RSN element overruns", {48, 30, 1, 0}, true, kAuthOpen, kCipherWep},
  };
  for (const auto& c : cases) {
    const auto got = read_security(c.elements, c.privacy);
    EXPECT_EQ(got.auth, c.auth) << c.name;
    EXPECT_EQ(got.cipher, c.cipher) << c.name;
  }
}

TEST(NetlinkWifi, PhyFromCapabilitiesElseBandAndRates) {
  struct WifiCase {
    const char* name;
    byte_vector elements;
    std::uint32_t mhz;
    std::uint32_t phy;
  };
  // With no capability element the frequency decides: 5180 gives OFDM, and at 2412 the supported
  // rates choose between ERP and HR/DSSS. An extension element with no body at frequency 0 must
  // give unknown rather than fail.
  const WifiCase cases[] = {
      {"HE", {45, 0, 191, 0, 255, 1, 35}, 5180, kPhyHe},
      {"VHT", {45, 0, 191, 0}, 5180, kPhyVht},
      {"HT", {45, 0}, 2437, kPhyHt},
      {"5 GHz legacy", {}, 5180, kPhyOfdm},
      {"2.4 GHz with 54 Mb/s", {1, 2, 0x82, 0x6C}, 2412, kPhyErp},
      {"2.4 GHz up to 11 Mb/s", {1, 4, 0x82, 0x84, 0x8B, 0x96}, 2412, kPhyHrDsss},
      {"empty extension element", {255, 0}, 0, kPhyUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(read_phy(c.elements, c.mhz), c.phy) << c.name;
}

TEST(NetlinkWifi, QualityIsTwiceTheMarginOverMinus100Clamped) {
  // Quality is 2 × (dBm + 100) clamped to 0..100, so -75 gives 2 × 25 = 50 and -30 would give 140,
  // clamped to 100. The int32 extremes must clamp to 0 and 100 as well.
  const std::pair<std::int32_t, std::uint32_t> cases[] = {
      {-100, 0}, {-75, 50}, {-50, 100}, {-30, 100}, {-120, 0}, {INT_MIN, 0}, {INT_MAX, 100}};
  for (const auto& [dbm, quality] : cases) EXPECT_EQ(signal_quality(dbm), quality) << dbm;
}

byte_vector scan_result(std::uint32_t status, const byte_vector& elements) {
  genlmsghdr header{};
  header.cmd = NL80211_CMD_NEW_SCAN_RESULTS;
  message_builder builder(0x1c, NLM_F_MULTI);
  builder.header(header).add_value<std::uint32_t>(NL80211_ATTR_IFINDEX, 3);
  // The value begin_nested returns is handed to end_nested after the last nested attribute,
  // closing NL80211_ATTR_BSS around them.
  const std::size_t bss = builder.begin_nested(NL80211_ATTR_BSS);
  const std::uint8_t bssid[6] = {2, 0, 0, 0, 0, 7};
  builder.add(NL80211_BSS_BSSID, bssid, sizeof(bssid))
      .add_value<std::uint32_t>(NL80211_BSS_FREQUENCY, 2437)
      .add_value<std::int32_t>(NL80211_BSS_SIGNAL_MBM, -5500)
      .add_value<std::uint16_t>(NL80211_BSS_CAPABILITY, 0x0411)
      .add(NL80211_BSS_INFORMATION_ELEMENTS, elements.data(), elements.size())
      .add_value<std::uint32_t>(NL80211_BSS_STATUS, status);
  builder.end_nested(bss);
  return builder.finish(7);
}

TEST(NetlinkWifi, AScanResultGivesItsBss) {
  // read_bss must keep these element bytes verbatim, since the channel, country, security and PHY
  // checked below are derived from bss.elements.
  const byte_vector elements = joined(
      {{0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x6C, 3, 1, 6, 7, 3, 'D', 'E', ' ', 45, 0}, rsn(4, 2)});
  const byte_vector associated = scan_result(NL80211_BSS_STATUS_ASSOCIATED, elements);
  message m;
  message_reader(associated).next(m);
  wifi_bss bss;
  ASSERT_TRUE(read_bss(m, bss));
  EXPECT_EQ(bss.ssid, "home");
  EXPECT_EQ(bss.bssid[5], 7);
  EXPECT_TRUE(bss.associated);
  EXPECT_FALSE(bss.independent);
  // The signal is sent in mBm, so -5500 reads back as -55 dBm and the quality as 2 × (-55 + 100) =
  // 90. The frequency of 2437 MHz reads back in kHz as 2'437'000.
  EXPECT_EQ(bss.rssi, -55);
  EXPECT_EQ(bss.quality, 90u);
  EXPECT_EQ(bss.frequency, 2'437'000u);
  EXPECT_EQ(bss.capability, 0x0411);
  EXPECT_EQ(bss.elements, elements);
  const auto place = read_channel_and_country(bss.elements);
  EXPECT_EQ(place.channel, 6);
  EXPECT_EQ(place.country, "DE");
  EXPECT_EQ(bss.security.auth, kAuthRsnaPsk);
  EXPECT_EQ(bss.security.cipher, kCipherCcmp);
  EXPECT_EQ(bss.phy, kPhyHt);

  // Another BSS in range, not the link's own.
  const byte_vector other = scan_result(NL80211_BSS_STATUS_AUTHENTICATED, elements);
  // The same bss is read into again, so read_bss must clear associated for any status other than
  // associated.
  message_reader(other).next(m);
  ASSERT_TRUE(read_bss(m, bss));
  EXPECT_FALSE(bss.associated);
  // A message without a BSS gives nothing and changes nothing.
  genlmsghdr header{};
  message_builder empty(0x1c, 0);
  empty.header(header);
  const byte_vector none = empty.finish(8);
  message_reader(none).next(m);
  EXPECT_FALSE(read_bss(m, bss));
  EXPECT_EQ(bss.ssid, "home");
}

TEST(NetlinkWifi, AnInterfaceMessageGivesTheInterface) {
  struct Case {
    const char* name;
    bool with_index;
    const char* ssid;  // null: none
    std::size_t ssid_length;
    bool read;
    std::string expected_ssid;
  } const cases[] = {
      {"associated", true, "lab", 3, true, "lab"},
      {"not associated", true, nullptr, 0, true, ""},
      {"an SSID longer than any", true, "0123456789012345678901234567890123", 33, true, ""},
      {"no index", false, nullptr, 0, false, ""},
  };
  // A missing interface index makes read_wifi_interface fail. A missing SSID, or one of 33 bytes,
  // still reads but leaves ssid empty.
  for (const auto& c : cases) {
    genlmsghdr header{};
    header.cmd = NL80211_CMD_NEW_INTERFACE;
    message_builder builder(0x1c, NLM_F_MULTI);
    builder.header(header);
    if (c.with_index) builder.add_value<std::uint32_t>(NL80211_ATTR_IFINDEX, 4);
    // The name is given with length 6 so that its terminating NUL is sent, and it must read back
    // as "wlan0".
    builder.add(NL80211_ATTR_IFNAME, "wlan0", 6)
        .add_value<std::uint32_t>(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
    if (c.ssid) builder.add(NL80211_ATTR_SSID, c.ssid, c.ssid_length);
    const byte_vector bytes = builder.finish(9);
    message m;
    message_reader(bytes).next(m);
    wifi_interface found;
    ASSERT_EQ(read_wifi_interface(m, found), c.read) << c.name;
    if (!c.read) continue;
    EXPECT_EQ(found.index, 4u) << c.name;
    EXPECT_EQ(found.name, "wlan0") << c.name;
    EXPECT_EQ(found.type, static_cast<std::uint32_t>(NL80211_IFTYPE_STATION)) << c.name;
    EXPECT_EQ(found.ssid, c.expected_ssid) << c.name;
  }
}

TEST(NetlinkWifi, WithoutCfg80211ThereIsNoFamily) {
  socket generic;
  ASSERT_EQ(generic.open(NETLINK_GENERIC), 0);
  std::uint16_t id = 0;
  // Either 0 with the family id filled in, or ENOENT when the kernel has no such family.
  const int result = resolve_generic_family(generic, "nl80211", id);
  // Machines with Wi-Fi support have the family; ours have none.
  EXPECT_TRUE(result == 0 || result == ENOENT) << result;
}

}  // namespace
}  // namespace vrl::platform::netlink
