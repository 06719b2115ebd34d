// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks): the
// one encoder of the program, for the scrambled private log records and the
// byte values of xmltree.xml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrl {

std::string base64_encode(const void* bytes, std::size_t count);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

// Whitespace (TAB, LF, CR, space) is skipped and "=" ends the data; a
// character outside the alphabet, or anything but padding and whitespace
// after the first "=", gives nothing. A final group of two or three
// characters yields its whole bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::wstring_view text);

}  // namespace vrl
