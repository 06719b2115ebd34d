// The general-purpose-register routine: every round written out, the round
// constants as immediates. The fallback on processors without SSSE3 and for
// contexts made before the engine is configured.
#include "core/internal/sha256_blocks.h"

namespace vrl::root::detail {
namespace {

// n must be between 1 and 31, since n of 0 would shift by 32. Every call passes a constant from 2
// to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t big_sigma0(std::uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Per bit, a 1 in e gives g^(f^g), which is f, and a 0 in e gives g. This is (e&f)|(~e&g) with
// fewer operations.
inline std::uint32_t choose(std::uint32_t e, std::uint32_t f, std::uint32_t g) {
  return g ^ (e & (f ^ g));
}
// A bit is set when at least two of a, b and c have it: a&b covers a with b, and c&(a|b) covers c
// with either one.
inline std::uint32_t majority(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (a & b) | (c & (a | b));
}
// Big-endian, read byte by byte, so no alignment is needed. The bytes 01 02 03 04 give 0x01020304.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// W(i) is the schedule word of round i, kept in a ring of 16.
#define VRL_W(i)            \
  ((i) < 16 ? w[(i)&15]     \
            : (w[(i)&15] += \
               small_sigma1(w[((i)-2) & 15]) + w[((i)-7) & 15] + small_sigma0(w[((i)-15) & 15])))
// Writes only d and h. Instead of moving eight variables each round, the caller rotates their
// roles, so the new h is the next round's a and the updated d is its e.
#define VRL_ROUND(a, b, c, d, e, f, g, h, i, k)                                    \
  do {                                                                             \
    const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + (k) + VRL_W(i); \
    d += t1;                                                                       \
    h = t1 + big_sigma0(a) + majority(a, b, c);                                    \
  } while (0)
// After eight rounds the roles have turned fully around, so the next VRL_ROUND8 starts again with
// a through h in their own places.
#define VRL_ROUND8(i, k0, k1, k2, k3, k4, k5, k6, k7) \
  VRL_ROUND(a, b, c, d, e, f, g, h, (i) + 0, k0);     \
  VRL_ROUND(h, a, b, c, d, e, f, g, (i) + 1, k1);     \
  VRL_ROUND(g, h, a, b, c, d, e, f, (i) + 2, k2);     \
  VRL_ROUND(f, g, h, a, b, c, d, e, (i) + 3, k3);     \
  VRL_ROUND(e, f, g, h, a, b, c, d, (i) + 4, k4);     \
  VRL_ROUND(d, e, f, g, h, a, b, c, (i) + 5, k5);     \
  VRL_ROUND(c, d, e, f, g, h, a, b, (i) + 6, k6);     \
  VRL_ROUND(b, c, d, e, f, g, h, a, (i) + 7, k7)

// Processes n blocks of 64 bytes in order. An n of 0 leaves state unchanged.
void sha256_blocks_x86(std::uint32_t state[8], const std::uint8_t* data, std::size_t n) {
  for (; n != 0; --n, data += 64) {
    // A ring holding the last 16 schedule words. For i of 16 or more, VRL_W overwrites slot i&15,
    // the word 16 rounds old. For i = 16 it reads slots 14, 9 and 1 and adds them into slot 0.
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The 64 standard SHA-256 round constants, eight to each group of rounds.
    VRL_ROUND8(0, 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
               0x923f82a4, 0xab1c5ed5);
    VRL_ROUND8(8, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
               0x9bdc06a7, 0xc19bf174);
    VRL_ROUND8(16, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa,
               0x5cb0a9dc, 0x76f988da);
    VRL_ROUND8(24, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
               0x06ca6351, 0x14292967);
    VRL_ROUND8(32, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb,
               0x81c2c92e, 0x92722c85);
    VRL_ROUND8(40, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624,
               0xf40e3585, 0x106aa070);
    VRL_ROUND8(48, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
               0x5b9cca4f, 0x682e6ff3);
    VRL_ROUND8(56, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb,
               0xbef9a3f7, 0xc67178f2);
    // Adds the block's result into the chaining state. Unsigned overflow wraps modulo 2^32, as
    // SHA-256 requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef VRL_ROUND8
#undef VRL_ROUND
#undef VRL_W

}  // namespace vrl::root::detail
