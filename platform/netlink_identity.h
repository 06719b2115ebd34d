// How Linux links are named in the terms the network libraries keep: the
// interface type numbers and the 64-bit LUID of the Windows layout, so that
// records, maps and stored keys built on them work unchanged.
//
// Pure functions of their inputs (sysfs is read below an injectable root);
// any thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace vrl::platform::netlink {

// Interface types (IANA ifType numbers) the libraries tell apart.
inline constexpr std::uint16_t kIfTypeOther = 1;
inline constexpr std::uint16_t kIfTypeEthernet = 6;
inline constexpr std::uint16_t kIfTypePpp = 23;
inline constexpr std::uint16_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint16_t kIfTypeIeee80211 = 71;
inline constexpr std::uint16_t kIfTypeTunnel = 131;
inline constexpr std::uint16_t kIfTypeWwan = 243;

// What sysfs says of a link beyond its hardware type.
struct link_kind {
  bool wireless = false;  // class/net/<name>/phy80211 exists
  bool wwan = false;      // its uevent says DEVTYPE=wwan
};

// Reads the link's kind from class/net/<name> of the host's /sys
// (host_paths.h). A name that could leave that folder ("..", "/") reads
// nothing.
link_kind read_link_kind(const std::string& name);

// The read_link_kind calls this process has made: for tests that hold a
// piece of work to reading each link's kind once.
std::uint64_t link_kind_reads_ForTesting() noexcept;

// The interface type of a link of hardware type `arphrd` (ARPHRD_*): loopback
// 24; a WWAN device 243 whatever its framing; Ethernet framing 71 on a
// wireless device, else 6; PPP 23; IP tunnels 131; anything else 1.
std::uint16_t if_type(std::uint16_t arphrd, const link_kind& kind) noexcept;

// (type << 48) | ((index & 0xFFFFFF) << 24) | (index >> 24): the Windows
// layout (24 reserved bits, a 24-bit index, the type), holding all 32 bits
// of a Linux index so that two indexes never share a LUID.
constexpr std::uint64_t interface_luid(std::uint16_t type, std::uint32_t index) noexcept {
  return (std::uint64_t{type} << 48) | (std::uint64_t{index & 0xFFFFFFu} << 24) | (index >> 24);
}

// The index and type back from a LUID made by interface_luid.
constexpr std::uint32_t luid_index(std::uint64_t luid) noexcept {
  return static_cast<std::uint32_t>(((luid >> 24) & 0xFFFFFFu) | ((luid & 0xFFu) << 24));
}
constexpr std::uint16_t luid_type(std::uint64_t luid) noexcept {
  return static_cast<std::uint16_t>(luid >> 48);
}

}  // namespace vrl::platform::netlink
