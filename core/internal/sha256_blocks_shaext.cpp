// SHA-256 blocks with the SHA extensions (SHA256RNDS2, SHA256MSG1/2).
//
// The state lives in two registers in the order the instructions want:
// ABEF and CDGH. Each SHA256RNDS2 does two rounds with the two low words of
// XMM0 (message plus constants); the message schedule of the next group is
// computed alongside the rounds of the current one.
#include <immintrin.h>

#include "core/internal/sha256_blocks.h"

namespace vrl::root::detail {

namespace {

#define VRL_T __attribute__((target("sha,sse4.1,ssse3"), always_inline))

// Four rounds with message words msg (W[i..i+3]) and constants k[i..i+3].
#define VRL_QUAD(msg, i)                                                                        \
  do {                                                                                          \
    __m128i wk = _mm_add_epi32(msg, _mm_load_si128(reinterpret_cast<const __m128i*>(k + (i)))); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                               \
    wk = _mm_shuffle_epi32(wk, 0x0E);                                                           \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);                                               \
  } while (0)

// Completes W[t..t+3] from next (W[t-16..t-13] + sigma0(W[t-15..t-12]), as
// SHA256MSG1 left it), prev2 = W[t-8..t-5] and prev3 = W[t-4..t-1].
VRL_T inline __m128i finish_schedule(__m128i next, __m128i prev2, __m128i prev3) {
  next = _mm_add_epi32(next, _mm_alignr_epi8(prev3, prev2, 4));
  return _mm_sha256msg2_epu32(next, prev3);
}

}  // namespace

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shaext(std::uint32_t state[8],
                                                                      const std::uint8_t* data,
                                                                      std::size_t n) {
  const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const std::uint32_t* k = sha256_round_constants;

  // DCBA, HGFE -> ABEF, CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; n != 0; --n, data += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;

    __m128i m0 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), byte_swap);
    __m128i m1 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byte_swap);
    __m128i m2 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byte_swap);
    __m128i m3 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byte_swap);

    VRL_QUAD(m0, 0);
    VRL_QUAD(m1, 4);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    VRL_QUAD(m2, 8);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    // From here each group of four rounds finishes the schedule of the next
    // group and starts the one three groups ahead (SHA256MSG1 on the group
    // before, once it has served as W[t-8..t-5]).
    VRL_QUAD(m3, 12);
    m0 = finish_schedule(m0, m2, m3);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    VRL_QUAD(m0, 16);
    m1 = finish_schedule(m1, m3, m0);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    VRL_QUAD(m1, 20);
    m2 = finish_schedule(m2, m0, m1);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    VRL_QUAD(m2, 24);
    m3 = finish_schedule(m3, m1, m2);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    VRL_QUAD(m3, 28);
    m0 = finish_schedule(m0, m2, m3);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    VRL_QUAD(m0, 32);
    m1 = finish_schedule(m1, m3, m0);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    VRL_QUAD(m1, 36);
    m2 = finish_schedule(m2, m0, m1);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    VRL_QUAD(m2, 40);
    m3 = finish_schedule(m3, m1, m2);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    VRL_QUAD(m3, 44);
    m0 = finish_schedule(m0, m2, m3);
    m2 = _mm_sha256msg1_epu32(m2, m3);
    VRL_QUAD(m0, 48);
    m1 = finish_schedule(m1, m3, m0);
    m3 = _mm_sha256msg1_epu32(m3, m0);
    VRL_QUAD(m1, 52);
    m2 = finish_schedule(m2, m0, m1);
    VRL_QUAD(m2, 56);
    m3 = finish_schedule(m3, m1, m2);
    VRL_QUAD(m3, 60);

    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  // ABEF, CDGH -> DCBA, HGFE.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

#undef VRL_QUAD
#undef VRL_T

}  // namespace vrl::root::detail
