/*
 * Tests building and comparing adapter records against a table resolver and a fake Wi-Fi backend.
 * wired_entry makes an up adapter whose gateways, DNS servers and unicast addresses include
 * repeats, unspecified values and several prefix lengths. The fixture builds it with brand 1
 * running and no description reader. Further tests cover type folding, GUID parsing, VPN
 * description lists, and which fields operator== treats as a change.
 */
#include "netenv/monitor/adapter_record.h"

#include <gtest/gtest.h>

#include <map>

#include "netenv/id_text.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "netenv/monitor/testing/monitor_fakes.h"
#include "platform/netlink_wifi.h"

namespace vrl::nevo {
namespace {

using testing::TableResolver;

// Builds a MAC distinguished by its last byte, so tests can tell resolved addresses apart.
ip::macaddr_lite mac(std::uint8_t last) { return testing::mac_ending(last); }

IP_ADAPTER_ADDRESSES wired_entry() {
  IP_ADAPTER_ADDRESSES e;
  e.AdapterName = "{3E6F7E10-BD21-4CA2-86A6-72FA41658ED7}";
  e.Luid = 0x0006000001000000;
  e.IfIndex = 1;
  e.Ipv6IfIndex = 1;
  e.IfType = 6;
  e.OperStatus = IfOperStatusUp;
  e.FriendlyName = L"eth0";
  e.Description = L"e1000";
  e.PhysicalAddress = {2, 0, 0, 0, 0, 1};
  // Prefixes 24, 32, 48 and 0 exercise a normal mask, a host route, an IPv6 mask and the zero mask
  // whose subnet is ::.
  e.FirstUnicastAddress = {{ip::addr::from_string("192.168.1.20"), 24},
                           {ip::addr::from_string("10.9.9.9"), 32},
                           {ip::addr::from_string("fd00:1:2::5"), 48},
                           {ip::addr::from_string("fd00:9::9"), 0}};
  e.FirstGatewayAddress = {ip::addr::from_string("192.168.1.1"), ip::addr::from_string("0.0.0.0"),
                           ip::addr::from_string("192.168.1.1")};
  // The :: server should be dropped, leaving one DNS address.
  e.FirstDnsServerAddress = {ip::addr::from_string("192.168.1.1"), ip::addr::from_string("::")};
  e.TransmitLinkSpeed = e.ReceiveLinkSpeed = 1'000'000'000;
  e.IsVirtual = true;
  e.DriverDescription = "82540EM";
  e.DriverVersion = "7.3.21";
  return e;
}

class AdapterRecordBuild : public ::testing::Test {
 protected:
  adapter_record build(const IP_ADAPTER_ADDRESSES& e) {
    return build_adapter_record(e, resolver, wlan, vpn);
  }

