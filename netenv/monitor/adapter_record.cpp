/*
 * Turns one adapter-list entry into an adapter_record and defines which differences between two
 * records count as a change. build_adapter_record copies the entry's identity fields and checks
 * its description against the brands' VPN lists through is_company_vpn. Only for an adapter that
 * is up does it then fill gateways with MACs from the resolver, DNS servers, unicast addresses
 * with derived masks, subnets and broadcasts, and driver data, plus Wi-Fi details from the WLAN
 * loader for type 71. company_vpn_source supplies the per-brand description lists, and
 * read_company_vpn_once snapshots them so a pass over many adapters reads each brand only once.
 */
#include "netenv/monitor/adapter_record.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "core/registry/registry_hklm.h"
#include "platform/netlink_message.h"
#include "product/brand_tables.h"
#include "product/product_info.h"

namespace vrl::nevo {

namespace {

// Equality here means compare() returns zero, the same relation addr_less and the info types order
// their sets by.
bool same_address(const ip::addr& a, const ip::addr& b) noexcept { return a.compare(b) == 0; }

// Every derived field is compared, not just the address that orders the set, so a changed mask or
// broadcast for the same address counts as different.
bool same_v4(const ipv4_address_info& a, const ipv4_address_info& b) noexcept {
  return same_address(a.address, b.address) && same_address(a.mask, b.mask) &&
         same_address(a.subnet, b.subnet) && same_address(a.broadcast, b.broadcast);
}

bool same_v6(const ipv6_address_info& a, const ipv6_address_info& b) noexcept {
  return same_address(a.address, b.address) && same_address(a.mask, b.mask) &&
         same_address(a.subnet, b.subnet);
}

template <typename Set, typename Same>
bool same_sets(const Set& a, const Set& b, Same same) noexcept {
  // Both sets share one ordering, so equal contents line up element by element; the size check
  // also keeps j from running past b's end.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (!same(*i, *j)) return false;
  }
  return true;
}

ip::addr subnet_of(const ip::addr& address, const ip::addr& mask) {
  ip::addr out = address;
  for (int i = 0; i < 16; ++i) out.address[i] = address.address[i] & mask.address[i];
  return out;
}

// Fallback description for a brand whose list cannot be read; any brand other than 1, 2 and 3 has
// none and so matches nothing.
const wchar_t* built_in_description(int brand) {
  switch (brand) {
    case 1:
      return L"vorel! Parvane TAP Adapter v3";
    case 2:
      return L"Kyo TAP Adapter v3";
    case 3:
      return L"Zorvic TAP-Windows Adapter V9";
    default:
      return nullptr;
  }
}

bool listed(const std::wstring& description, int brand, const company_vpn_source& source) {
  // A source without a reader is treated the same as an unreadable value.
  const auto value = source.read_descriptions ? source.read_descriptions(brand) : std::nullopt;
  if (!value) {
    const wchar_t* built_in = built_in_description(brand);
    return built_in != nullptr && description == built_in;
  }
  // Splits on commas without trimming or case folding; for "A,B" the first pass compares "A"
  // (start 0, length 1), the second compares from start 2 to the end. An empty value is one empty
  // entry, so it then matches only an empty description.
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value->find(L',', start);
    if (value->compare(start, comma == std::wstring::npos ? std::wstring::npos : comma - start,
                       description) == 0) {
      return true;
    }
    if (comma == std::wstring::npos) return false;
    start = comma + 1;
  }
}

// Leaves the Wi-Fi fields at their defaults when the loader is not loaded or there is no current
// connection; an empty BSS list keeps only the connection's fields.
void add_wifi(adapter_record& record, wireless_lan_api_loader_intf& wlan) {
  if (!wlan.is_loaded()) return;
  std::uint32_t negotiated = 0;
  const wlan_handle handle = wlan.open_handle(kWlanClientVersion, &negotiated);
  const auto connection =
      wlan.query_interface(handle, record.guid, wlan_intf_opcode_current_connection);
  if (!connection) return;
  const auto& association = connection->wlanAssociationAttributes;
  const auto& security = connection->wlanSecurityAttributes;
  // Clamps the reported SSID length to the array size so an oversized length cannot read past the
  // buffer.
  const std::size_t ssid_length = std::min<std::size_t>(association.dot11Ssid.uSSIDLength,
                                                        sizeof(association.dot11Ssid.ucSSID));
  record.ssid.assign(association.dot11Ssid.ucSSID, association.dot11Ssid.ucSSID + ssid_length);
  record.auth_algorithm = security.dot11AuthAlgorithm;
  record.cipher_algorithm = security.dot11CipherAlgorithm;
  record.phy_standard = association.dot11PhyType;
  const DOT11_BSS_TYPE type = association.dot11BssType;
  // The list is asked for the connected SSID, BSS type and security setting; only the first
  // entry's signal, quality, frequency and IEs are used.
  const auto list = wlan.get_network_bss_list(handle, record.guid, &association.dot11Ssid, &type,
                                              security.bSecurityEnabled);
  if (list.empty()) return;
  const WLAN_BSS_ENTRY& first = list.front();
  record.rssi = first.lRssi;
  record.quality = first.uLinkQuality;
  record.frequency = first.ulChCenterFrequency;
  // The DS Parameter Set gives the channel, the Country element the country.
  const auto place = platform::netlink::read_channel_and_country(first.ies);
  record.channel = place.channel;
  record.country = place.country;
}

}  // namespace

