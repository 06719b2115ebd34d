/*
 * Turns the monitors' adapter, route, profile and connectivity records into compact JSON text, and
 * maps their numeric enumeration values to names. Each public *_to_json builds a Json::Value
 * through the helpers in the anonymous namespace and passes it to json_to_compact_string. All name
 * functions but one search a fixed table through name_of; connectivity defers to connectivity_name
 * instead. Text from outside passes through json_text before it reaches the writer. Nothing is
 * shared between calls, so they may come in any order.
 */
#include "netenv/monitor/json_forms.h"

#include <json/writer.h>

#include <type_traits>

#include "core/text/text.h"
#include "netenv/id_text.h"

namespace vrl::nevo {
namespace {

// Pairs a numeric enumeration value with its printed name; the tables below are arrays of these
// that name_of searches.
struct name_entry {
  std::uint32_t value;
  const char* name;
};

// Scans the table in order and returns the first entry whose value matches, else the fallback. For
// example, name_of(kPhyTypes, 9, kUnknownName) reaches the end without a match and yields
// kUnknownName. Taking the array by reference lets N be deduced, so one template serves tables of
// any length.
template <std::size_t N>
std::string name_of(const name_entry (&table)[N], std::uint32_t value, const char* fallback) {
  for (const auto& e : table)
    if (e.value == value) return e.name;
  return fallback;
}

constexpr name_entry kAdapterTypes[] = {{1, "OTHER"},    {6, "ETHERNET"},  {9, "TOKEN_RING"},
                                        {23, "PPP"},     {37, "ATM"},      {71, "WIFI"},
                                        {131, "TUNNEL"}, {144, "IEEE1394"}};
// Only the two IHV bounds have names; any value strictly between them falls back like every other
// unlisted value.
constexpr name_entry kAuthAlgorithms[] = {{0, "NOT_DEFINED"},
                                          {1, "OPEN"},
                                          {2, "SHARED_KEY"},
                                          {3, "WPA"},
                                          {4, "WPA_PSK"},
                                          {5, "WPA_NONE"},
                                          {6, "RSNA"},
                                          {7, "RSNA_PSK"},
                                          {0x80000000, "IHV_START"},
                                          {0xFFFFFFFF, "IHV_END"}};
// The values are not contiguous: 3 and 0x102, for example, have no entry and map to the fallback.
constexpr name_entry kCipherAlgorithms[] = {{0, "NONE"},
                                            {1, "WEP40"},
                                            {2, "TKIP"},
                                            {4, "CCMP"},
                                            {5, "WEP104"},
                                            {0x100, "WPA_USE_GROUP"},
                                            {0x101, "WEP"},
                                            {0x80000000, "IHV_START"},
                                            {0xFFFFFFFF, "IHV_END"}};
constexpr name_entry kPhyTypes[] = {
    {0, "NOT_DEFINED"},     {1, "FHSS"}, {2, "DSSS"}, {3, "IRBASEBAND"}, {4, "OFDM"},
    {5, "HRDSSS"},          {6, "ERP"},  {7, "HT"},   {8, "VHT"},        {0x80000000, "IHV_START"},
    {0xFFFFFFFF, "IHV_END"}};
constexpr name_entry kCategories[] = {
    {0, "PUBLIC"}, {1, "PRIVATE"}, {2, "DOMAIN_AUTHENTICATED"}, {255, "NOT_DEFINED"}};

// Nests the LUID under a single "Value" member instead of writing it bare; as an unsigned 64-bit
// value it keeps every bit, so 0x0006000001000000 prints as 1688849877041152.
Json::Value luid_json(NET_LUID luid) {
  Json::Value v(Json::objectValue);
  v["Value"] = Json::UInt64{luid};
  return v;
}

// The enumerations are widened to uint32 only to pass through connectivity_to_string, which casts
// them back. A value that connectivity_name does not know becomes the empty string, not
// kUnknownName.
Json::Value pair_json(const connectivity_pair& pair) {
  Json::Value v(Json::objectValue);
  v["ipv4"] = connectivity_to_string(static_cast<std::uint32_t>(pair.ipv4));
  v["ipv6"] = connectivity_to_string(static_cast<std::uint32_t>(pair.ipv6));
  return v;
}

// Serves both address families, with Part being one of adapter_record's per-family parts. Because
// the if constexpr is decided at compile time, only the IPv4 part gets a broadcast member, and the
// IPv6 entries need no broadcast field at all.
template <typename Part>
Json::Value family_json(const Part& part) {
  Json::Value addresses(Json::arrayValue);
  for (const auto& entry : part.addresses) {
    Json::Value e(Json::objectValue);
    e["address"] = entry.address.to_string();
    e["subnet"] = entry.subnet.to_string();
    e["mask"] = entry.mask.to_string();
    if constexpr (std::is_same_v<Part, adapter_record::ipv4_part>)
      e["broadcast"] = entry.broadcast.to_string();
    addresses.append(std::move(e));
  }
  Json::Value v(Json::objectValue);
  v["addresses"] = std::move(addresses);
  v["index"] = Json::UInt{part.index};
  v["metric"] = Json::UInt{part.metric};
  return v;
}

Json::Value adapter_json(const adapter_record& a) {
  Json::Value v(Json::objectValue);
  v["is_connected"] = a.is_connected;
  // Adapter and driver names go through json_text, so any bytes that are not UTF-8 reach the
  // writer as U+FFFD.
  v["adapter_name"] = json_text(a.adapter_name);
  v["adapter_type"] = adapter_type_to_string(a.adapter_type);
  v["luid"] = luid_json(a.luid);

  v["ipv4"] = family_json(a.ipv4);
  v["ipv6"] = family_json(a.ipv6);

  v["is_virtual"] = a.is_virtual;
  v["is_company_vpn"] = a.is_company_vpn;
  v["speed_transmit"] = Json::UInt64{a.speed_transmit};
  v["speed_receive"] = Json::UInt64{a.speed_receive};
  v["driver_description"] = json_text(a.driver_description);
  v["driver_version"] = json_text(a.driver_version);
  v["is_wireless"] = a.is_wireless;
  // The wireless members are written only when is_wireless is set. ssid and auth_algorithm appear
  // twice, once at the top level and once again inside the "wifi" object.
  if (a.is_wireless) {
    v["ssid"] = json_text(a.ssid);
    v["auth_algorithm"] = auth_algorithm_to_string(a.auth_algorithm);
    Json::Value wifi(Json::objectValue);
    wifi["ssid"] = json_text(a.ssid);
    wifi["auth_algorithm"] = auth_algorithm_to_string(a.auth_algorithm);
    wifi["cipher_algorithm"] = cipher_algorithm_to_string(a.cipher_algorithm);
    wifi["phy_standard"] = phy_type_to_string(a.phy_standard);
    wifi["rssi"] = Json::Int{a.rssi};
    wifi["quality"] = Json::UInt{a.quality};
    wifi["frequency"] = Json::UInt{a.frequency};
    wifi["channel"] = Json::Int{a.channel};
    // An empty country is left out rather than written as "".
    if (!a.country.empty()) wifi["country"] = json_text(a.country);
    v["wifi"] = std::move(wifi);
  }

  Json::Value gateways(Json::arrayValue);
  // Writes one object per gateway, each pairing the address with its MAC, in the container's
  // iteration order.
  for (const auto& [address, mac] : a.gateways) {
    Json::Value e(Json::objectValue);
    e["address"] = address.to_string();
    e["mac"] = mac_to_string(mac);
    gateways.append(std::move(e));
  }
  v["gateways"] = std::move(gateways);
  Json::Value dns(Json::arrayValue);
  for (const auto& address : a.dns) {
    Json::Value e(Json::objectValue);
    e["address"] = address.to_string();
    dns.append(std::move(e));
  }
  v["dns"] = std::move(dns);
  return v;
}

}  // namespace

// An empty indentation makes the writer put the whole value on one line; every other setting stays
// at the builder's default.
std::string json_to_compact_string(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Round-trips through a wide string: decoding replaces invalid UTF-8 and re-encoding gives valid
// UTF-8. For example, the bytes "a", 0xFF, 0xC3 come back as "a" followed by two U+FFFD.
Json::Value json_text(const std::string& text) { return Json::Value(to_utf8(to_wide_utf8(text))); }

std::string adapter_type_to_string(std::uint32_t value) {
  return name_of(kAdapterTypes, value, kUnknownName);
}
std::string auth_algorithm_to_string(std::uint32_t value) {
  return name_of(kAuthAlgorithms, value, kUnknownName);
}
std::string cipher_algorithm_to_string(std::uint32_t value) {
  return name_of(kCipherAlgorithms, value, kUnknownName);
}
std::string phy_type_to_string(std::uint32_t value) {
  return name_of(kPhyTypes, value, kUnknownName);
}
// Unlike the others, this casts back to connectivity_e and asks connectivity_name. Its fallback is
// therefore whatever that returns for an unknown value, which the tests show is the empty string.
std::string connectivity_to_string(std::uint32_t value) {
  return std::string(connectivity_name(static_cast<connectivity_e>(value)));
}
std::string network_category_to_string(std::uint32_t value) {
  return name_of(kCategories, value, kUnknownName);
}

std::string adapter_record_to_json(const adapter_record& adapter) {
  return json_to_compact_string(adapter_json(adapter));
}

// The members are written under their field names, m_ prefixes included, with m_index widened to
// UInt64.
std::string route_record_to_json(const route_record& route) {
  Json::Value v(Json::objectValue);
  v["m_index"] = Json::UInt64{route.m_index};
  v["m_next_hop"] = route.m_next_hop.to_string();
  v["m_metric"] = Json::UInt{route.m_metric};
  v["luid"] = luid_json(route.luid);
  return json_to_compact_string(v);
}

std::string network_profile_to_json(const network_profile& profile) {
  Json::Value v(Json::objectValue);
  v["network_id"] = guid_to_string(profile.network_id);
  v["date_time_record_created"] = Json::Int64{profile.date_time_record_created};
  v["network_friendly_name"] = to_utf8(profile.network_friendly_name);
  v["category"] = network_category_to_string(profile.category);
  Json::Value connections(Json::arrayValue);
  for (const auto& connection : profile.connections) {
    Json::Value e(Json::objectValue);
    // The adapter is first serialized to its own compact text and stored as a JSON string, so its
    // quotes appear escaped in the profile text.
    e["adapter"] = adapter_record_to_json(connection->adapter);
    e["connectivity"] = pair_json(connection->connectivity);
    connections.append(std::move(e));
  }
  v["connections"] = std::move(connections);
  // Only the IPv4 preferred route is written; the IPv6 one never appears.
  const nevo_preferred_route& route = profile.preferred_route_ipv4;
  // An empty route becomes JSON null rather than an object of zero values.
  if (route.empty()) {
    v["preferred_route"] = Json::Value(Json::nullValue);
  } else {
    Json::Value r(Json::objectValue);
    // A route with no connection gets a default-constructed GUID instead of dereferencing a null
    // connection.
    const win::GUID adapter = route.connection ? route.connection->adapter.guid : win::GUID{};
    r["adapter_name"] = guid_to_string(adapter);
    r["destination_prefix_length"] = Json::Int{route.destination_prefix_length};
    r["metric"] = Json::UInt{route.metric};
    r["gateway"] = route.gateway.to_string();
    r["router_mac"] = mac_to_string(route.router_mac);
    v["preferred_route"] = std::move(r);
  }
  return json_to_compact_string(v);
}

std::string connectivity_pair_to_json(const connectivity_pair& pair) {
  return json_to_compact_string(pair_json(pair));
}

}  // namespace vrl::nevo
