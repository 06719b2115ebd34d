// The rows of the IP Helper interface that the monitors work with, declared
// here in the shape the monitors expect (field names as the operating
// system's) and filled on Linux from rtnetlink by the loader's backend.
//
// Addresses are ip::addr values (family 2 or 23, never Linux's 10); an
// interface is named by its LUID (platform/netlink_identity.h) and index.
// Plain copyable values; no behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netenv/ip_addr.h"
#include "platform/win32.h"

namespace vrl::nevo {

using NET_LUID = std::uint64_t;

// Address families of the interface.
inline constexpr std::uint16_t kAfUnspec = 0;
inline constexpr std::uint16_t kAfInet = ip::addr::kIPv4;
inline constexpr std::uint16_t kAfInet6 = ip::addr::kIPv6;

enum MIB_NOTIFICATION_TYPE : std::uint32_t {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,
};

inline constexpr std::uint32_t IfOperStatusUp = 1;
inline constexpr std::uint32_t IfOperStatusDown = 2;

// One interface of one family. Of the operating system's fields, those
// Linux has: the family's MTU and forwarding setting, and whether the link
// is operationally up.
struct MIB_IPINTERFACE_ROW {
  std::uint16_t Family = kAfUnspec;
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  std::uint32_t NlMtu = 0;
  bool ForwardingEnabled = false;
  bool Connected = false;
};

struct MIB_UNICASTIPADDRESS_ROW {
  ip::addr Address;
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  std::uint8_t OnLinkPrefixLength = 0;
};

struct IP_ADDRESS_PREFIX {
  ip::addr Prefix;  // the destination; its family is the route's
  std::uint8_t PrefixLength = 0;
};

struct MIB_IPFORWARD_ROW2 {
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  IP_ADDRESS_PREFIX DestinationPrefix;
  ip::addr NextHop;  // the unspecified address of the family for an on-link route
  std::uint32_t Metric = 0;
  std::uint32_t Protocol = 0;
};

enum NL_NEIGHBOR_STATE : std::uint32_t {
  NlnsUnreachable = 0,  // the neighbour did not answer (Linux: FAILED)
  NlnsIncomplete = 1,   // being asked for
  NlnsProbe = 2,
  NlnsDelay = 3,
  NlnsStale = 4,
  NlnsReachable = 5,
  NlnsPermanent = 6,
};

struct MIB_IPNET_ROW2 {
  ip::addr Address;
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  std::uint8_t PhysicalAddress[32] = {};
  std::uint32_t PhysicalAddressLength = 0;
  NL_NEIGHBOR_STATE State = NlnsIncomplete;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  ip::addr Address;
  std::uint8_t OnLinkPrefixLength = 0;
};

// One entry of the adapter list (GetAdaptersAddresses with gateways), with
// what Linux gives in place of the registry's driver and device keys.
struct IP_ADAPTER_ADDRESSES {
  std::string AdapterName;  // the adapter GUID, braced upper case
  NET_LUID Luid = 0;
  std::uint32_t IfIndex = 0;
  std::uint32_t Ipv6IfIndex = 0;  // 0 when IPv6 is off on the link
  std::uint32_t IfType = 1;
  std::uint32_t OperStatus = IfOperStatusDown;
  std::wstring FriendlyName;
  std::wstring Description;
  std::wstring DnsSuffix;
  std::vector<std::uint8_t> PhysicalAddress;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> FirstUnicastAddress;
  std::vector<ip::addr> FirstGatewayAddress;
  std::vector<ip::addr> FirstDnsServerAddress;
  std::uint64_t TransmitLinkSpeed = 0;  // bits per second
  std::uint64_t ReceiveLinkSpeed = 0;
  std::uint32_t Ipv4Metric = 0;
  std::uint32_t Ipv6Metric = 0;
  // In place of the network-class registry keys: a device under
  // /sys/devices/virtual, and the driver's model and version.
  bool IsVirtual = false;
  std::string DriverDescription;
  std::string DriverVersion;
};

}  // namespace vrl::nevo
