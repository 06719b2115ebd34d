/*
 * Formats physical addresses and GUIDs as upper-case hexadecimal text, orders GUIDs, and parses
 * braced GUID text back, using snprintf and explicit character checks.
 */
#include "netenv/id_text.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace vrl::nevo {

std::string mac_to_string(const ip::macaddr_lite& mac) {
  std::string text;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Two hex digits plus the terminator.
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02X", mac.address[i]);
    // A hyphen goes before every byte except the first.
    if (i != 0) text += '-';
    text += digits;
  }
  return text;
}

std::string guid_to_string(const win::GUID& guid) {
  // 38 characters plus the terminator.
  char text[39];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

bool guid_less(const win::GUID& a, const win::GUID& b) noexcept {
  // The first three fields are compared as one tuple; Data4 is only consulted when they are all
  // equal.
  if (std::tie(a.Data1, a.Data2, a.Data3) != std::tie(b.Data1, b.Data2, b.Data3))
    return std::tie(a.Data1, a.Data2, a.Data3) < std::tie(b.Data1, b.Data2, b.Data3);
  return std::lexicographical_compare(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4),
                                      std::end(b.Data4));
}

win::GUID parse_profile_guid(const std::wstring& text) {
  // Checked character by character: a scanf reading would take a "0x"
  // prefix, a sign or a short last field as a GUID of another network.
  win::GUID guid{};
  // Any failed check returns the all-zero GUID.
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return guid;
  std::uint8_t bytes[16] = {};
  std::size_t nibble = 0;
  // Positions 1 to 36 lie between the braces, and the hyphens sit at 9, 14, 19 and 24, giving the
  // 8-4-4-4-12 layout and exactly 32 hex digits.
  for (std::size_t i = 1; i < 37; ++i) {
    const wchar_t c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != L'-') return guid;
      continue;
    }
    int v;
    if (c >= L'0' && c <= L'9')
      v = c - L'0';
    else if (c >= L'a' && c <= L'f')
      v = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      v = c - L'A' + 10;
    else
      return guid;
    // Each digit shifts into the current byte, two per byte; for example, "9C" gives 0x09 and then
    // 0x9C.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | v);
    ++nibble;
  }
  // Data1 to Data3 read their bytes in text order, most significant first; Data4 takes the last
  // eight bytes as written.
  guid.Data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
               std::uint32_t{bytes[2]} << 8 | bytes[3];
  guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace vrl::nevo
