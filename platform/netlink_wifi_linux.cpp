/*
 * Turns nl80211 generic-netlink replies into the Wi-Fi records declared in the header, and sends
 * the two dump requests they come from. read_scan_results dumps a link's scan results and passes
 * each message to read_bss. read_bss copies the BSS's information elements and gets the SSID, the
 * security (read_security, which hands the RSN or WPA body to suite_reader) and the PHY (read_phy)
 * from them. read_wifi_connection runs the same dump and keeps the first associated BSS, adding
 * channel and country from its elements. list_wifi_interfaces dumps interfaces through
 * read_wifi_interface, and suite_reader reads no byte outside the span it was given.
 */
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <optional>

#include "platform/netlink_wifi.h"

namespace vrl::platform::netlink {

namespace {

constexpr std::uint8_t kElementSsid = 0;
constexpr std::uint8_t kElementSupportedRates = 1;
constexpr std::uint8_t kElementHtCapabilities = 45;
constexpr std::uint8_t kElementRsn = 48;
constexpr std::uint8_t kElementExtendedRates = 50;
constexpr std::uint8_t kElementVhtCapabilities = 191;
constexpr std::uint8_t kElementVendor = 221;
constexpr std::uint8_t kElementExtension = 255;
constexpr std::uint8_t kExtensionHeCapabilities = 35;
// Bits of the BSS capability field: read_bss uses the first to mark an IBSS and the second as
// read_security's privacy flag.
constexpr std::uint16_t kCapabilityIbss = 0x0002;
constexpr std::uint16_t kCapabilityPrivacy = 0x0010;

// has_oui compares these with the first three bytes of a suite; RSN suites are checked against one
// and the WPA vendor element against the other.
constexpr std::uint8_t kRsnOui[3] = {0x00, 0x0F, 0xAC};
constexpr std::uint8_t kWpaOui[3] = {0x00, 0x50, 0xF2};

// Reads the suites of an RSN or WPA body after its version: the group
// cipher, then counted lists of pairwise ciphers and key managements.
class suite_reader {
 public:
  explicit suite_reader(bytes body) : rest_(body) {}
  // On a short body it returns false and leaves rest_ as it was, so the caller stops with what it
  // has read so far.
  bool skip(std::size_t n) {
    if (rest_.size() < n) return false;
    rest_ = rest_.subspan(n);
    return true;
  }
  // Little-endian 16-bit count: the bytes 02 00 give 2. With fewer than two bytes left it yields
  // nullopt and consumes nothing.
  std::optional<std::uint16_t> count() {
    if (rest_.size() < 2) return std::nullopt;
    const std::uint16_t n = static_cast<std::uint16_t>(rest_[0] | (rest_[1] << 8));
    rest_ = rest_.subspan(2);
    return n;
  }
  // The first of `n` suites, all of which must be present; nothing else.
  std::optional<bytes> first_of(std::uint16_t n) {
    // The division keeps n * 4 from overflowing: with 7 bytes left and n = 2, 7 / 4 = 1 < 2 gives
    // nullopt. With 8 or more bytes it returns the first 4 and skips all 8, so the next count()
    // starts after the whole list.
    if (n == 0 || rest_.size() / 4 < n) return std::nullopt;
    const bytes first = rest_.first(4);
    rest_ = rest_.subspan(std::size_t{n} * 4);
    return first;
  }

