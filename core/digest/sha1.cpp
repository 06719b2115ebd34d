/*
 * SHA-1 over a block that holds one message byte per entry. sha1_update copies bytes into
 * context.block, adds 8 bits per byte to the count split over length_low and length_high, and
 * compresses whenever the block fills. sha1_final appends the 0x80 marker, zero padding and the
 * big-endian bit count, compresses once or twice, and reads h out big-endian. sha1_transform packs
 * the entries into words, runs the 80 rounds, and sets index back to 0, which lets update keep
 * filling.
 */
#include "core/digest/sha1.h"

namespace vrl::root {
namespace {

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Writes zeros up to, but not including, entry `end`; nothing happens when index is already there.
void zero_fill(sha1_context& context, std::int32_t end) {
  while (context.index < end) context.block[context.index++] = 0;
}

}  // namespace

void sha1_update(sha1_context& context, const void* bytes, std::size_t length) {
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    context.block[context.index++] = input[i];
    context.length_low += 8;
    // This is the carry: length_low wrapped from 0xFFFFFFF8 to 0, so the high word takes the
    // overflow.
    if (context.length_low == 0) ++context.length_high;
    if (context.index == 64) detail::sha1_transform(context);
  }
}

void sha1_final(sha1_context& context, std::uint8_t* output) {
  // Fewer than 8 entries left after the marker cannot hold the count. At index 56 the marker goes
  // to 56 and entries 57..63 are zeroed and compressed. A second block then carries only zeros and
  // the length.
  const bool needs_second_block = context.index >= 56;
  context.block[context.index++] = 0x80;
  if (needs_second_block) {
    zero_fill(context, 64);
    detail::sha1_transform(context);
  }
  zero_fill(context, 56);
  for (int i = 0; i < 4; ++i) {
    context.block[56 + i] = (context.length_high >> (24 - 8 * i)) & 0xFF;
    context.block[60 + i] = (context.length_low >> (24 - 8 * i)) & 0xFF;
  }
  context.index = 64;
  detail::sha1_transform(context);
  for (int i = 0; i < 20; ++i) {
    // Each h word is written most significant byte first: i = 5 takes h[1] >> 16.
    output[i] = static_cast<std::uint8_t>(context.h[i / 4] >> (24 - 8 * (i % 4)));
  }
}

namespace detail {

void sha1_transform(sha1_context& context) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = context.block[4 * t] << 24 | context.block[4 * t + 1] << 16 |
           context.block[4 * t + 2] << 8 | context.block[4 * t + 3];
  }
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  std::uint32_t a = context.h[0], b = context.h[1], c = context.h[2], d = context.h[3],
                e = context.h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  context.h[0] += a;
  context.h[1] += b;
  context.h[2] += c;
  context.h[3] += d;
  context.h[4] += e;
  context.index = 0;
}

}  // namespace detail
}  // namespace vrl::root
