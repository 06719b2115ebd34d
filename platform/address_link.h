// Which link holds a local address: the link a request from that address
// must leave through, and the holding of a socket to it. Links are named by
// their interface index, read from the kernel's address table at each call
// (an rtnetlink listing), so that neither the label an IPv4 address may
// carry ("eth0:0", which is no link's name) nor a rename of the link
// matters. Any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/unique_fd.h"

namespace vrl::platform {

// The interface index of the link that holds `address` (AF_INET: 4 bytes,
// AF_INET6: 16 bytes); 0 when no link holds it or the table cannot be read.
std::uint32_t link_of_address(sa_family_t family, const void* address);

// Holds socket `fd` to link `index`: what it sends leaves only through that
// link, whatever the best route says. 0, or -1 with errno (ENODEV when no
// link has that index).
int hold_to_link(int fd, std::uint32_t index) noexcept;

// Whether the links that sockets were held to still exist, by their index:
// a link deleted and made again (an adapter unplugged and plugged in) has
// a new index, and the old one names nothing. One socket is kept for the
// questions, so hundreds of links can be asked about every tenth of a
// second. One thread at a time.
class link_presence {
 public:
  // False only when the kernel says that no link has `index`; true also
  // when it cannot be asked, so nothing ends for want of an answer.
  bool exists(std::uint32_t index) noexcept;

 private:
  unique_fd socket_;  // opened at the first question
};

}  // namespace vrl::platform
