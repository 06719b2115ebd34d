// The mountinfo parser against arbitrary text: every entry's fields come from
// one line of the input, unescaping never makes a field longer, and nothing
// may read past the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/block_volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that the sanitizer sees any byte read past it.
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const vrl::platform::mount_entry& m : vrl::platform::parse_mountinfo(text)) {
    if (m.mount_point.size() > size || m.type.size() > size || m.source.size() > size) std::abort();
    if (m.mount_point.empty()) std::abort();
  }
  return 0;
}
