// The IPv4 address parser against arbitrary text (see ip_net_fuzz.h).
#include "fuzz/ip_net_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return check_ip_net_parser<ip::addr::kIPv4, 4, 32>(&ip::parse_ipv4_net, data, size);
}
