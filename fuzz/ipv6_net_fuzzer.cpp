// The IPv6 address parser against arbitrary text (see ip_net_fuzz.h).
#include "fuzz/ip_net_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return check_ip_net_parser<ip::addr::kIPv6, 16, 128>(&ip::parse_ipv6_net, data, size);
}
