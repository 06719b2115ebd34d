// The portable SHA-1 (FIPS 180-4) over a plain context record, for listing
// the product's interface files and for hashing received HTTP bodies.
//
// Start a context by value-initialising it (`sha1_context ctx;` or
// `ctx = {}`): the members carry the standard initial values. sha1_final does
// not reset the context. A context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::root {

struct sha1_context {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::uint32_t length_low = 0;  // message length in bits
  std::uint32_t length_high = 0;
  std::uint32_t block[64] = {};  // one message byte per entry
  std::int32_t index = 0;        // next entry of block, 0..64
};

inline constexpr std::size_t sha1_digest_size = 20;

void sha1_update(sha1_context& context, const void* bytes, std::size_t length);
// Pads the message and writes the 20-byte digest.
void sha1_final(sha1_context& context, std::uint8_t* output);

namespace detail {
// Compresses the collected block into h and sets the index to 0.
void sha1_transform(sha1_context& context);
}  // namespace detail

}  // namespace vrl::root
