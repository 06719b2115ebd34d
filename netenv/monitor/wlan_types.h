// The records of the Native Wi-Fi interface that the adapter records read,
// declared in the shape the monitors expect (field names as the operating
// system's) and filled on Linux from nl80211 by the Wi-Fi loader's backend.
// An interface is named by its adapter GUID (netenv/adapter_identity.h), as
// the adapter records name it. Plain copyable values; no behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vrl::nevo {

enum WLAN_INTERFACE_STATE : std::uint32_t {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_disconnected = 4,
};

enum DOT11_BSS_TYPE : std::uint32_t {
  dot11_BSS_type_infrastructure = 1,
  dot11_BSS_type_independent = 2,
  dot11_BSS_type_any = 3,
};

// WLAN_INTF_OPCODE: the one query Linux answers here.
inline constexpr std::uint32_t wlan_intf_opcode_current_connection = 7;

// The client version the adapter records open a handle with.
inline constexpr std::uint32_t kWlanClientVersion = 2;

struct DOT11_SSID {
  std::uint32_t uSSIDLength = 0;
  std::uint8_t ucSSID[32] = {};
};

struct WLAN_INTERFACE_INFO {
  win::GUID InterfaceGuid{};
  std::wstring strInterfaceDescription;
  WLAN_INTERFACE_STATE isState = wlan_interface_state_not_ready;
};

struct WLAN_ASSOCIATION_ATTRIBUTES {
  DOT11_SSID dot11Ssid;
  DOT11_BSS_TYPE dot11BssType = dot11_BSS_type_infrastructure;
  std::uint8_t dot11Bssid[6] = {};
  std::uint32_t dot11PhyType = 0;  // DOT11_PHY_TYPE
  std::uint32_t wlanSignalQuality = 0;
};

struct WLAN_SECURITY_ATTRIBUTES {
  bool bSecurityEnabled = false;
  bool bOneXEnabled = false;
  std::uint32_t dot11AuthAlgorithm = 0;    // DOT11_AUTH_ALGORITHM
  std::uint32_t dot11CipherAlgorithm = 0;  // DOT11_CIPHER_ALGORITHM
};

struct WLAN_CONNECTION_ATTRIBUTES {
  WLAN_INTERFACE_STATE isState = wlan_interface_state_connected;
  WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
  WLAN_SECURITY_ATTRIBUTES wlanSecurityAttributes;
};

// One BSS in range; the information elements are held here in place of
// the offset and size into the list's memory.
struct WLAN_BSS_ENTRY {
  DOT11_SSID dot11Ssid;
  std::uint8_t dot11Bssid[6] = {};
  DOT11_BSS_TYPE dot11BssType = dot11_BSS_type_infrastructure;
  std::uint32_t dot11BssPhyType = 0;
  std::int32_t lRssi = 0;
  std::uint32_t uLinkQuality = 0;
  std::uint32_t ulChCenterFrequency = 0;  // kHz
  std::uint16_t usCapabilityInformation = 0;
  std::vector<std::uint8_t> ies;
};

}  // namespace vrl::nevo
