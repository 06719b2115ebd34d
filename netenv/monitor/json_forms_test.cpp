/*
 * Pins the exact compact JSON produced for adapters, routes, profiles and connectivity pairs, and
 * the name lookups with their fallbacks. The helpers wired and wireless build fixed adapter
 * records, which the tests serialize and compare byte for byte. Any change to key names, member
 * order, escaping or omitted members therefore fails here. The profile test reuses wired to check
 * that an adapter is embedded as an escaped string.
 */
#include "netenv/monitor/json_forms.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "netenv/monitor/testing/monitor_fakes.h"

namespace vrl::nevo {
namespace {

// Shorthand that turns literal address text into ip::addr for the records below.
ip::addr addr_of(const char* text) { return ip::addr::from_string(text); }

// A wired adapter with one address in each family, one gateway and one DNS server. The guid is
// parsed from adapter_name, so both describe the same adapter.
adapter_record wired() {
  adapter_record r;
  r.is_connected = true;
  r.adapter_name = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  r.guid = parse_adapter_guid(r.adapter_name);
  r.adapter_type = 6;
  // 0x0006000001000000 is 6·2^48 + 2^24, which the expected texts show as 1688849877041152.
  r.luid = 0x0006000001000000;
  r.ipv4.index = 2;
  r.ipv4.metric = 25;
  // The expected text pairs these four addresses, in order, with address, mask, subnet and
  // broadcast.
  r.ipv4.addresses.insert({addr_of("192.0.2.10"), addr_of("255.255.255.0"), addr_of("192.0.2.0"),
                           addr_of("192.0.2.255")});
  r.ipv6.index = 2;
  r.ipv6.metric = 256;
  // The IPv6 entry has no fourth address, and its expected text has no broadcast member.
  r.ipv6.addresses.insert(
      {addr_of("2001:db8::10"), addr_of("ffff:ffff:ffff:ffff::"), addr_of("2001:db8::")});
  r.speed_transmit = 1000000000;
  r.speed_receive = 1000000000;
  r.driver_description = "veth";
  r.driver_version = "1.0";
  // mac_ending(1) appears in the expected text as 02-00-00-00-00-01.
  r.gateways[addr_of("192.0.2.1")] = testing::mac_ending(1);
  r.dns.insert(addr_of("192.0.2.53"));
  return r;
}

// A wireless adapter with only the wireless members set, so its address families, gateways and DNS
// list stay at their defaults. country is a parameter so that one test can cover both a present
// and an empty value.
adapter_record wireless(std::string country) {
  adapter_record r;
  r.is_connected = true;
  r.is_wireless = true;
  r.adapter_name = "{00000002-0000-0000-0000-000000000000}";
  r.guid = parse_adapter_guid(r.adapter_name);
  r.adapter_type = 71;
  // 0x0047000002000000 is 71·2^48 + 2·2^24, which the expected texts show as 19984723380011008.
  r.luid = 0x0047000002000000;
  r.ssid = "Caf\xc3\xa9";
  r.auth_algorithm = 7;
  r.cipher_algorithm = 4;
  r.phy_standard = 8;
  r.rssi = -52;
  r.quality = 96;
  r.frequency = 5180000;
  r.channel = 36;
  r.country = std::move(country);
  return r;
}

// Members come out sorted by key, whatever order adapter_json sets them in. There are no wifi or
// ssid members because is_wireless is false.
TEST(JsonForms, WiredAdapter) {
  EXPECT_EQ(adapter_record_to_json(wired()),
            R"({"adapter_name":"{6B29FC40-CA47-1067-B31D-00DD010662DA}","adapter_type":"ETHERNET",)"
            R"("dns":[{"address":"192.0.2.53"}],)"
            R"("driver_description":"veth","driver_version":"1.0",)"
            R"("gateways":[{"address":"192.0.2.1","mac":"02-00-00-00-00-01"}],)"
            R"("ipv4":{"addresses":[{"address":"192.0.2.10","broadcast":"192.0.2.255",)"
            R"("mask":"255.255.255.0","subnet":"192.0.2.0"}],"index":2,"metric":25},)"
            R"("ipv6":{"addresses":[{"address":"2001:db8::10","mask":"ffff:ffff:ffff:ffff::",)"
            R"("subnet":"2001:db8::"}],"index":2,"metric":256},"is_company_vpn":false,)"
            R"("is_connected":true,"is_virtual":false,"is_wireless":false,)"
            R"("luid":{"Value":1688849877041152},"speed_receive":1000000000,)"
            R"("speed_transmit":1000000000})");
}

// The two expected texts differ only in the country member. The record's defaults show as metric
// 4294967295, index 0 and empty [] lists.
TEST(JsonForms, WirelessAdapterWithAndWithoutCountry) {
  EXPECT_EQ(adapter_record_to_json(wireless("DE")),
            R"({"adapter_name":"{00000002-0000-0000-0000-000000000000}","adapter_type":"WIFI",)"
            R"("auth_algorithm":"RSNA_PSK","dns":[],"driver_description":"","driver_version":"",)"
            R"("gateways":[],"ipv4":{"addresses":[],"index":0,"metric":4294967295},)"
            R"("ipv6":{"addresses":[],"index":0,"metric":4294967295},"is_company_vpn":false,)"
            R"("is_connected":true,"is_virtual":false,"is_wireless":true,)"
            R"("luid":{"Value":19984723380011008},"speed_receive":0,"speed_transmit":0,)"
            R"("ssid":"Caf\u00e9","wifi":{"auth_algorithm":"RSNA_PSK","channel":36,)"
            R"("cipher_algorithm":"CCMP","country":"DE","frequency":5180000,"phy_standard":"VHT",)"
            R"("quality":96,"rssi":-52,"ssid":"Caf\u00e9"}})");
  // With an empty country the wifi object simply lacks the member; no empty string is written.
  EXPECT_EQ(adapter_record_to_json(wireless("")),
            R"({"adapter_name":"{00000002-0000-0000-0000-000000000000}","adapter_type":"WIFI",)"
            R"("auth_algorithm":"RSNA_PSK","dns":[],"driver_description":"","driver_version":"",)"
            R"("gateways":[],"ipv4":{"addresses":[],"index":0,"metric":4294967295},)"
            R"("ipv6":{"addresses":[],"index":0,"metric":4294967295},"is_company_vpn":false,)"
            R"("is_connected":true,"is_virtual":false,"is_wireless":true,)"
            R"("luid":{"Value":19984723380011008},"speed_receive":0,"speed_transmit":0,)"
            R"("ssid":"Caf\u00e9","wifi":{"auth_algorithm":"RSNA_PSK","channel":36,)"
            R"("cipher_algorithm":"CCMP","frequency":5180000,"phy_standard":"VHT","quality":96,)"
            R"("rssi":-52,"ssid":"Caf\u00e9"}})");
}

// 0xFF can never start a UTF-8 sequence, and 0xC3 starts one that the string ends before it
// completes. Each therefore becomes its own U+FFFD. Only that fragment is searched for, so the
// rest of the text does not matter here.
TEST(JsonForms, SsidThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  adapter_record r = wireless("");
  r.ssid = std::string("a\xff\xc3", 3);
  const std::string text = adapter_record_to_json(r);
  EXPECT_NE(text.find(R"("ssid":"a\ufffd\ufffd")"), std::string::npos) << text;
}

// The luid is nested under "Value" exactly as in the adapter text, and the keys come out sorted,
// m_ prefixes included.
TEST(JsonForms, Route) {
  route_record r;
  r.luid = 0x0006000001000000;
  r.m_index = 2;
  r.m_next_hop = addr_of("192.0.2.1");
  r.m_metric = 100;
  EXPECT_EQ(route_record_to_json(r),
            R"({"luid":{"Value":1688849877041152},"m_index":2,"m_metric":100,)"
            R"("m_next_hop":"192.0.2.1"})");
}

// The wired adapter's text reappears inside the profile with every quote escaped, because
// network_profile_to_json stores it as a string.
TEST(JsonForms, ProfileEmbedsItsAdaptersAsStrings) {
  auto profile = std::make_shared<network_profile>();
  profile->network_id = parse_adapter_guid("{AAAAAAAA-0000-0000-0000-000000000001}");
  profile->network_friendly_name = L"Caf\u00e9 net";
  profile->category = 1;
  profile->date_time_record_created = 1700000000;
  auto connection = std::make_shared<nevo_connection>();
  connection->adapter = wired();
  connection->connectivity = {connectivity_e::INTERNET, connectivity_e::LOCAL_NETWORK};
  profile->connections.insert(connection);
  // The expected text shows 125 as metric and 0 as destination_prefix_length; the route's
  // adapter_name comes from the connection's adapter guid.
  profile->preferred_route_ipv4 = {addr_of("192.0.2.1"), testing::mac_ending(1), 125, 0,
                                   connection};
  EXPECT_EQ(network_profile_to_json(*profile),
            R"({"category":"PRIVATE",)"
            R"("connections":[{"adapter":)"
            R"("{\"adapter_name\":\"{6B29FC40-CA47-1067-B31D-00DD010662DA}\",)"
            R"(\"adapter_type\":\"ETHERNET\",\"dns\":[{\"address\":\"192.0.2.53\"}],)"
            R"(\"driver_description\":\"veth\",\"driver_version\":\"1.0\",)"
            R"(\"gateways\":[{\"address\":\"192.0.2.1\",\"mac\":\"02-00-00-00-00-01\"}],)"
            R"(\"ipv4\":{\"addresses\":[{\"address\":\"192.0.2.10\",\"broadcast\":\"192.0.2.255\",)"
            R"(\"mask\":\"255.255.255.0\",\"subnet\":\"192.0.2.0\"}],\"index\":2,\"metric\":25},)"
            R"(\"ipv6\":{\"addresses\":[{\"address\":\"2001:db8::10\",)"
            R"(\"mask\":\"ffff:ffff:ffff:ffff::\",\"subnet\":\"2001:db8::\"}],\"index\":2,)"
            R"(\"metric\":256},\"is_company_vpn\":false,)"
            R"(\"is_connected\":true,\"is_virtual\":false,)"
            R"(\"is_wireless\":false,\"luid\":{\"Value\":1688849877041152},)"
            R"(\"speed_receive\":1000000000,\"speed_transmit\":1000000000}",)"
            R"("connectivity":{"ipv4":"INTERNET","ipv6":"LOCAL_NETWORK"}}],)"
            R"("date_time_record_created":1700000000,"network_friendly_name":"Caf\u00e9 net",)"
            R"("network_id":"{AAAAAAAA-0000-0000-0000-000000000001}",)"
            R"("preferred_route":{"adapter_name":"{6B29FC40-CA47-1067-B31D-00DD010662DA}",)"
            R"("destination_prefix_length":0,"gateway":"192.0.2.1","metric":125,)"
            R"("router_mac":"02-00-00-00-00-01"}})");
}

// Setting only the IPv6 preferred route must still yield null, since only the IPv4 route is read;
// the other members show the profile's defaults.
TEST(JsonForms, PreferredRouteIsNullWithoutAnIpv4One) {
  network_profile profile;
  profile.category = 255;
  profile.preferred_route_ipv6.gateway = addr_of("fe80::1");
  EXPECT_EQ(network_profile_to_json(profile),
            R"({"category":"NOT_DEFINED","connections":[],"date_time_record_created":0,)"
            R"("network_friendly_name":"","network_id":"{00000000-0000-0000-0000-000000000000}",)"
            R"("preferred_route":null})");
}

TEST(JsonForms, ConnectivityPair) {
  // 150 is not a named connectivity value, so the IPv6 side prints as the empty string rather than
  // kUnknownName.
  const connectivity_pair pair{connectivity_e::CAPTIVE_PORTAL, static_cast<connectivity_e>(150)};
  EXPECT_EQ(connectivity_pair_to_json(pair), R"({"ipv4":"CAPTIVE_PORTAL","ipv6":""})");
}

// Each case gives a name function, an input and the expected name. The fallback cases sit just
// past a table's last value or in a gap between named values.
TEST(JsonForms, NameFunctionsAndTheirFallbacks) {
  using fn = std::function<std::string(std::uint32_t)>;
  // Spelled out rather than taken from kUnknownName, so changing that constant also means changing
  // this test.
  const std::string fallback = "this should not happen. FIX IT!!!";
  struct Case {
    const char* what;
    fn name;
    std::uint32_t value;
    std::string expected;
  } const cases[] = {
      {"adapter", adapter_type_to_string, 1, "OTHER"},
      {"adapter", adapter_type_to_string, 6, "ETHERNET"},
      {"adapter", adapter_type_to_string, 9, "TOKEN_RING"},
      {"adapter", adapter_type_to_string, 23, "PPP"},
      {"adapter", adapter_type_to_string, 37, "ATM"},
      {"adapter", adapter_type_to_string, 71, "WIFI"},
      {"adapter", adapter_type_to_string, 131, "TUNNEL"},
      {"adapter", adapter_type_to_string, 144, "IEEE1394"},
      {"adapter", adapter_type_to_string, 160, fallback},
      {"adapter", adapter_type_to_string, 243, fallback},
      {"auth", auth_algorithm_to_string, 0, "NOT_DEFINED"},
      {"auth", auth_algorithm_to_string, 4, "WPA_PSK"},
      {"auth", auth_algorithm_to_string, 7, "RSNA_PSK"},
      {"auth", auth_algorithm_to_string, 8, fallback},
      {"auth", auth_algorithm_to_string, 0x80000000, "IHV_START"},
      {"auth", auth_algorithm_to_string, 0xFFFFFFFF, "IHV_END"},
      {"cipher", cipher_algorithm_to_string, 0, "NONE"},
      {"cipher", cipher_algorithm_to_string, 2, "TKIP"},
      {"cipher", cipher_algorithm_to_string, 3, fallback},
      {"cipher", cipher_algorithm_to_string, 5, "WEP104"},
      {"cipher", cipher_algorithm_to_string, 0x100, "WPA_USE_GROUP"},
      {"cipher", cipher_algorithm_to_string, 0x101, "WEP"},
      {"cipher", cipher_algorithm_to_string, 0x102, fallback},
      {"cipher", cipher_algorithm_to_string, 0xFFFFFFFF, "IHV_END"},
      {"phy", phy_type_to_string, 3, "IRBASEBAND"},
      {"phy", phy_type_to_string, 8, "VHT"},
      {"phy", phy_type_to_string, 9, fallback},
      {"phy", phy_type_to_string, 0x80000000, "IHV_START"},
      {"connectivity", connectivity_to_string, 0, "DISCONNECTED"},
      {"connectivity", connectivity_to_string, 300, "INTERNET_NO_DNS"},
      {"connectivity", connectivity_to_string, 500, "INTERNET"},
      {"connectivity", connectivity_to_string, 150, ""},
      {"category", network_category_to_string, 0, "PUBLIC"},
      {"category", network_category_to_string, 2, "DOMAIN_AUTHENTICATED"},
      {"category", network_category_to_string, 255, "NOT_DEFINED"},
      {"category", network_category_to_string, 7, fallback},
  };
  // The streamed label and value identify which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.name(c.value), c.expected) << c.what << " " << c.value;
}

}  // namespace
}  // namespace vrl::nevo