// Speeds, friendly name, description, guid and physical address are left out, so those alone never
// count as a change. The tied scalars and names are compared before the set walks, so most
// differing records return early.
bool operator==(const adapter_record& a, const adapter_record& b) noexcept {
  auto flags = [](const adapter_record& r) {
    return std::tie(r.is_wireless, r.is_connected, r.is_virtual, r.is_company_vpn, r.adapter_name,
                    r.adapter_type, r.luid, r.ipv4.metric, r.ipv6.metric, r.ipv4.index,
                    r.ipv6.index);
  };
  if (flags(a) != flags(b)) return false;
  // A gateway matches only when both its address and its MAC match, so a changed gateway MAC
  // counts as a change.
  if (!same_sets(a.gateways, b.gateways, [](const auto& x, const auto& y) {
        return same_address(x.first, y.first) && x.second == y.second;
      })) {
    return false;
  }
  if (!same_sets(a.dns, b.dns, same_address)) return false;
  if (a.dns_suffix != b.dns_suffix) return false;
  if (!same_sets(a.ipv4.addresses, b.ipv4.addresses, same_v4)) return false;
  if (!same_sets(a.ipv6.addresses, b.ipv6.addresses, same_v6)) return false;
  auto rest = [](const adapter_record& r) {
    return std::tie(r.driver_version, r.driver_description, r.ssid, r.auth_algorithm,
                    r.cipher_algorithm, r.phy_standard, r.rssi, r.quality, r.frequency, r.channel,
                    r.country);
  };
  return rest(a) == rest(b);
}

// Listed interface types pass through unchanged; every other value, including 0, folds into 1,
// e.g. 24 becomes 1.
std::uint32_t reduce_adapter_type(std::uint32_t if_type) noexcept {
  switch (if_type) {
    case 6:
    case 9:
    case 23:
    case 37:
    case 71:
    case 131:
    case 144:
    case 160:
    case 243:
      return if_type;
    default:
      return 1;
  }
}

// Requires exactly 38 characters, and sscanf must fill all eleven numeric fields; the trailing %c
// would only add a twelfth if text followed the brace. Hex digits may be either case, and any
// mismatch returns the zero GUID.
win::GUID parse_adapter_guid(const std::string& name) noexcept {
  win::GUID guid{};
  if (name.size() != 38) return guid;
  unsigned data1 = 0;
  unsigned short data2 = 0, data3 = 0;
  unsigned char d[8] = {};
  char end = 0;
  const int fields = std::sscanf(
      name.c_str(), "{%8X-%4hX-%4hX-%2hhX%2hhX-%2hhX%2hhX%2hhX%2hhX%2hhX%2hhX}%c", &data1, &data2,
      &data3, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &end);
  if (fields != 11) return guid;
  guid.Data1 = data1;
  guid.Data2 = data2;
  guid.Data3 = data3;
  for (int i = 0; i < 8; ++i) guid.Data4[i] = d[i];
  return guid;
}

company_vpn_source system_company_vpn_source() {
  company_vpn_source source;
  try {
    source.running_brand = static_cast<int>(get_product_info().brand);
  } catch (const std::exception&) {
    source.running_brand = 0;  // no product identity: only the other brands' lists
  }
  // Reads VPNAdapterDescriptions from HKLM under SOFTWARE\<company>\Nevo\; an empty company name
  // or an unreadable value gives nullopt, which makes listed fall back to the built-in
  // description.
  source.read_descriptions = [](int brand) -> std::optional<std::wstring> {
    const std::wstring company = get_brand_company_name(static_cast<Brand>(brand));
    if (company.empty()) return std::nullopt;
    const std::wstring key = L"SOFTWARE\\" + company + L"\\Nevo\\";
    std::wstring value;
    if (!registry::read_string_hklm(key.c_str(), L"VPNAdapterDescriptions", value)) {
      return std::nullopt;
    }
    return value;
  };
  return source;
}

