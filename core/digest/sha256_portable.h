// The portable SHA-256 (FIPS 180-4) over a plain context record, for the
// random pool. Slow, as its record takes one byte at a time into the
// schedule; bulk data goes through vrl::root::sha256 instead.
//
// A context belongs to one thread at a time. sha256_portable_final leaves it
// re-initialised.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl::root {

struct sha256_portable_context {
  std::uint32_t count_low = 0;   // message length in bits, low word
  std::uint32_t count_high = 0;  // and high word
  std::uint32_t h[8] = {};
  std::uint32_t w[64] = {};  // w[0..15] collect the current block
};

inline constexpr std::size_t sha256_digest_size = 32;

void sha256_portable_init(sha256_portable_context& context);
void sha256_portable_update(sha256_portable_context& context, const void* bytes,
                            std::size_t length);
void sha256_portable_final(std::uint8_t* output, sha256_portable_context& context);
// Expands w[16..63] in place and compresses the block into h.
void sha256_transform(sha256_portable_context& context);

}  // namespace vrl::root
