// Proxy settings of the HTTP client. So far only the proxy type exists: the
// client prints it in "Unsupported proxy type '{}'." as its integer value.
#pragma once

#include <cstdint>

#include "core/format.h"

namespace vrl::net {

struct ProxySettings {
  // The mode of a proxy setting.
  enum ProxyType : std::int32_t {
    no_proxy = 0,
    default_proxy = 1,
    http = 2,
    socks4 = 3,
    socks5 = 4,
    https = 5,
  };
};

}  // namespace vrl::net

template <typename Char>
struct fmt::formatter<vrl::net::ProxySettings::ProxyType, Char>
    : vrl::enum_as_int_formatter<vrl::net::ProxySettings::ProxyType, Char> {};
