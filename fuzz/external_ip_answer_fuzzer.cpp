// The external address answer's parser against arbitrary bytes: an address
// of family 2 or 23, or error 13, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collection/collectors/external_ip.h"
#include "core/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ip::addr address = vrl::support_fwk::ParseExternalIpAnswer(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (address.family != ip::addr::kIPv4 && address.family != ip::addr::kIPv6) std::abort();
  } catch (const vrl::exceptions::error& e) {
    if (e.code() != 13) std::abort();
  }
  return 0;
}