// The returned reader answers from a map captured by move and never calls the source again; a
// brand outside the snapshot gets nullopt. Without a reader, the copy has none either.
company_vpn_source read_company_vpn_once(const company_vpn_source& source) {
  company_vpn_source once;
  once.running_brand = source.running_brand;
  if (!source.read_descriptions) return once;
  std::map<int, std::optional<std::wstring>> read;
  // The map check skips a repeat, e.g. running brand 2 reads brands 2, 1 and 3 once each.
  for (const int brand : {source.running_brand, 1, 2, 3}) {
    if (read.count(brand) == 0) read[brand] = source.read_descriptions(brand);
  }
  once.read_descriptions = [read = std::move(read)](int brand) -> std::optional<std::wstring> {
    const auto found = read.find(brand);
    return found == read.end() ? std::nullopt : found->second;
  };
  return once;
}

bool is_company_vpn(const std::wstring& description, const company_vpn_source& source) {
  if (listed(description, source.running_brand, source)) return true;
  // The running brand was checked above, so it is skipped here to avoid reading its list twice.
  for (const int brand : {1, 2, 3}) {
    if (brand != source.running_brand && listed(description, brand, source)) return true;
  }
  return false;
}

adapter_record build_adapter_record(
    const IP_ADAPTER_ADDRESSES& entry, mac_resolver_intf& resolver,
    wireless_lan_api_loader_intf& wlan, const company_vpn_source& vpn,
    std::optional<std::chrono::steady_clock::time_point> mac_deadline) {
  adapter_record record;
  record.luid = entry.Luid;
  record.ipv4.index = entry.IfIndex;
  record.ipv6.index = entry.Ipv6IfIndex;
  record.ipv4.metric = entry.Ipv4Metric;
  record.ipv6.metric = entry.Ipv6Metric;
  record.adapter_name = entry.AdapterName;
  record.friendly_name = entry.FriendlyName;
  record.description = entry.Description;
  record.dns_suffix = entry.DnsSuffix;
  record.adapter_type = reduce_adapter_type(entry.IfType);
  // A hardware address longer than macaddr_lite can hold is dropped, leaving the default.
  if (entry.PhysicalAddress.size() <= ip::macaddr_lite::kCapacity) {
    record.physical_address =
        ip::macaddr_lite(entry.PhysicalAddress.data(), entry.PhysicalAddress.size());
  }
  record.guid = parse_adapter_guid(entry.AdapterName);
  record.is_virtual = entry.IsVirtual;
  record.is_company_vpn = is_company_vpn(entry.Description, vpn);
  // For an adapter that is not up, connection, addresses, speeds, driver and Wi-Fi fields stay at
  // their defaults.
  if (entry.OperStatus != IfOperStatusUp) return record;

  record.is_connected = true;
  // Skips entries with no family or equal to their family's all-zero address. A repeat collapses
  // in the map, but the resolver is still asked, since emplace's arguments are evaluated before
  // the key is checked.
  for (const auto& gateway : entry.FirstGatewayAddress) {
    if (gateway.family == ip::addr::kNone || gateway.compare(ip::addr{gateway.family}) == 0)
      continue;
    record.gateways.emplace(
        gateway, mac_deadline ? resolver.find_mac_for_ip_until(gateway, entry.Luid, *mac_deadline)
                              : resolver.find_mac_for_ip(gateway, entry.Luid));
  }
  for (const auto& server : entry.FirstDnsServerAddress) {
    if (server.family == ip::addr::kNone || server.compare(ip::addr{server.family}) == 0) continue;
    record.dns.insert(server);
  }
  record.speed_transmit = entry.TransmitLinkSpeed;
  record.speed_receive = entry.ReceiveLinkSpeed;
  for (const auto& unicast : entry.FirstUnicastAddress) {
    const ip::addr& a = unicast.Address;
    const ip::addr mask = ip::addr::netmask_for_prefix(unicast.OnLinkPrefixLength, a.family);
    if (a.family == ip::addr::kIPv4) {
      record.ipv4.addresses.insert({a, mask, subnet_of(a, mask),
                                    ip::addr::broadcast_for_prefix(a, unicast.OnLinkPrefixLength)});
    } else if (a.family == ip::addr::kIPv6) {
      record.ipv6.addresses.insert({a, mask, subnet_of(a, mask)});
    }
  }
  record.driver_description = entry.DriverDescription;
  record.driver_version = entry.DriverVersion;
  // Only an up adapter of type 71 is marked wireless; a down one of that type stays not wireless.
  if (entry.IfType == 71) {
    record.is_wireless = true;
    add_wifi(record, wlan);
  }
  return record;
}

}  // namespace vrl::nevo
