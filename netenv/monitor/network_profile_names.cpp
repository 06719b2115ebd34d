/*
 * Decides whether a network's Network List Manager name is only the generic text of its class,
 * builds a display name from the network's adapters, and keeps a map from network GUID to default
 * gateway MAC read from the registry's signature keys. network_profile_names is filled once in its
 * constructor and only read after that. network_signatures rebuilds its whole map on each refresh
 * and swaps it in under a mutex, so gateway_mac sees either the old map or the new one, never a
 * half-built one.
 */
#include "netenv/monitor/network_profile_names.h"

#include <vector>

#include "core/registry/registry_hklm.h"
#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/network_class_names.h"
#include "platform/win32.h"

namespace vrl::nevo {
namespace {

constexpr char kTag[] = "nevo_trait";

// The library of the localised network texts on the newest Windows. Linux
// has none: its absence is traced, and the English names stand.
constexpr char kTextsLibrary[] = "netprofmsvc.dll";

constexpr trace_site kNoTextsLibrary;
constexpr trace_site kRefreshSignatures;
constexpr trace_site kSignatureKeyUnreadable;
constexpr trace_site kProfileGuidUnreadable;
constexpr trace_site kGatewayMacUnreadable;

// Only ASCII '0' to '9' count, so any other character after the class text, Unicode digits
// included, makes the name non-generic.
bool is_digit(wchar_t c) noexcept { return c >= L'0' && c <= L'9'; }

}  // namespace

network_profile_names::network_profile_names(std::shared_ptr<log::ILogger> logger,
                                             log::trace_channel* channel)
    : log::logging_base(std::move(logger), kTag),
      channel_(channel),
      identifying_text_(platform::nlm::kIdentifyingNetworkName),
      network_text_(platform::nlm::kIdentifiedNetworkName),
      unidentified_text_(platform::nlm::kUnidentifiedNetworkName) {
  // The trace is made on every construction, with ERROR_MOD_NOT_FOUND and the library name. The
  // three texts keep the shared English constants set in the initializer list.
  const std::string library = kTextsLibrary;
  trace_at(channel_, kNoTextsLibrary, 2, std::uint32_t{win::ERROR_MOD_NOT_FOUND}, library);
}

bool network_profile_names::is_generic_name(const network_profile& profile) const {
  const std::wstring* text = nullptr;
  // The profile's kind picks which of the three texts to match against. Any other kind returns
  // false before the name is read.
  switch (profile.kind) {
    case kClassIdentifying:
      text = &identifying_text_;
      break;
    case kClassIdentified:
      text = &network_text_;
      break;
    case kClassUnidentified:
      text = &unidentified_text_;
      break;
    default:
      return false;
  }
  const std::wstring& name = profile.network_friendly_name;
  // The prefix must match exactly and case-sensitively. For "Netw" against "Network", compare()
  // covers the whole shorter name, finds a difference and returns false.
  if (name.compare(0, text->size(), *text) != 0 || name.size() < text->size()) return false;
  // Traced for "Network  12": i starts at 7, skips two blanks to 9, and "12" is all digits, so the
  // result is true. Blanks are optional, so "Network3" and the bare text also pass. Only L' ' is
  // skipped, so a tab ends the match as a non-digit.
  std::size_t i = text->size();
  while (i < name.size() && name[i] == L' ') ++i;
  for (; i < name.size(); ++i)
    if (!is_digit(name[i])) return false;
  return true;
}

std::wstring network_profile_names::make_display_name(const network_profile& profile) const {
  // With no connections, the Network List Manager's own name is returned unchanged.
  if (profile.connections.empty()) return profile.network_friendly_name;
  // Slot 0 is DNS suffix, 1 is SSID, 2 is adapter name. Each connection feeds only its best
  // available property, so an adapter with both a suffix and an SSID counts only as a suffix.
  const std::wstring* ranks[3] = {};
  std::wstring ssid;
  for (const auto& connection : profile.connections) {
    const adapter_record& adapter = connection->adapter;
    if (!adapter.dns_suffix.empty()) {
      if (!ranks[0]) ranks[0] = &adapter.dns_suffix;
    } else if (!adapter.ssid.empty()) {
      if (!ranks[1]) {
        // The SSID is held as narrow text, so it is widened into a local. The pointer to that
        // local stays valid until the return copies it out.
        ssid = to_wide<char>(adapter.ssid.data(), static_cast<std::ptrdiff_t>(adapter.ssid.size()));
        ranks[1] = &ssid;
      }
    } else if (!ranks[2]) {
      // The adapter name fills slot 2 even when empty, so a profile whose only adapter has nothing
      // set yields an empty string.
      ranks[2] = &adapter.friendly_name;
    }
  }
  // The first filled slot wins. A DNS suffix from a later connection still beats an SSID from an
  // earlier one.
  for (const std::wstring* kept : ranks)
    if (kept) return *kept;
  return {};
}

network_signatures::network_signatures(std::shared_ptr<log::ILogger> logger,
                                       log::trace_channel* channel)
    : log::logging_base(std::move(logger), kTag), channel_(channel) {}

void network_signatures::read_key(const wchar_t* key, map_type& into) const {
  std::vector<std::wstring> names;
  // Reads the 64-bit registry view for both the enumeration and the value reads.
  if (!registry::enum_subkeys_hklm(key, names, win::KEY_WOW64_64KEY)) {
    const std::string path = to_utf8(key);
    trace_at(channel_, kSignatureKeyUnreadable, 2, path, std::uint32_t{win::get_last_error()});
    // On failure `into` is left as it is, so entries already read from the other key survive.
    return;
  }
  for (const std::wstring& name : names) {
    const std::wstring path = std::wstring(key) + L"\\" + name;
    std::wstring profile_guid;
    // A sub-key without a readable ProfileGuid or DefaultGatewayMac is traced at level 3 and
    // skipped. Either way it adds nothing to the map.
    if (!registry::read_string_hklm(path.c_str(), L"ProfileGuid", profile_guid,
                                    win::KEY_WOW64_64KEY)) {
      trace_at(channel_, kProfileGuidUnreadable, 3, std::uint32_t{win::get_last_error()},
               to_utf8(path));
      continue;
    }
    std::vector<std::uint8_t> mac;
    if (!registry::read_value_hklm(path.c_str(), L"DefaultGatewayMac", mac, nullptr,
                                   win::KEY_WOW64_64KEY)) {
      trace_at(channel_, kGatewayMacUnreadable, 3, std::uint32_t{win::get_last_error()},
               to_utf8(path));
      continue;
    }
    // A value longer than kCapacity is stored as an empty address (length 0) rather than dropped.
    // A second sub-key that parses to the same GUID overwrites the first.
    into[parse_profile_guid(profile_guid)] = mac.size() <= ip::macaddr_lite::kCapacity
                                                 ? ip::macaddr_lite(mac.data(), mac.size())
                                                 : ip::macaddr_lite();
  }
}

void network_signatures::refresh() {
  trace_at(channel_, kRefreshSignatures, 5);
  // The new map is built without holding the mutex, so lookups are not blocked by registry reads.
  // Managed is read first, so Unmanaged entries overwrite it.
  map_type fresh;
  read_key(kManagedSignaturesKey, fresh);
  read_key(kUnmanagedSignaturesKey, fresh);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // After the swap, `fresh` holds the old map, which is freed when the function returns, outside
    // the lock. Entries under a key that can no longer be read are gone after this refresh.
    gateway_macs_.swap(fresh);
  }
}

ip::macaddr_lite network_signatures::gateway_mac(const win::GUID& network_id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = gateway_macs_.find(network_id);
  // Returns a copy, so the caller's value does not change with a later refresh. An unknown GUID
  // gives a default, zero-length address.
  return it != gateway_macs_.end() ? it->second : ip::macaddr_lite();
}

}  // namespace vrl::nevo