 private:
  bytes rest_;
};

// Only a suite of exactly 4 bytes can match. The fourth byte is the suite type, which the callers
// read for themselves.
bool has_oui(bytes suite, const std::uint8_t* oui) {
  return suite.size() == 4 && std::equal(oui, oui + 3, suite.begin());
}

// Maps the suite type byte to the DOT11 cipher number. Any type not listed becomes kCipherNone.
std::uint32_t rsn_cipher(std::uint8_t type) {
  switch (type) {
    case 1:
      return kCipherWep40;
    case 2:
      return kCipherTkip;
    case 4:
      return kCipherCcmp;
    case 5:
      return kCipherWep104;
    case 8:
      return kCipherGcmp;
    case 9:
      return kCipherGcmp256;
    case 10:
      return kCipherCcmp256;
    default:
      return kCipherNone;
  }
}

// Any key management type not listed counts as 802.1X RSNA, the same as the default of read_rsn.
std::uint32_t rsn_auth(std::uint8_t akm) {
  switch (akm) {
    case 1:
    case 3:
    case 5:
      return kAuthRsna;  // 802.1X (FT, SHA-256)
    case 2:
    case 4:
    case 6:
      return kAuthRsnaPsk;  // PSK (FT, SHA-256)
    case 8:
    case 9:
    case 24:
    case 25:
      return kAuthWpa3Sae;
    case 12:
    case 13:
      return kAuthWpa3;  // suite B 192-bit
    case 18:
      return kAuthOwe;
    default:
      return kAuthRsna;
  }
}

// An RSN body: version 1, then the suites. What is missing keeps `out`.
void read_rsn(bytes body, wifi_security& out) {
  suite_reader r(body);
  // Two bytes of version, then the four-byte group cipher suite. Neither one is checked.
  if (!r.skip(2) || !r.skip(4)) return;  // version, group cipher
  const auto pairwise_count = r.count();
  if (!pairwise_count) return;
  const auto pairwise = r.first_of(*pairwise_count);
  if (!pairwise) return;
  // Set as soon as a complete pairwise list is read, so an element cut off after it still reports
  // RSNA. A pairwise suite with another OUI leaves the cipher at None.
  out.auth = kAuthRsna;
  if (has_oui(*pairwise, kRsnOui)) out.cipher = rsn_cipher((*pairwise)[3]);
  const auto akm_count = r.count();
  if (!akm_count) return;
  // An AKM suite under another OUI, or an AKM list that is short, leaves auth at kAuthRsna.
  if (const auto akm = r.first_of(*akm_count); akm && has_oui(*akm, kRsnOui)) {
    out.auth = rsn_auth((*akm)[3]);
  }
}

// A WPA vendor body after its OUI and type: version 1, then the suites.
void read_wpa(bytes body, wifi_security& out) {
  suite_reader r(body);
  if (!r.skip(2) || !r.skip(4)) return;
  const auto pairwise_count = r.count();
  if (!pairwise_count) return;
  const auto pairwise = r.first_of(*pairwise_count);
  if (!pairwise) return;
  out.auth = kAuthWpa;
  if (has_oui(*pairwise, kWpaOui)) out.cipher = rsn_cipher((*pairwise)[3]);
  const auto akm_count = r.count();
  if (!akm_count) return;
  if (const auto akm = r.first_of(*akm_count); akm && has_oui(*akm, kWpaOui)) {
    // WPA type 2 is PSK; every other WPA type stays plain WPA.
    out.auth = (*akm)[3] == 2 ? kAuthWpaPsk : kAuthWpa;
  }
}

// The body must begin with the WPA OUI followed by type 1. read_security then drops those four
// bytes before read_wpa sees the body.
bool is_wpa_vendor(bytes body) {
  return body.size() >= 4 && has_oui(body.first(4), kWpaOui) && body[3] == 1;
}

}  // namespace

wifi_security read_security(bytes elements, bool privacy) {
  std::optional<bytes> rsn;
  std::optional<bytes> wpa;
  element_reader reader(elements);
  element e;
  // Walks every element and keeps only the first RSN and the first WPA body. Because RSN is tested
  // first below, a BSS that offers both is read as RSN.
  while (reader.next(e)) {
    if (e.id == kElementRsn && !rsn) rsn = e.body;
    if (e.id == kElementVendor && !wpa && is_wpa_vendor(e.body)) wpa = e.body.subspan(4);
  }
  wifi_security out;
  if (rsn) {
    read_rsn(*rsn, out);
  } else if (wpa) {
    read_wpa(*wpa, out);
  } else if (privacy) {
    // With privacy but neither element, the cipher becomes WEP and auth keeps its default, Open.
    out.cipher = kCipherWep;
  }
  return out;
}

std::uint32_t read_phy(bytes elements, std::uint32_t frequency_mhz) {
  bool ht = false;
  bool vht = false;
  bool he = false;
  bool above_11mbps = false;
  element_reader reader(elements);
  element e;
  while (reader.next(e)) {
    if (e.id == kElementHtCapabilities) ht = true;
    if (e.id == kElementVhtCapabilities) vht = true;
    if (e.id == kElementExtension && !e.body.empty() && e.body[0] == kExtensionHeCapabilities) {
      he = true;
    }
    if (e.id == kElementSupportedRates || e.id == kElementExtendedRates) {
      // Rates in 500 kb/s units; the top bit marks a basic rate.
      for (const std::uint8_t rate : e.body) above_11mbps = above_11mbps || (rate & 0x7F) > 22;
    }
  }
  // The newest capability present wins, whatever the order of the elements: HE, then VHT, then HT.
  if (he) return kPhyHe;
  if (vht) return kPhyVht;
  if (ht) return kPhyHt;
  if (frequency_mhz >= 4900) return kPhyOfdm;
  // A rate byte 0x6C masks to 108, which is 54 Mb/s and above 22, so the result is ERP. A basic
  // 0x96 masks to 22, exactly 11 Mb/s, which is not above it, so with only such rates the result
  // is HR/DSSS.
  if (frequency_mhz >= 2400) return above_11mbps ? kPhyErp : kPhyHrDsss;
  return kPhyUnknown;
}

std::uint32_t signal_quality(std::int32_t dbm) noexcept {
  // Widened to 64 bits so that extreme dBm values cannot overflow before the clamp. -70 dBm gives
  // 2 × 30 = 60; -40 gives 120, clamped to 100; -100 or lower gives 0.
  const std::int64_t quality = 2 * (std::int64_t{dbm} + 100);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(quality, 0, 100));
}

