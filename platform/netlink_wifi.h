// Wi-Fi as nl80211 reports it: the Wi-Fi interfaces, and the BSSs in range
// of one (its scan results, the one it is associated with marked) with
// their SSID, signal, frequency, information elements, security and PHY,
// in the numbers of the Native Wi-Fi interface (DOT11_* values) so that
// adapter records keep them.
//
// Everything here reads outside data (beacons are sent by anyone in range):
// every length is checked and a malformed element ends the walk with what
// was read before it. Pure except the two that ask the kernel; any thread;
// nothing throws but std::bad_alloc. A kernel without cfg80211 has no "nl80211"
// family (resolve_generic_family gives ENOENT).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink_message.h"
#include "platform/netlink_socket.h"

namespace vrl::platform::netlink {

// DOT11_AUTH_ALGORITHM
inline constexpr std::uint32_t kAuthOpen = 1;
inline constexpr std::uint32_t kAuthSharedKey = 2;
inline constexpr std::uint32_t kAuthWpa = 3;
inline constexpr std::uint32_t kAuthWpaPsk = 4;
inline constexpr std::uint32_t kAuthRsna = 6;
inline constexpr std::uint32_t kAuthRsnaPsk = 7;
inline constexpr std::uint32_t kAuthWpa3 = 8;  // enterprise, 192-bit suite
inline constexpr std::uint32_t kAuthWpa3Sae = 9;
inline constexpr std::uint32_t kAuthOwe = 10;
// DOT11_CIPHER_ALGORITHM
inline constexpr std::uint32_t kCipherNone = 0;
inline constexpr std::uint32_t kCipherWep40 = 1;
inline constexpr std::uint32_t kCipherTkip = 2;
inline constexpr std::uint32_t kCipherCcmp = 4;
inline constexpr std::uint32_t kCipherWep104 = 5;
inline constexpr std::uint32_t kCipherGcmp = 8;
inline constexpr std::uint32_t kCipherGcmp256 = 9;
inline constexpr std::uint32_t kCipherCcmp256 = 10;
inline constexpr std::uint32_t kCipherWep = 0x101;
// DOT11_PHY_TYPE
inline constexpr std::uint32_t kPhyUnknown = 0;
inline constexpr std::uint32_t kPhyOfdm = 4;    // 802.11a
inline constexpr std::uint32_t kPhyHrDsss = 5;  // 802.11b
inline constexpr std::uint32_t kPhyErp = 6;     // 802.11g
inline constexpr std::uint32_t kPhyHt = 7;      // 802.11n
inline constexpr std::uint32_t kPhyVht = 8;     // 802.11ac
inline constexpr std::uint32_t kPhyHe = 10;     // 802.11ax

struct wifi_security {
  std::uint32_t auth = kAuthOpen;
  std::uint32_t cipher = kCipherNone;
};

// From the RSN element (WPA2/WPA3), else the WPA vendor element, else the
// privacy bit of the BSS capability (WEP): the first key management and
// the first pairwise cipher the BSS offers.
wifi_security read_security(bytes elements, bool privacy);

// HE (802.11ax) over VHT over HT capability elements; without them the
// band decides (5 GHz and above: OFDM; 2.4 GHz: ERP, or HR/DSSS when no rate
// above 11 Mb/s is offered).
std::uint32_t read_phy(bytes elements, std::uint32_t frequency_mhz);

// clamp(2 × (dBm + 100), 0, 100).
std::uint32_t signal_quality(std::int32_t dbm) noexcept;

// One BSS of a link's scan results (NL80211_CMD_NEW_SCAN_RESULTS).
struct wifi_bss {
  std::string ssid;  // from the SSID element
  std::uint8_t bssid[6] = {};
  bool associated = false;      // the link's own: associated, or the IBSS it joined
  bool independent = false;     // an IBSS (capability bit), not an access point
  std::int32_t rssi = 0;        // dBm
  std::uint32_t quality = 0;    // 0..100
  std::uint32_t frequency = 0;  // kHz
  std::uint16_t capability = 0;
  std::vector<std::uint8_t> elements;  // the information elements
  wifi_security security;
  std::uint32_t phy = kPhyUnknown;
};

// One scan-result message: true with its BSS.
bool read_bss(const message& m, wifi_bss& out);

// Asks nl80211 (family `family_id`) for the scan results of link `index`:
// 0 with every BSS (possibly none), another errno on failure (ENODEV: no
// such link; EOPNOTSUPP or EINVAL: not a Wi-Fi link).
int read_scan_results(socket& generic, std::uint16_t family_id, std::uint32_t index,
                      std::vector<wifi_bss>& out);

// The current connection of a link: its associated BSS in short, with the
// channel and country its elements give.
struct wifi_connection {
  std::string ssid;
  std::int32_t rssi = 0;        // dBm
  std::uint32_t quality = 0;    // 0..100
  std::uint32_t frequency = 0;  // kHz
  std::uint8_t channel = 0;
  std::string country;
  wifi_security security;
  std::uint32_t phy = kPhyUnknown;
};

// The associated BSS of link `index` as a connection: 0 with it, ENOENT
// when not associated, another errno on failure.
int read_wifi_connection(socket& generic, std::uint16_t family_id, std::uint32_t index,
                         wifi_connection& out);

// One Wi-Fi interface (NL80211_CMD_NEW_INTERFACE in a GET_INTERFACE dump).
struct wifi_interface {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t type = 0;  // NL80211_IFTYPE_*
  std::string ssid;        // of the current association; empty when none
};

bool read_wifi_interface(const message& m, wifi_interface& out);

// Every Wi-Fi interface: 0 with them, another errno on failure.
int list_wifi_interfaces(socket& generic, std::uint16_t family_id,
                         std::vector<wifi_interface>& out);

}  // namespace vrl::platform::netlink
