// A neighbour's link-layer address, as the IP Helper's ResolveIpNetEntry2
// gives it: read from the kernel's neighbour table, and when the table does
// not know it, asked for on the link and awaited for a bounded time.
//
// Asking (RTM_NEWNEIGH with NTF_USE) needs CAP_NET_ADMIN; without it an
// unknown neighbour is simply not found. resolve_neighbour blocks the
// calling thread for at most the wait given (or until `cancel_fd` becomes
// readable), so callers run it on threads of their own; request_neighbour
// only asks. Any thread; nothing throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/netlink_route.h"
#include "platform/win32.h"

namespace vrl::platform::netlink {

// How long an unknown neighbour is awaited once asked for: ARP gives up
// after three probes a second apart.
inline constexpr std::chrono::milliseconds kNeighbourWait{3000};

// 0 with the address in `link_address`; ERROR_BAD_NET_NAME (67) when the
// neighbour does not answer in time, cannot be asked for, or the wait was
// cancelled; ERROR_NOT_FOUND (1168) for a link that does not exist;
// ERROR_INVALID_PARAMETER (87) for an address of no family or index 0;
// another Win32 code when the kernel cannot be asked at all.
win::DWORD resolve_neighbour(std::uint32_t index, const inet_address& address,
                             std::vector<std::uint8_t>& link_address,
                             std::chrono::milliseconds wait = kNeighbourWait, int cancel_fd = -1);

// The same without waiting: 0 with the address when the neighbour table
// knows it; otherwise the neighbour is asked for and the answer is
// ERROR_IO_PENDING (997): what the link answers, or that it does not, comes
// as a neighbour event (the FAILED state after the kernel's probes). Other
// results as resolve_neighbour's.
win::DWORD request_neighbour(std::uint32_t index, const inet_address& address,
                             std::vector<std::uint8_t>& link_address);

// Whether a neighbour row holds a usable answer.
bool is_resolved(const neighbour_row& row) noexcept;

}  // namespace vrl::platform::netlink