bool read_bss(const message& m, wifi_bss& out) {
  // Attributes are indexed up to NL80211_ATTR_BSS only, after the genlmsghdr. A message without
  // the BSS nest returns false and leaves `out` untouched.
  const auto attributes = index_attributes(after_struct<genlmsghdr>(m.payload), NL80211_ATTR_BSS);
  if (!attributes[NL80211_ATTR_BSS]) return false;
  const auto bss = index_attributes(attributes[NL80211_ATTR_BSS]->payload, NL80211_BSS_MAX);
  wifi_bss found;
  // A BSSID of any length other than 6 is ignored, and the field stays all zeros.
  if (bss[NL80211_BSS_BSSID] && bss[NL80211_BSS_BSSID]->payload.size() == sizeof(found.bssid)) {
    std::copy(bss[NL80211_BSS_BSSID]->payload.begin(), bss[NL80211_BSS_BSSID]->payload.end(),
              found.bssid);
  }
  if (bss[NL80211_BSS_STATUS]) {
    const auto status = bss[NL80211_BSS_STATUS]->u32();
    found.associated = status && (*status == NL80211_BSS_STATUS_ASSOCIATED ||
                                  *status == NL80211_BSS_STATUS_IBSS_JOINED);
  }
  std::uint32_t frequency_mhz = 0;
  if (bss[NL80211_BSS_FREQUENCY]) frequency_mhz = bss[NL80211_BSS_FREQUENCY]->u32().value_or(0);
  found.frequency = frequency_mhz * 1000;
  if (bss[NL80211_BSS_SIGNAL_MBM]) {
    // mBm divided by 100 with truncation: -6550 mBm becomes -65 dBm and quality 70. Without the
    // attribute, rssi and quality stay 0.
    found.rssi = bss[NL80211_BSS_SIGNAL_MBM]->s32().value_or(0) / 100;
    found.quality = signal_quality(found.rssi);
  }
  if (bss[NL80211_BSS_CAPABILITY])
    found.capability = bss[NL80211_BSS_CAPABILITY]->u16().value_or(0);
  found.independent = (found.capability & kCapabilityIbss) != 0;
  // The elements of the last frame are preferred; the beacon's are used only when those are
  // missing. With neither, elements stays empty and the readers below see nothing.
  bytes elements;
  if (bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
    elements = bss[NL80211_BSS_INFORMATION_ELEMENTS]->payload;
  } else if (bss[NL80211_BSS_BEACON_IES]) {
    elements = bss[NL80211_BSS_BEACON_IES]->payload;
  }
  found.elements.assign(elements.begin(), elements.end());
  element_reader reader(elements);
  element e;
  // Only the first SSID element counts, and an empty one gives an empty ssid.
  while (reader.next(e)) {
    if (e.id == kElementSsid) {
      found.ssid.assign(e.body.begin(), e.body.end());
      break;
    }
  }
  found.security = read_security(elements, (found.capability & kCapabilityPrivacy) != 0);
  found.phy = read_phy(elements, frequency_mhz);
  // `out` is assigned only here, whole, so a return of false above never leaves it half filled.
  out = std::move(found);
  return true;
}

