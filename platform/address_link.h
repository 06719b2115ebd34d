// Which link holds a local address: the link a request from that address
// must leave through. Read from the kernel at each call (getifaddrs), so
// that a renamed or moved address is seen as it stands. Any thread.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace vrl::platform {

// The name of the link that holds `address` (AF_INET: 4 bytes, AF_INET6: 16
// bytes); none when no link holds it or the links cannot be read.
std::optional<std::string> link_of_address(sa_family_t family, const void* address);

}  // namespace vrl::platform
