#include <linux/netlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/address_link.h"
#include "platform/netlink_route.h"
#include "platform/netlink_socket.h"
#include "platform/netlink_watch.h"

namespace vrl::platform {

std::uint32_t link_of_address(sa_family_t family, const void* address) {
  if (family != AF_INET && family != AF_INET6) return 0;
  netlink::socket route;
  if (route.open(NETLINK_ROUTE) != 0) return 0;
  netlink::message_builder request = netlink::dump_request(netlink::watch_kind::addresses, family);
  netlink::dump_result rows;
  // A listing the kernel kept changing still holds every address that
  // stayed; one that failed holds none.
  const int read = route.dump(request, rows);
  if (read != 0 && read != netlink::socket::kDumpStillChanging) return 0;
  const std::size_t size = family == AF_INET ? 4 : 16;
  std::uint32_t link = 0;
  rows.for_each([&](const netlink::message& m) {
    if (link != 0) return;
    const std::optional<netlink::address_row> row = netlink::decode_address(m);
    if (row && row->address.family == family &&
        std::memcmp(row->address.octets, address, size) == 0)
      link = row->index;
  });
  return link;
}

int hold_to_link(int fd, std::uint32_t index) noexcept {
  // By index the kernel takes any number: a link that is not there must not
  // leave the socket to a route of its own.
  char name[IF_NAMESIZE];
  if (index == 0 || ::if_indextoname(index, name) == nullptr) {
    errno = ENODEV;
    return -1;
  }
  const int link = static_cast<int>(index);
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &link, sizeof link);
}

bool link_presence::exists(std::uint32_t index) noexcept {
  if (!socket_) socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) return true;
  ifreq request{};
  request.ifr_ifindex = static_cast<int>(index);
  return ::ioctl(socket_.get(), SIOCGIFNAME, &request) == 0 || errno != ENODEV;
}

}  // namespace vrl::platform
