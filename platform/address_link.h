// Which link holds a local address: the link a request from that address
// must leave through, and the holding of a socket to it. Links are named by
// their interface index, read from the kernel's address table at each call
// (an rtnetlink listing), so that neither the label an IPv4 address may
// carry ("eth0:0", which is no link's name) nor a rename of the link
// matters. Any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace vrl::platform {

// The interface index of the link that holds `address` (AF_INET: 4 bytes,
// AF_INET6: 16 bytes); 0 when no link holds it or the table cannot be read.
std::uint32_t link_of_address(sa_family_t family, const void* address);

// Holds socket `fd` to link `index`: what it sends leaves only through that
// link, whatever the best route says. 0, or -1 with errno (ENODEV when no
// link has that index).
int hold_to_link(int fd, std::uint32_t index) noexcept;

}  // namespace vrl::platform