  TableResolver resolver;
  // Kept as a shared pointer so the test can still set answers and read counters after handing it
  // to the loader.
  std::shared_ptr<testing::FakeWirelessLanBackend> wifi =
      std::make_shared<testing::FakeWirelessLanBackend>();
  wireless_lan_api_loader wlan{nullptr, nullptr, wifi};
  // Brand 1 with no reader, so every brand falls back to its built-in description.
  company_vpn_source vpn{1, {}};
};

TEST_F(AdapterRecordBuild, AnUpAdapterCarriesAddressesGatewaysAndDriver) {
  resolver.answer("192.168.1.1", mac(9));
  const auto r = build(wired_entry());
  EXPECT_TRUE(r.is_connected);
  EXPECT_TRUE(r.is_virtual);
  EXPECT_EQ(
      r.guid,
      (win::GUID{0x3E6F7E10, 0xBD21, 0x4CA2, {0x86, 0xA6, 0x72, 0xFA, 0x41, 0x65, 0x8E, 0xD7}}));
  // One gateway (the unspecified one and the repeat are dropped), asked on
  // the adapter's LUID.
  ASSERT_EQ(r.gateways.size(), 1u);
  EXPECT_EQ(r.gateways.begin()->second, mac(9));
  // Two resolver questions for one stored gateway: the repeat is still asked, because emplace's
  // argument is evaluated before the key is found.
  ASSERT_EQ(resolver.asked().size(), 2u);
  EXPECT_EQ(resolver.asked()[0].second, 0x0006000001000000u);
  EXPECT_EQ(r.dns.size(), 1u);
  EXPECT_EQ(r.speed_receive, 1'000'000'000u);
  EXPECT_EQ(r.driver_version, "7.3.21");
  EXPECT_FALSE(r.is_wireless);

  struct V4 {
    const char* address;
    const char* mask;
    const char* subnet;
    const char* broadcast;
  } const v4[] = {{"10.9.9.9", "255.255.255.255", "10.9.9.9", "10.9.9.9"},
                  {"192.168.1.20", "255.255.255.0", "192.168.1.0", "192.168.1.255"}};
  ASSERT_EQ(r.ipv4.addresses.size(), 2u);
  auto it = r.ipv4.addresses.begin();
  for (const auto& c : v4) {
    EXPECT_EQ(it->address.to_string(), c.address);
    EXPECT_EQ(it->mask.to_string(), c.mask);
    EXPECT_EQ(it->subnet.to_string(), c.subnet);
    EXPECT_EQ(it->broadcast.to_string(), c.broadcast);
    ++it;
  }
  struct V6 {
    const char* address;
    const char* mask;
    const char* subnet;
  } const v6[] = {{"fd00:1:2::5", "ffff:ffff:ffff::", "fd00:1:2::"}, {"fd00:9::9", "::", "::"}};
  ASSERT_EQ(r.ipv6.addresses.size(), 2u);
  auto it6 = r.ipv6.addresses.begin();
  for (const auto& c : v6) {
    EXPECT_EQ(it6->address.to_string(), c.address);
    EXPECT_EQ(it6->mask.to_string(), c.mask);
    EXPECT_EQ(it6->subnet.to_string(), c.subnet);
    ++it6;
  }
}

// A down adapter of type 71 with a VPN description keeps its VPN and virtual flags. It gets no
// wireless flag, addresses, resolver questions or Wi-Fi queries.
TEST_F(AdapterRecordBuild, ADownAdapterKeepsOnlyWhatHoldsWhileDown) {
  auto e = wired_entry();
  e.OperStatus = IfOperStatusDown;
  e.IfType = 71;
  // Brand 2's built-in description matches although brand 1 is running, because without a reader
  // every brand falls back.
  e.Description = L"Kyo TAP Adapter v3";
  const auto r = build(e);
  EXPECT_FALSE(r.is_connected);
  EXPECT_FALSE(r.is_wireless);
  EXPECT_TRUE(r.is_virtual);
  EXPECT_TRUE(r.is_company_vpn);
  EXPECT_TRUE(r.gateways.empty() && r.dns.empty() && r.ipv4.addresses.empty() &&
              r.ipv6.addresses.empty());
  EXPECT_EQ(r.speed_transmit, 0u);
  EXPECT_TRUE(r.driver_version.empty() && r.driver_description.empty());
  EXPECT_TRUE(resolver.asked().empty());
  EXPECT_EQ(wifi->queries.load(), 0);
}

TEST_F(AdapterRecordBuild, AWirelessAdapterTakesItsConnectionAndItsFirstBss) {
  auto e = wired_entry();
  e.IfType = 71;
  testing::FakeWirelessLanBackend::answer a;
  auto& association = a.connection.wlanAssociationAttributes;
  association.dot11Ssid.uSSIDLength = 3;
  std::copy_n("lab", 3, association.dot11Ssid.ucSSID);
  association.dot11PhyType = platform::netlink::kPhyHt;
  a.connection.wlanSecurityAttributes = {true, false, platform::netlink::kAuthRsnaPsk,
                                         platform::netlink::kCipherCcmp};
  WLAN_BSS_ENTRY first;
  first.lRssi = -60;
  first.uLinkQuality = 80;
  first.ulChCenterFrequency = 2'412'000;
  first.ies = {0, 3, 'l', 'a', 'b', 3, 1, 1, 7, 3, 'D', 'E', ' '};
  // The second entry differs only in RSSI, so the expected -60 shows that only the first BSS is
  // read.
  WLAN_BSS_ENTRY second = first;
  second.lRssi = -90;
  a.bss = {first, second};
  // Answers are keyed by the GUID's text, the same GUID build_adapter_record parses from the
  // adapter name.
  const std::string key = guid_to_string(parse_adapter_guid(e.AdapterName));
  wifi->answers[key] = a;
  auto r = build(e);
  EXPECT_TRUE(r.is_wireless);
  EXPECT_EQ(r.adapter_type, 71u);
  EXPECT_EQ(r.ssid, "lab");
  EXPECT_EQ(r.auth_algorithm, platform::netlink::kAuthRsnaPsk);
  EXPECT_EQ(r.cipher_algorithm, platform::netlink::kCipherCcmp);
  EXPECT_EQ(r.phy_standard, platform::netlink::kPhyHt);
  EXPECT_EQ(r.rssi, -60);
  EXPECT_EQ(r.quality, 80u);
  EXPECT_EQ(r.frequency, 2'412'000u);
  EXPECT_EQ(r.channel, 1);
  EXPECT_EQ(r.country, "DE");
  // The list was asked for the connection's SSID, type and security.
  EXPECT_EQ(wifi->last_ssid, std::optional<std::string>("lab"));
  EXPECT_EQ(wifi->last_type, dot11_BSS_type_infrastructure);
  EXPECT_TRUE(wifi->last_security);

  // A first element that claims more than remains: no channel, no country.
  wifi->answers[key].bss[0].ies = {3, 9, 1, 7, 3, 'D', 'E', ' '};
  r = build(e);
  EXPECT_EQ(r.rssi, -60);
  EXPECT_EQ(r.channel, 0);
  EXPECT_TRUE(r.country.empty());
  // No BSS in range: the connection's fields only.
  wifi->answers[key].bss.clear();
  r = build(e);
  EXPECT_EQ(r.ssid, "lab");
  // An RSSI of 0 shows each build starts from a fresh record rather than keeping earlier values.
  EXPECT_EQ(r.rssi, 0);

  // Not associated, or no Wi-Fi to ask at all: wireless with default fields.
  wifi->answers[key].code = win::ERROR_INVALID_STATE;
  r = build(e);
  EXPECT_TRUE(r.is_wireless);
  EXPECT_TRUE(r.ssid.empty());
  // A loader built without a backend, to check the record is still marked wireless.
  wireless_lan_api_loader empty(nullptr, nullptr, nullptr);
  r = build_adapter_record(e, resolver, empty, vpn);
  EXPECT_TRUE(r.is_wireless);
  EXPECT_EQ(r.rssi, 0);
}

// Each kept type maps to itself; 24, 1, 0 and 53 fold into 1.
TEST(AdapterRecordType, KeptTypesAndTheRestAsOther) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {6, 6},     {9, 9},     {23, 23}, {37, 37}, {71, 71}, {131, 131}, {144, 144},
      {160, 160}, {243, 243}, {24, 1},  {1, 1},   {0, 1},   {53, 1},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reduce_adapter_type(in), out) << in;
}

TEST(AdapterRecordGuid, OnlyABracedGuidOfThirtyEightCharactersParses) {
  const win::GUID expected{
      0x3E6F7E10, 0xBD21, 0x4CA2, {0x86, 0xA6, 0x72, 0xFA, 0x41, 0x65, 0x8E, 0xD7}};
  // Lowercase hex parses; a missing brace, a missing digit, trailing text, a wrong separator, a
  // plain name and an empty string all give the zero GUID.
  const std::pair<const char*, bool> cases[] = {
      {"{3E6F7E10-BD21-4CA2-86A6-72FA41658ED7}", true},
      {"{3e6f7e10-bd21-4ca2-86a6-72fa41658ed7}", true},
      {"3E6F7E10-BD21-4CA2-86A6-72FA41658ED7", false},
      {"{3E6F7E10-BD21-4CA2-86A6-72FA41658ED}", false},
      {"{3E6F7E10-BD21-4CA2-86A6-72FA41658ED7}x", false},
      {"{3E6F7E10-BD21-4CA2-86A6+72FA41658ED7}", false},
      {"eth0", false},
      {"", false},
  };
  for (const auto& [text, parses] : cases) {
    EXPECT_EQ(parse_adapter_guid(text), parses ? expected : win::GUID{}) << text;
  }
}

// Running brand 2 has a list, so only its entries count for it, while brands 1 and 3 still fall
// back to their built-ins.
TEST(AdapterRecordVpn, TheRunningBrandsValueReplacesItsBuiltInDescription) {
  std::map<int, std::wstring> values = {{2, L"Alpha VPN,Beta VPN"}};
  // Captures values by reference, so the later assignment to values[1] is seen by the reader.
  company_vpn_source source{2, [&](int brand) -> std::optional<std::wstring> {
                              const auto found = values.find(brand);
                              if (found == values.end()) return std::nullopt;
                              return found->second;
                            }};
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"Beta VPN", true},
      {L"Alpha VPN", true},
      {L" Beta VPN", false},
      {L"Kyo TAP Adapter v3", false},  // brand 2's own built-in, replaced by its value
      {L"vorel! Parvane TAP Adapter v3", true},
      {L"Zorvic TAP-Windows Adapter V9", true},
      {L"zorvic TAP-Windows Adapter V9", false},
      {L"", false},
  };
  for (const auto& [description, vpn] : cases) {
    EXPECT_EQ(is_company_vpn(description, source), vpn) << description;
  }
  // An empty value is one empty entry: no built-in description.
  values[1] = L"";
  EXPECT_FALSE(is_company_vpn(L"vorel! Parvane TAP Adapter v3", source));
  // Brand 1's single empty entry matches an empty description.
  EXPECT_TRUE(is_company_vpn(L"", source));
}

