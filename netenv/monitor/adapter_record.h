// The monitor's picture of one network adapter: what the adapter list says
// of it, its gateways with their physical addresses, its Wi-Fi connection,
// and whether it is a VPN adapter of the vendor's products. The adapter
// manager builds one per adapter, and a difference by operator== is what it
// reports as a change: link speed, names, description and the physical
// address of the adapter itself are not compared; signal strength is.
//
// Plain copyable values. Building asks the MAC resolver (bounded wait) and
// the Wi-Fi loader, and passes their exceptions on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "netenv/ip_addr.h"
#include "netenv/monitor/ip_helper_api_loader.h"
#include "netenv/monitor/mac_resolution.h"

namespace vrl::nevo {

struct addr_less {
  bool operator()(const ip::addr& a, const ip::addr& b) const noexcept { return a.compare(b) < 0; }
};

struct ipv4_address_info {
  ip::addr address, mask, subnet, broadcast;
  friend bool operator<(const ipv4_address_info& a, const ipv4_address_info& b) noexcept {
    return a.address.compare(b.address) < 0;
  }
};

struct ipv6_address_info {
  ip::addr address, mask, subnet;
  friend bool operator<(const ipv6_address_info& a, const ipv6_address_info& b) noexcept {
    return a.address.compare(b.address) < 0;
  }
};

struct adapter_record {
  bool is_wireless = false;
  bool is_connected = false;
  bool is_virtual = false;
  bool is_company_vpn = false;
  std::string adapter_name;
  win::GUID guid{};
  std::wstring friendly_name;
  std::uint32_t adapter_type = 1;
  NET_LUID luid = 0;
  std::wstring dns_suffix;
  std::wstring description;
  ip::macaddr_lite physical_address;
  struct ipv4_part {
    std::uint32_t index = 0;
    std::uint32_t metric = 0xFFFFFFFF;
    std::set<ipv4_address_info> addresses;
  } ipv4;
  struct ipv6_part {
    std::uint32_t index = 0;
    std::uint32_t metric = 0xFFFFFFFF;
    std::set<ipv6_address_info> addresses;
  } ipv6;
  std::map<ip::addr, ip::macaddr_lite, addr_less> gateways;
  std::set<ip::addr, addr_less> dns;
  std::uint64_t speed_transmit = 0;
  std::uint64_t speed_receive = 0;
  std::string ssid;
  std::uint32_t auth_algorithm = 0;    // DOT11_AUTH_ALGORITHM
  std::uint32_t cipher_algorithm = 0;  // DOT11_CIPHER_ALGORITHM
  std::uint32_t phy_standard = 0;      // DOT11_PHY_TYPE
  std::int32_t rssi = 0;
  std::uint32_t quality = 0;
  std::uint32_t frequency = 0;  // kHz
  std::uint8_t channel = 0;
  std::string country;
  std::string driver_version;
  std::string driver_description;

  friend bool operator==(const adapter_record& a, const adapter_record& b) noexcept;
};

// The adapter types a record keeps; every other type (loopback included)
// becomes 1.
std::uint32_t reduce_adapter_type(std::uint32_t if_type) noexcept;

// The GUID of an adapter name "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
// all zero for anything else.
win::GUID parse_adapter_guid(const std::string& name) noexcept;

// Where the VPN adapter descriptions of the vendor's brands come from: the
// running brand's number, and the "VPNAdapterDescriptions" value of a brand
// (nothing when it cannot be read).
struct company_vpn_source {
  int running_brand = 0;
  std::function<std::optional<std::wstring>(int brand)> read_descriptions;
};

// The running product's brand and the registry store.
company_vpn_source system_company_vpn_source();

// The descriptions of `source` read once, for a pass over many adapters:
// each brand's value is asked for once, not once per adapter.
company_vpn_source read_company_vpn_once(const company_vpn_source& source);

// Whether `description` is exactly one entry of the comma-separated lists
// of the running brand, then of brands 1, 2 and 3; a brand whose value
// cannot be read has its one built-in description.
bool is_company_vpn(const std::wstring& description, const company_vpn_source& source);

// The record of one adapter-list entry; the gateways' physical addresses
// are waited for until `mac_deadline` (none: the resolver's own wait).
adapter_record build_adapter_record(
    const IP_ADAPTER_ADDRESSES& entry, mac_resolver_intf& resolver,
    wireless_lan_api_loader_intf& wlan, const company_vpn_source& vpn,
    std::optional<std::chrono::steady_clock::time_point> mac_deadline = std::nullopt);

}  // namespace vrl::nevo
