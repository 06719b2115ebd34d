/*
 * SHA-256 that builds each block's sixteen schedule words directly from the input. push_byte
 * shifts a byte into the word its bit count selects and reports when 512 bits are complete, and
 * sha256_portable_update compresses at that point. sha256_portable_final pads, writes the saved
 * bit count into w[14] and w[15], compresses, reads h out big-endian and re-initialises the
 * context. The count both positions each byte and supplies the length, so nothing else may change
 * it between calls.
 */
#include "core/digest/sha256_portable.h"

#include "core/internal/sha256_blocks.h"

namespace vrl::root {
namespace {

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Shifts one byte into the schedule; true when a block is complete.
bool push_byte(sha256_portable_context& context, std::uint8_t byte) {
  // The word index is the byte's offset in the block divided by four: at count_low 40 (byte 5) the
  // byte goes into w[1]. Four shifts push out whatever the previous block left in the word.
  std::uint32_t& word = context.w[(context.count_low / 32) % 16];
  word = (word << 8) | byte;
  context.count_low += 8;
  // count_low wrapped past 2^32 bits, which is itself a multiple of 512, so a block has just
  // completed.
  if (context.count_low == 0) {
    ++context.count_high;
    return true;
  }
  return context.count_low % 512 == 0;
}

}  // namespace

void sha256_portable_init(sha256_portable_context& context) {
  context = sha256_portable_context{};
  for (int i = 0; i < 8; ++i) context.h[i] = detail::sha256_initial_state[i];
}

void sha256_portable_update(sha256_portable_context& context, const void* bytes,
                            std::size_t length) {
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    if (push_byte(context, input[i])) sha256_transform(context);
  }
}

void sha256_portable_final(std::uint8_t* output, sha256_portable_context& context) {
  // The count is saved before padding, because each padding byte goes through push_byte and
  // advances it.
  const std::uint32_t low = context.count_low;
  const std::uint32_t high = context.count_high;
  if (push_byte(context, 0x80)) sha256_transform(context);
  // For a 3-byte message: 24 bits, then 32 after the marker, then 52 zero bytes bring the count to
  // 448. That leaves w[14] and w[15] for the length.
  while (context.count_low % 512 != 448) {
    if (push_byte(context, 0)) sha256_transform(context);
  }
  context.w[14] = high;
  context.w[15] = low;
  sha256_transform(context);
  for (int i = 0; i < 32; ++i) {
    output[i] = static_cast<std::uint8_t>(context.h[i / 4] >> (24 - 8 * (i % 4)));
  }
  sha256_portable_init(context);
}

void sha256_transform(sha256_portable_context& context) {
  std::uint32_t* w = context.w;
  // Only w[16..63] are overwritten; w[0..15] keep the block until the next 64 pushes refill them.
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = context.h[0], b = context.h[1], c = context.h[2], d = context.h[3],
                e = context.h[4], f = context.h[5], g = context.h[6], h = context.h[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                             detail::sha256_round_constants[t] + w[t];
    const std::uint32_t t2 =
        (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  context.h[0] += a;
  context.h[1] += b;
  context.h[2] += c;
  context.h[3] += d;
  context.h[4] += e;
  context.h[5] += f;
  context.h[6] += g;
  context.h[7] += h;
}

}  // namespace vrl::root