// Each case changes one field of a copy of a built record and states whether the copy still equals
// the original.
TEST(AdapterRecordEquality, WhatCountsAsAChange) {
  struct Case {
    const char* what;
    std::function<void(adapter_record&)> change;
    bool still_equal;
  } const cases[] = {
      {"receive speed", [](adapter_record& r) { r.speed_receive = 1; }, true},
      {"transmit speed", [](adapter_record& r) { r.speed_transmit = 1; }, true},
      {"friendly name", [](adapter_record& r) { r.friendly_name = L"x"; }, true},
      {"description", [](adapter_record& r) { r.description = L"x"; }, true},
      {"guid", [](adapter_record& r) { r.guid.Data1 = 1; }, true},
      {"physical address", [](adapter_record& r) { r.physical_address = mac(1); }, true},
      {"rssi", [](adapter_record& r) { r.rssi = -50; }, false},
      {"quality", [](adapter_record& r) { r.quality = 1; }, false},
      {"ipv4 metric", [](adapter_record& r) { r.ipv4.metric = 5; }, false},
      {"ipv6 index", [](adapter_record& r) { r.ipv6.index = 0; }, false},
      {"gateway mac", [](adapter_record& r) { r.gateways.begin()->second = mac(7); }, false},
      {"dns", [](adapter_record& r) { r.dns.clear(); }, false},
      {"dns suffix", [](adapter_record& r) { r.dns_suffix = L"lan"; }, false},
      {"address", [](adapter_record& r) { r.ipv4.addresses.clear(); }, false},
      {"driver", [](adapter_record& r) { r.driver_version = "1"; }, false},
      {"country", [](adapter_record& r) { r.country = "FR"; }, false},
      {"connected", [](adapter_record& r) { r.is_connected = false; }, false},
      {"name", [](adapter_record& r) { r.adapter_name += "x"; }, false},
  };
  TableResolver resolver;
  resolver.answer("192.168.1.1", mac(9));
  wireless_lan_api_loader wlan(nullptr, nullptr, nullptr);
  // A default source, brand 0 with no reader; the Wi-Fi loader has no backend, so the base record
  // has one gateway and no Wi-Fi data.
  const auto base = build_adapter_record(wired_entry(), resolver, wlan, company_vpn_source{});
  for (const auto& c : cases) {
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(changed == base, c.still_equal) << c.what;
  }
  // Default records compare equal, including their empty sets and maps.
  EXPECT_TRUE(adapter_record{} == adapter_record{});
}

}  // namespace
}  // namespace vrl::nevo
