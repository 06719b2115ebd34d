#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/address_link.h"

namespace vrl::platform {

std::optional<std::string> link_of_address(sa_family_t family, const void* address) {
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> link;
  for (const ifaddrs* entry = list; entry != nullptr && !link; entry = entry->ifa_next) {
    const sockaddr* const a = entry->ifa_addr;
    if (a == nullptr || a->sa_family != family || entry->ifa_name == nullptr) continue;
    const bool same =
        family == AF_INET
            ? std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr, address, 4) == 0
            : std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, address, 16) == 0;
    if (same) link = entry->ifa_name;
  }
  ::freeifaddrs(list);
  return link;
}

}  // namespace vrl::platform
