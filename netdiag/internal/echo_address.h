// Between the libraries' address values and the echo layer's.
#pragma once

#include <cstring>

#include "netenv/ip_addr.h"
#include "platform/icmp_echo.h"

namespace vrl::net_diag::internal {

// Family 2 as AF_INET, 23 as AF_INET6; anything else AF_UNSPEC.
inline platform::icmp_address to_echo_address(const ip::addr& a) {
  platform::icmp_address out;
  if (a.family == ip::addr::kIPv4) {
    out.family = AF_INET;
    std::memcpy(out.bytes.data(), a.address, 4);
  } else if (a.family == ip::addr::kIPv6) {
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), a.address, 16);
  }
  return out;
}

inline ip::addr from_echo_address(const platform::icmp_address& a) {
  ip::addr out;
  if (a.family == AF_INET) {
    out.family = ip::addr::kIPv4;
    std::memcpy(out.address, a.bytes.data(), 4);
  } else if (a.family == AF_INET6) {
    out.family = ip::addr::kIPv6;
    std::memcpy(out.address, a.bytes.data(), 16);
  }
  return out;
}

}  // namespace vrl::net_diag::internal
