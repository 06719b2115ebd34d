// The geo check's answer test against arbitrary bytes: it never throws or
// crashes, and keeps a text exactly or clears it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netenv/geo_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vrl::nevo::geo_check* geo = new vrl::nevo::geo_check(nullptr, nullptr);
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  const bool valid = geo->parse_response(0, text);
  if (valid ? text != input : !text.empty()) std::abort();
  return 0;
}
