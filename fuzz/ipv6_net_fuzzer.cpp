// The IPv6 address parser against arbitrary text: it reads nothing beyond
// the text, leaves its output alone when it fails, and an address it accepts
// reads back from its own text form to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "netenv/ip_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ip::addr value;
  std::memset(value.address, 0xAA, sizeof(value.address));
  const int prefix = ip::parse_ipv6_net(text, value.address);
  if (prefix == -1) {
    for (const std::uint8_t b : value.address)
      if (b != 0xAA) std::abort();
    return 0;
  }
  if (prefix < 0 || prefix > 128) std::abort();
  value.family = ip::addr::kIPv6;
  std::uint8_t again[16];
  if (ip::parse_ipv6_net(value.to_string(), again) != 128) std::abort();
  if (std::memcmp(again, value.address, 16) != 0) std::abort();
  return 0;
}