int read_scan_results(socket& generic, std::uint16_t family_id, std::uint32_t index,
                      std::vector<wifi_bss>& out) {
  genlmsghdr header{};
  header.cmd = NL80211_CMD_GET_SCAN;
  message_builder request(family_id, 0);
  request.header(header).add_value<std::uint32_t>(NL80211_ATTR_IFINDEX, index);
  dump_result result;
  // On a dump error the errno goes back unchanged and `out` is not touched.
  if (const int error = generic.dump(request, result); error != 0) return error;
  result.for_each([&](const message& m) {
    wifi_bss bss;
    // Messages of any other type are skipped, as are those read_bss rejects. Results are appended
    // to what `out` already holds.
    if (m.type == family_id && read_bss(m, bss)) out.push_back(std::move(bss));
  });
  return 0;
}

int read_wifi_connection(socket& generic, std::uint16_t family_id, std::uint32_t index,
                         wifi_connection& out) {
  std::vector<wifi_bss> found;
  if (const int error = read_scan_results(generic, family_id, index, found); error != 0) {
    return error;
  }
  // The first BSS marked associated is taken, and any later one is ignored.
  for (const auto& bss : found) {
    if (!bss.associated) continue;
    wifi_connection connection;
    connection.ssid = bss.ssid;
    connection.rssi = bss.rssi;
    connection.quality = bss.quality;
    connection.frequency = bss.frequency;
    const auto place = read_channel_and_country(bss.elements);
    connection.channel = place.channel;
    connection.country = place.country;
    connection.security = bss.security;
    connection.phy = bss.phy;
    out = std::move(connection);
    return 0;
  }
  // No associated BSS in the results, including when there are none at all, gives ENOENT.
  return ENOENT;
}

bool read_wifi_interface(const message& m, wifi_interface& out) {
  // Indexed up to NL80211_ATTR_SSID, the highest of the attributes read below.
  const auto a = index_attributes(after_struct<genlmsghdr>(m.payload), NL80211_ATTR_SSID);
  if (!a[NL80211_ATTR_IFINDEX]) return false;
  wifi_interface found;
  found.index = a[NL80211_ATTR_IFINDEX]->u32().value_or(0);
  // A missing or unreadable index, which reads as 0, rejects the message.
  if (found.index == 0) return false;
  if (a[NL80211_ATTR_IFNAME]) found.name = a[NL80211_ATTR_IFNAME]->string();
  if (a[NL80211_ATTR_IFTYPE]) found.type = a[NL80211_ATTR_IFTYPE]->u32().value_or(0);
  // An SSID longer than 32 bytes is ignored, which leaves ssid empty, the same as no association.
  if (a[NL80211_ATTR_SSID] && a[NL80211_ATTR_SSID]->payload.size() <= 32) {
    found.ssid.assign(a[NL80211_ATTR_SSID]->payload.begin(), a[NL80211_ATTR_SSID]->payload.end());
  }
  out = std::move(found);
  return true;
}

int list_wifi_interfaces(socket& generic, std::uint16_t family_id,
                         std::vector<wifi_interface>& out) {
  genlmsghdr header{};
  header.cmd = NL80211_CMD_GET_INTERFACE;
  message_builder request(family_id, 0);
  request.header(header);
  dump_result result;
  if (const int error = generic.dump(request, result); error != 0) return error;
  result.for_each([&](const message& m) {
    wifi_interface found;
    // Only messages of the nl80211 family that have a nonzero index are kept. They are appended to
    // `out`, which is not cleared first.
    if (m.type == family_id && read_wifi_interface(m, found)) out.push_back(std::move(found));
  });
  return 0;
}

}  // namespace vrl::platform::netlink
