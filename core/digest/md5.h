// MD5 (RFC 1321) over a plain context record, for the hardware identifiers.
//
// Not a security primitive: it only names machines. A context belongs to one
// thread at a time; md5_final leaves it re-initialised.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::root {

struct md5_context {
  std::uint32_t a = 0x67452301;
  std::uint32_t b = 0xEFCDAB89;
  std::uint32_t c = 0x98BADCFE;
  std::uint32_t d = 0x10325476;
  std::uint32_t count_low = 0;   // message length in bits, low word
  std::uint32_t count_high = 0;  // and high word
  std::uint8_t buffer[64] = {};
};

inline constexpr std::size_t md5_digest_size = 16;

void md5_init(md5_context& context);
void md5_update(md5_context& context, const void* bytes, std::size_t length);
// Writes the 16-byte digest and re-initialises the context.
void md5_final(std::uint8_t* output, md5_context& context);

namespace detail {
// The compression over n whole 64-byte blocks.
void md5_blocks(md5_context& context, const std::uint8_t* data, std::size_t n);
}  // namespace detail

}  // namespace vrl::root
