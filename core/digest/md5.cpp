/*
 * MD5 over an md5_context record. md5_update keeps a partial block in the context's buffer and
 * hands whole 64-byte blocks to md5_blocks, which runs the compression on each; the message length
 * in bits is kept across two 32-bit words. md5_final appends the padding and the little-endian
 * length through md5_update itself, writes the four state words little-endian, and reinitialises
 * the context, so the same context can start a new message at once.
 */
#include "core/digest/md5.h"

#include <cstring>

namespace vrl::root {
namespace {

// Every shift md5_block passes lies between 4 and 23, so neither shift here reaches 32.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads byte 0 as the least significant, whatever the host byte order.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Expands to two statements with no braces, so it is only used as a whole statement of its own.
#define VRL_MD5_STEP(f, a, b, c, d, x, s, ac) \
  (a) += f((b), (c), (d)) + (x) + (ac);       \
  (a) = rotl((a), (s)) + (b)

// Takes y's bit where x is set and z's bit where it is clear.
inline std::uint32_t md5_f(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (~x & z);
}
// Takes x's bit where z is set and y's bit where it is clear.
inline std::uint32_t md5_g(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & z) | (y & ~z);
}
inline std::uint32_t md5_h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t md5_i(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

// Sixteen words are loaded little-endian. Copies of the state are worked through four rounds of
// sixteen steps, each round with its own function, and then added back into the state, so the
// previous state feeds into the result.
void md5_block(md5_context& ctx, const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  std::uint32_t a = ctx.a, b = ctx.b, c = ctx.c, d = ctx.d;

  VRL_MD5_STEP(md5_f, a, b, c, d, x[0], 7, 0xd76aa478);
  VRL_MD5_STEP(md5_f, d, a, b, c, x[1], 12, 0xe8c7b756);
  VRL_MD5_STEP(md5_f, c, d, a, b, x[2], 17, 0x242070db);
  VRL_MD5_STEP(md5_f, b, c, d, a, x[3], 22, 0xc1bdceee);
  VRL_MD5_STEP(md5_f, a, b, c, d, x[4], 7, 0xf57c0faf);
  VRL_MD5_STEP(md5_f, d, a, b, c, x[5], 12, 0x4787c62a);
  VRL_MD5_STEP(md5_f, c, d, a, b, x[6], 17, 0xa8304613);
  VRL_MD5_STEP(md5_f, b, c, d, a, x[7], 22, 0xfd469501);
  VRL_MD5_STEP(md5_f, a, b, c, d, x[8], 7, 0x698098d8);
  VRL_MD5_STEP(md5_f, d, a, b, c, x[9], 12, 0x8b44f7af);
  VRL_MD5_STEP(md5_f, c, d, a, b, x[10], 17, 0xffff5bb1);
  VRL_MD5_STEP(md5_f, b, c, d, a, x[11], 22, 0x895cd7be);
  VRL_MD5_STEP(md5_f, a, b, c, d, x[12], 7, 0x6b901122);
  VRL_MD5_STEP(md5_f, d, a, b, c, x[13], 12, 0xfd987193);
  VRL_MD5_STEP(md5_f, c, d, a, b, x[14], 17, 0xa679438e);
  VRL_MD5_STEP(md5_f, b, c, d, a, x[15], 22, 0x49b40821);

  VRL_MD5_STEP(md5_g, a, b, c, d, x[1], 5, 0xf61e2562);
  VRL_MD5_STEP(md5_g, d, a, b, c, x[6], 9, 0xc040b340);
  VRL_MD5_STEP(md5_g, c, d, a, b, x[11], 14, 0x265e5a51);
  VRL_MD5_STEP(md5_g, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  VRL_MD5_STEP(md5_g, a, b, c, d, x[5], 5, 0xd62f105d);
  VRL_MD5_STEP(md5_g, d, a, b, c, x[10], 9, 0x02441453);
  VRL_MD5_STEP(md5_g, c, d, a, b, x[15], 14, 0xd8a1e681);
  VRL_MD5_STEP(md5_g, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  VRL_MD5_STEP(md5_g, a, b, c, d, x[9], 5, 0x21e1cde6);
  VRL_MD5_STEP(md5_g, d, a, b, c, x[14], 9, 0xc33707d6);
  VRL_MD5_STEP(md5_g, c, d, a, b, x[3], 14, 0xf4d50d87);
  VRL_MD5_STEP(md5_g, b, c, d, a, x[8], 20, 0x455a14ed);
  VRL_MD5_STEP(md5_g, a, b, c, d, x[13], 5, 0xa9e3e905);
  VRL_MD5_STEP(md5_g, d, a, b, c, x[2], 9, 0xfcefa3f8);
  VRL_MD5_STEP(md5_g, c, d, a, b, x[7], 14, 0x676f02d9);
  VRL_MD5_STEP(md5_g, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  VRL_MD5_STEP(md5_h, a, b, c, d, x[5], 4, 0xfffa3942);
  VRL_MD5_STEP(md5_h, d, a, b, c, x[8], 11, 0x8771f681);
  VRL_MD5_STEP(md5_h, c, d, a, b, x[11], 16, 0x6d9d6122);
  VRL_MD5_STEP(md5_h, b, c, d, a, x[14], 23, 0xfde5380c);
  VRL_MD5_STEP(md5_h, a, b, c, d, x[1], 4, 0xa4beea44);
  VRL_MD5_STEP(md5_h, d, a, b, c, x[4], 11, 0x4bdecfa9);
  VRL_MD5_STEP(md5_h, c, d, a, b, x[7], 16, 0xf6bb4b60);
  VRL_MD5_STEP(md5_h, b, c, d, a, x[10], 23, 0xbebfbc70);
  VRL_MD5_STEP(md5_h, a, b, c, d, x[13], 4, 0x289b7ec6);
  VRL_MD5_STEP(md5_h, d, a, b, c, x[0], 11, 0xeaa127fa);
  VRL_MD5_STEP(md5_h, c, d, a, b, x[3], 16, 0xd4ef3085);
  VRL_MD5_STEP(md5_h, b, c, d, a, x[6], 23, 0x04881d05);
  VRL_MD5_STEP(md5_h, a, b, c, d, x[9], 4, 0xd9d4d039);
  VRL_MD5_STEP(md5_h, d, a, b, c, x[12], 11, 0xe6db99e5);
  VRL_MD5_STEP(md5_h, c, d, a, b, x[15], 16, 0x1fa27cf8);
  VRL_MD5_STEP(md5_h, b, c, d, a, x[2], 23, 0xc4ac5665);

  VRL_MD5_STEP(md5_i, a, b, c, d, x[0], 6, 0xf4292244);
  VRL_MD5_STEP(md5_i, d, a, b, c, x[7], 10, 0x432aff97);
  VRL_MD5_STEP(md5_i, c, d, a, b, x[14], 15, 0xab9423a7);
  VRL_MD5_STEP(md5_i, b, c, d, a, x[5], 21, 0xfc93a039);
  VRL_MD5_STEP(md5_i, a, b, c, d, x[12], 6, 0x655b59c3);
  VRL_MD5_STEP(md5_i, d, a, b, c, x[3], 10, 0x8f0ccc92);
  VRL_MD5_STEP(md5_i, c, d, a, b, x[10], 15, 0xffeff47d);
  VRL_MD5_STEP(md5_i, b, c, d, a, x[1], 21, 0x85845dd1);
  VRL_MD5_STEP(md5_i, a, b, c, d, x[8], 6, 0x6fa87e4f);
  VRL_MD5_STEP(md5_i, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  VRL_MD5_STEP(md5_i, c, d, a, b, x[6], 15, 0xa3014314);
  VRL_MD5_STEP(md5_i, b, c, d, a, x[13], 21, 0x4e0811a1);
  VRL_MD5_STEP(md5_i, a, b, c, d, x[4], 6, 0xf7537e82);
  VRL_MD5_STEP(md5_i, d, a, b, c, x[11], 10, 0xbd3af235);
  VRL_MD5_STEP(md5_i, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  VRL_MD5_STEP(md5_i, b, c, d, a, x[9], 21, 0xeb86d391);

  ctx.a += a;
  ctx.b += b;
  ctx.c += c;
  ctx.d += d;
}

#undef VRL_MD5_STEP

}  // namespace

// Assigning a fresh md5_context restores the default members: the starting words, a zero count and
// a zeroed buffer.
void md5_init(md5_context& context) { context = md5_context{}; }

void md5_update(md5_context& context, const void* bytes, std::size_t length) {
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  // The number of bytes already buffered: the bit count divided by 8, mod 64, taken before the
  // count grows.
  const std::size_t index = (context.count_low >> 3) & 0x3F;
  // The bit count is 64 bits over two words: the low word's carry and the
  // bits of 8 * length that do not fit it go to the high word.
  const std::uint64_t bits = static_cast<std::uint64_t>(length) << 3;
  const std::uint32_t old_low = context.count_low;
  context.count_low += static_cast<std::uint32_t>(bits);
  if (context.count_low < old_low) ++context.count_high;
  // length >> 29 is the part of 8 * length above 32 bits. Example: a length of 2^29 bytes is 2^32
  // bits, so the low word gains 0 and the high word gains 1.
  context.count_high += static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) >> 29);

  const std::size_t space = 64 - index;
  // Too few bytes to complete the buffered block, so they are only copied.
  if (length < space) {
    if (length != 0) std::memcpy(context.buffer + index, input, length);
    return;
  }
  std::size_t done = 0;
  // The partial block is completed and hashed first, then whole blocks are hashed straight from
  // the input, then the tail is buffered.
  if (index != 0) {
    std::memcpy(context.buffer + index, input, space);
    detail::md5_blocks(context, context.buffer, 1);
    done = space;
  }
  const std::size_t blocks = (length - done) / 64;
  if (blocks != 0) {
    detail::md5_blocks(context, input + done, blocks);
    done += blocks * 64;
  }
  if (length > done) std::memcpy(context.buffer, input + done, length - done);
}

void md5_final(std::uint8_t* output, md5_context& context) {
  // The length is encoded before padding, since the padding's own md5_update calls raise the
  // count.
  std::uint8_t bits[8];
  store_le32(bits, context.count_low);
  store_le32(bits + 4, context.count_high);
  const std::size_t index = (context.count_low >> 3) & 0x3F;
  // Padding brings the buffered count to 56, leaving 8 bytes for the length. Example: index 60
  // pads 60 bytes, and 60 + 60 = 120, which is 56 mod 64. Index 56 pads a full 64 bytes.
  const std::size_t pad = index < 56 ? 56 - index : 120 - index;
  // The first byte is 0x80 and the rest are zero.
  static constexpr std::uint8_t padding[64] = {0x80};
  md5_update(context, padding, pad);
  md5_update(context, bits, 8);
  store_le32(output, context.a);
  store_le32(output + 4, context.b);
  store_le32(output + 8, context.c);
  store_le32(output + 12, context.d);
  // Reinitialising clears the state for the next message.
  md5_init(context);
}

namespace detail {

void md5_blocks(md5_context& context, const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) md5_block(context, data + 64 * i);
}

}  // namespace detail
}  // namespace vrl::root
