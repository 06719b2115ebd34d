#include "netenv/id_text.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace vrl::nevo {

std::string mac_to_string(const ip::macaddr_lite& mac) {
  std::string text;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02X", mac.address[i]);
    if (i != 0) text += '-';
    text += digits;
  }
  return text;
}

std::string guid_to_string(const win::GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

bool guid_less(const win::GUID& a, const win::GUID& b) noexcept {
  if (std::tie(a.Data1, a.Data2, a.Data3) != std::tie(b.Data1, b.Data2, b.Data3))
    return std::tie(a.Data1, a.Data2, a.Data3) < std::tie(b.Data1, b.Data2, b.Data3);
  return std::lexicographical_compare(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4),
                                      std::end(b.Data4));
}

}  // namespace vrl::nevo
