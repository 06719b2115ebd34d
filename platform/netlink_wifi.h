// The current Wi-Fi connection of a link as nl80211 reports it: the BSS the
// link is associated with (from the scan results), its SSID, signal,
// frequency, channel, country, security and PHY, in the numbers of the
// Native Wi-Fi interface (DOT11_* values) so that adapter records keep them.
//
// Everything here reads outside data (beacons are sent by anyone in range):
// every length is checked and a malformed element ends the walk with what
// was read before it. Pure except read_wifi_connection; any thread; nothing
// throws but std::bad_alloc. A kernel without cfg80211 has no "nl80211"
// family (resolve_generic_family gives ENOENT).
#pragma once

#include <cstdint>
#include <string>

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
inline constexpr std::uint32_t kPhyOfdm = 4;   // 802.11a
inline constexpr std::uint32_t kPhyHrDsss = 5; // 802.11b
inline constexpr std::uint32_t kPhyErp = 6;    // 802.11g
inline constexpr std::uint32_t kPhyHt = 7;     // 802.11n
inline constexpr std::uint32_t kPhyVht = 8;    // 802.11ac
inline constexpr std::uint32_t kPhyHe = 10;    // 802.11ax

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

struct wifi_connection {
  std::string ssid;
  std::int32_t rssi = 0;          // dBm
  std::uint32_t quality = 0;      // 0..100
  std::uint32_t frequency = 0;    // kHz
  std::uint8_t channel = 0;
  std::string country;
  wifi_security security;
  std::uint32_t phy = kPhyUnknown;
};

// One NL80211_CMD_NEW_SCAN_RESULTS message: true with the connection when
// its BSS is the one the link is associated with.
bool read_associated_bss(const message& m, wifi_connection& out);

// Asks nl80211 (family `family_id`) for the scan results of link `index` and
// reads the associated BSS: 0 with it, ENOENT when not associated, another
// errno on failure.
int read_wifi_connection(socket& generic, std::uint16_t family_id, std::uint32_t index,
                         wifi_connection& out);

}  // namespace vrl::platform::netlink
