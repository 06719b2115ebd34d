// The /proc/<pid>/stat and /proc/<pid>/status parsers against arbitrary
// text. The first byte picks the parser. A parsed stat's name lies inside the
// input between "(" and the last ")"; nothing may read past the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proc_processes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // An exact-size copy, so that the sanitizer sees any byte read past it.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    vrl::platform::proc_status status;
    vrl::platform::parse_proc_status(text, status);
    if (status.resident_bytes && *status.resident_bytes % 1024 != 0) std::abort();
    return 0;
  }
  vrl::platform::proc_stat stat;
  if (vrl::platform::parse_proc_stat(text, stat)) {
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || stat.name.size() > close) std::abort();
    if (text.find(stat.name) == std::string::npos) std::abort();
  }
  return 0;
}
