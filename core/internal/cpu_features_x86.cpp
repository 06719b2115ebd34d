// The processor itself as feature detection sees it: CPUID, XGETBV and one
// probe per feature, each executing that feature's instructions on fixed data
// under guarded_call. Every probe function carries the target attribute of
// its own feature only, so nothing outside it uses those instructions.
//
// Probe inputs are read through volatile variables so the compiler cannot
// fold the intrinsics into constants and skip the instructions.
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include <cstring>

#include "core/internal/cpu_features.h"
#include "core/internal/guarded_call.h"
#include "core/internal/padlock.h"
#include "core/internal/sha256_blocks.h"

namespace vrl::root::detail {
namespace {

// probe_seed gives the probes a nonzero 32-bit operand and probe_zero adds nothing, so each
// expected value below equals the fixed data's own result.
volatile std::uint32_t probe_seed = 0x01234567;
volatile std::uint32_t probe_zero = 0;

// n stays within 1..31 at every call here (5, 8, 24, 30); n = 0 would shift by 32.
inline std::uint32_t rotl32(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// No target attribute is needed because the MMX instructions are written as inline assembly; emms
// runs before returning so later x87 code does not see MMX state.
bool probe_mmx() {
  const std::uint64_t a = 0x0001000200030004ull + probe_zero;
  const std::uint64_t b = 0x0010002000300040ull + probe_zero;
  std::uint64_t r;
  asm volatile(
      "movq %1, %%mm0\n\t"
      "movq %2, %%mm1\n\t"
      "paddw %%mm1, %%mm0\n\t"
      "movq %%mm0, %0\n\t"
      "emms"
      : "=r"(r)
      : "r"(a), "r"(b)
      : "mm0", "mm1");
  // paddw adds the four 16-bit words separately: 0x0001+0x0010, 0x0002+0x0020 and so on give
  // 0x0011, 0x0022, 0x0033, 0x0044.
  return r == 0x0011002200330044ull;
}

__attribute__((target("sse2"))) bool probe_sse2() {
  // Low lane 3 and high lane seed are doubled to 6 and 2*seed; _mm_mul_epu32 then multiplies the
  // low 32 bits of each lane by 5, giving 30 and 10*seed, since 2*seed still fits in 32 bits.
  const __m128i a = _mm_set_epi64x(probe_seed, 3);
  const __m128i r = _mm_mul_epu32(_mm_add_epi64(a, a), _mm_set1_epi32(5));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(r)) == 30 &&
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(r, r))) ==
             std::uint64_t{probe_seed} * 10;
}

__attribute__((target("ssse3"))) bool probe_ssse3() {
  // Byte i holds i. The shuffle index at byte i is 15-i, so reversed[i] = 15-i. alignr by 4 takes
  // reversed[4..15] and then bytes[0..3], which is what the two loops check.
  const __m128i bytes = _mm_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                     static_cast<char>(probe_zero));
  const __m128i reversed =
      _mm_shuffle_epi8(bytes, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m128i aligned = _mm_alignr_epi8(bytes, reversed, 4);
  alignas(16) std::uint8_t out[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), aligned);
  for (int i = 0; i < 12; ++i) {
    if (out[i] != 15 - (i + 4)) return false;
  }
  for (int i = 12; i < 16; ++i) {
    if (out[i] != i - 12) return false;
  }
  return true;
}

__attribute__((target("sse4.1"))) bool probe_sse41() {
  // Lanes low to high are 2, seed, 7, -3. After multiplying by 3 they are 6, 3*seed, 21, -9. Blend
  // mask 0x0C takes 16-bit words 2 and 3, that is lane 1, from zero, and testz confirms that lane
  // is all zero.
  const __m128i a = _mm_set_epi32(-3, 7, static_cast<int>(probe_seed), 2);
  const __m128i m = _mm_mullo_epi32(a, _mm_set1_epi32(3));
  const __m128i b = _mm_blend_epi16(m, _mm_setzero_si128(), 0x0C);
  return _mm_extract_epi32(b, 0) == 6 && _mm_extract_epi32(b, 1) == 0 &&
         _mm_extract_epi32(b, 2) == 21 && _mm_extract_epi32(b, 3) == -9 &&
         _mm_testz_si128(_mm_and_si128(b, _mm_set_epi32(0, 0, -1, 0)), _mm_set1_epi32(-1));
}

// CRC-32C of "123456789" is 0xE3069283.
__attribute__((target("sse4.2"))) bool probe_sse42() {
  const char text[] = "123456789";
  // The CRC starts from all ones and the result is inverted, as CRC-32C requires for the check
  // value in the comment above.
  std::uint32_t crc = 0xFFFFFFFF ^ probe_zero;
  for (int i = 0; i < 9; ++i) crc = _mm_crc32_u8(crc, static_cast<std::uint8_t>(text[i]));
  return ~crc == 0xE3069283;
}

__attribute__((target("popcnt"))) bool probe_popcnt() {
  // 0xF0F00001 has 4+4+1 = 9 set bits; the 64-bit all-ones word has 64.
  return _mm_popcnt_u32(0xF0F00001u ^ probe_zero) == 9 &&
         _mm_popcnt_u64(0xFFFFFFFFFFFFFFFFull ^ probe_zero) == 64;
}

// (x + 1) * (x + 1) = x^2 + 1 without carries.
__attribute__((target("pclmul,sse2"))) bool probe_pclmulqdq() {
  // The low qword 3 is x+1 and squares to 5. The high qword 0x87 (x^7+x^2+x+1) squares to
  // x^14+x^4+x^2+1 = 0x4015, because squaring in GF(2) only spreads the bits.
  const __m128i a = _mm_set_epi64x(0x87, 3 + probe_zero);
  const __m128i low = _mm_clmulepi64_si128(a, a, 0x00);
  const __m128i high = _mm_clmulepi64_si128(a, a, 0x11);
  return _mm_cvtsi128_si64(low) == 5 && _mm_cvtsi128_si64(high) == 0x4015;
}

// One round on an all-zero state and key: SubBytes gives 0x63 everywhere and
// MixColumns keeps a column of equal bytes.
__attribute__((target("aes,sse2"))) bool probe_aes() {
  const __m128i zero = _mm_set1_epi32(static_cast<int>(probe_zero));
  const __m128i r = _mm_aesenc_si128(zero, zero);
  // aesenclast skips MixColumns, so the result is 0x63 XOR the round key 0x01 = 0x62 in every
  // byte.
  const __m128i last = _mm_aesenclast_si128(zero, _mm_set1_epi8(1));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(r, _mm_set1_epi8(0x63))) == 0xFFFF &&
         _mm_movemask_epi8(_mm_cmpeq_epi8(last, _mm_set1_epi8(0x62))) == 0xFFFF;
}

__attribute__((target("avx"))) bool probe_avx() {
  const float base = static_cast<float>(probe_zero);
  const __m256 a =
      _mm256_set_ps(base + 8, base + 7, base + 6, base + 5, base + 4, base + 3, base + 2, base + 1);
  // Swapping the 128-bit halves turns 1..8 into 5,6,7,8,1,2,3,4. The sum is 6,8,10,12 twice, which
  // gives 2i+6 for the low half and 2i-2 for the high half.
  const __m256 b = _mm256_permute2f128_ps(a, a, 0x01);
  const __m256 sum = _mm256_add_ps(a, b);
  alignas(32) float out[8];
  _mm256_store_ps(out, sum);
  // The upper halves of the YMM registers are cleared before returning, so later SSE code avoids
  // the AVX/SSE transition penalty; the AVX-512 probes below end the same way.
  _mm256_zeroupper();
  for (int i = 0; i < 8; ++i) {
    if (out[i] != (i < 4 ? 2.0f * i + 6 : 2.0f * i - 2)) return false;
  }
  return true;
}

__attribute__((target("xop"))) bool probe_xop() {
  const __m128i a = _mm_set1_epi32(static_cast<int>(probe_seed));
  // XOP's rotate by an immediate 8 must match the scalar rotl32 of the same seed.
  const __m128i r = _mm_roti_epi32(a, 8);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(r)) == rotl32(probe_seed, 8);
}

__attribute__((target("bmi"))) bool probe_bmi1() {
  const std::uint32_t x = 0x00F0F000u ^ probe_zero;
  // With x = 0x00F0F000, the lowest set bit is bit 12. So blsr clears it to 0x00F0E000, tzcnt
  // gives 12, and bextr of bits 12..19 gives 0x0F; andn with all ones is ~x.
  return _andn_u32(x, 0xFFFFFFFFu) == 0xFF0F0FFFu && _blsr_u32(x) == 0x00F0E000u &&
         _tzcnt_u32(x) == 12 && _bextr_u32(x, 12, 8) == 0x0F;
}

__attribute__((target("bmi2"))) bool probe_bmi2() {
  const std::uint32_t mask = 0x0F0F0F0Fu ^ probe_zero;
  unsigned long long high = 0;
  const unsigned long long low = _mulx_u64(0xFFFFFFFFFFFFFFFFull, 2 + probe_zero, &high);
  // pdep places the nibbles D,C,B,A of 0xABCD into the low nibble of each byte, and pext reverses
  // that. bzhi keeps the low 5 bits. mulx of (2^64-1)*2 = 2^65-2 splits into high 1 and low
  // 0xFF..FE.
  return _pdep_u32(0xABCD, mask) == 0x0A0B0C0Du && _pext_u32(0x0A0B0C0Du, mask) == 0xABCD &&
         _bzhi_u32(0xFFFFFFFFu ^ probe_zero, 5) == 0x1F && low == 0xFFFFFFFFFFFFFFFEull &&
         high == 1;
}

bool probe_adx() {
  std::uint64_t a = 0xFFFFFFFFFFFFFFFFull + probe_zero;
  std::uint64_t b = 5 + probe_zero;
  std::uint64_t scratch;
  // The XOR clears CF and OF, STC sets CF: ADCX adds the carry in, ADOX
  // adds none.
  asm("xorl %k2, %k2\n\t"
      "stc\n\t"
      "adcx %3, %0\n\t"
      "adox %3, %1"
      : "+r"(a), "+r"(b), "=&r"(scratch)
      : "r"(std::uint64_t{2} + probe_zero)
      : "cc");
  // With CF set, a = (2^64-1) + 2 + 1 wraps to 2; with OF clear, b = 5 + 2 = 7.
  return a == 2 && b == 7;
}

__attribute__((target("rdrnd"))) bool probe_rdrand() {
  // Only execution matters here: the probe passes whenever RDRAND runs without faulting, whatever
  // value and success flag it produces.
  unsigned int value;
  (void)_rdrand32_step(&value);
  return true;
}

__attribute__((target("avx2"))) bool probe_avx2() {
  const __m256i a = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, static_cast<int>(probe_zero));
  // Index lane i holds 7-i, so reversed[i] = 7-i and every lane of the sum is 7. movemask then has
  // all 32 bits set, which is -1.
  const __m256i reversed = _mm256_permutevar8x32_epi32(a, _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i sum = _mm256_add_epi32(a, reversed);
  const int equal = _mm256_movemask_epi8(_mm256_cmpeq_epi32(sum, _mm256_set1_epi32(7)));
  _mm256_zeroupper();
  return equal == -1;
}

// SHA1RNDS4 (function 0) and SHA1NEXTE against a model of the instructions;
// the SHA-256 instructions through the block routine on the padded message
// "abc".
__attribute__((target("sha,sse4.1"))) bool probe_sha() {
  const std::uint32_t in[4] = {probe_seed, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};   // D C B A
  const std::uint32_t msg[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};  // W3 W2 W1 W0E
  const __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(msg));
  std::uint32_t out[4], next[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sha1rnds4_epu32(state, words, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(next), _mm_sha1nexte_epu32(state, words));

  // The model keeps A in lane 3, as the instruction does. E starts at 0 because msg[3] stands for
  // W0 already summed with E. Four rounds of the Ch function with constant 0x5A827999 follow, as
  // the instruction's function 0 performs.
  std::uint32_t a = in[3], b = in[2], c = in[1], d = in[0], e = 0;
  const std::uint32_t w[4] = {msg[3], msg[2], msg[1], msg[0]};
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t t = ((b & c) ^ (~b & d)) + rotl32(a, 5) + w[i] + e + 0x5A827999;
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = t;
  }
  if (out[3] != a || out[2] != b || out[1] != c || out[0] != d) return false;
  // SHA1NEXTE adds A rotated left by 30 only to the top lane and passes the other three message
  // words through.
  if (next[3] != msg[3] + rotl32(in[3], 30) || next[0] != msg[0] || next[1] != msg[1] ||
      next[2] != msg[2]) {
    return false;
  }

  // This is one padded block: "abc", the 0x80 terminator and the message length of 24 bits in the
  // final byte. The words checked are those of the standard SHA-256 digest of "abc".
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  std::uint32_t h[8];
  std::memcpy(h, sha256_initial_state, sizeof h);
  sha256_blocks_shaext(h, block, 1);
  return h[0] == 0xba7816bf && h[3] == 0x5dae2223 && h[7] == 0xf20015ad;
}

__attribute__((target("avx512f"))) bool probe_avx512f() {
  const __m512i a = _mm512_set1_epi32(static_cast<int>(probe_seed));
  const __m512i r = _mm512_add_epi32(a, _mm512_set1_epi32(1));
  const bool ok =
      _mm512_cmpeq_epi32_mask(r, _mm512_set1_epi32(static_cast<int>(probe_seed + 1))) == 0xFFFF;
  _mm256_zeroupper();
  return ok;
}

__attribute__((target("avx512bw"))) bool probe_avx512bw() {
  const __m512i a = _mm512_set1_epi8(static_cast<char>(probe_zero + 100));
  // 100+100 saturates to 127 in all 64 signed bytes, so a wrapping add would fail the full 64-bit
  // mask.
  const __m512i r = _mm512_adds_epi8(a, a);
  const bool ok = _mm512_cmpeq_epi8_mask(r, _mm512_set1_epi8(127)) == ~0ull;
  _mm256_zeroupper();
  return ok;
}

__attribute__((target("avx512dq"))) bool probe_avx512dq() {
  const __m512i a = _mm512_set1_epi64(0x100000001ll + probe_zero);
  // (2^32+1)^2 = 2^64 + 2^33 + 1, and the low 64 bits kept by mullo are 0x200000001 in each of 8
  // lanes.
  const __m512i r = _mm512_mullo_epi64(a, a);
  const bool ok = _mm512_cmpeq_epi64_mask(r, _mm512_set1_epi64(0x200000001ll)) == 0xFF;
  _mm256_zeroupper();
  return ok;
}

__attribute__((target("avx512vl,avx512f"))) bool probe_avx512vl() {
  const __m128i a = _mm_set1_epi32(static_cast<int>(probe_seed));
  // Rotating right by 8 equals rotating left by 24 on 32 bits; only the 128-bit VL form of the
  // instruction is used.
  const __m128i r = _mm_ror_epi32(a, 8);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(r)) == rotl32(probe_seed, 24);
}

__attribute__((target("avx512cd"))) bool probe_avx512cd() {
  const __m512i a = _mm512_set1_epi32(static_cast<int>(0x00008000u + probe_zero));
  // 0x8000 has its top set bit at bit 15, so lzcnt gives 32-16 = 16 in each lane.
  const __m512i r = _mm512_lzcnt_epi32(a);
  const bool ok = _mm512_cmpeq_epi32_mask(r, _mm512_set1_epi32(16)) == 0xFFFF;
  _mm256_zeroupper();
  return ok;
}

__attribute__((target("avx512vbmi"))) bool probe_avx512vbmi() {
  alignas(64) std::uint8_t bytes[64], index[64], out[64];
  for (int i = 0; i < 64; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i + probe_zero);
    index[i] = static_cast<std::uint8_t>(63 - i);
  }
  const __m512i r =
      _mm512_maskz_permutexvar_epi8(~0ull, _mm512_load_si512(index), _mm512_load_si512(bytes));
  _mm512_store_si512(out, r);
  _mm256_zeroupper();
  for (int i = 0; i < 64; ++i) {
    if (out[i] != 63 - i) return false;
  }
  return true;
}

using probe_fn = bool (*)();

// This maps each probe_kind to its probe function; the switch has no default, so the compiler can
// warn about a kind added without a case.
probe_fn probe_for(probe_kind kind) {
  switch (kind) {
    case probe_kind::mmx:
      return &probe_mmx;
    case probe_kind::sse2:
      return &probe_sse2;
    case probe_kind::ssse3:
      return &probe_ssse3;
    case probe_kind::sse41:
      return &probe_sse41;
    case probe_kind::sse42:
      return &probe_sse42;
    case probe_kind::popcnt:
      return &probe_popcnt;
    case probe_kind::pclmulqdq:
      return &probe_pclmulqdq;
    case probe_kind::aes:
      return &probe_aes;
    case probe_kind::avx:
      return &probe_avx;
    case probe_kind::xop:
      return &probe_xop;
    case probe_kind::bmi1:
      return &probe_bmi1;
    case probe_kind::bmi2:
      return &probe_bmi2;
    case probe_kind::adx:
      return &probe_adx;
    case probe_kind::rdrand:
      return &probe_rdrand;
    case probe_kind::avx2:
      return &probe_avx2;
    case probe_kind::sha:
      return &probe_sha;
    case probe_kind::avx512f:
      return &probe_avx512f;
    case probe_kind::avx512bw:
      return &probe_avx512bw;
    case probe_kind::avx512dq:
      return &probe_avx512dq;
    case probe_kind::avx512vl:
      return &probe_avx512vl;
    case probe_kind::avx512cd:
      return &probe_avx512cd;
    case probe_kind::avx512vbmi:
      return &probe_avx512vbmi;
  }
  return nullptr;
}

std::uint32_t run_probe(guarded_callback& callback) {
  // The context points at a probe_fn. Results of 1 and 0 cannot collide with guarded_call_faulted,
  // so probe() can tell passed, wrong and faulted apart.
  return (*static_cast<const probe_fn*>(callback.context))() ? 1 : 0;
}

struct cpuid_call {
  std::uint32_t leaf, subleaf;
  cpuid_regs* out;
};

std::uint32_t run_cpuid(guarded_callback& callback) {
  auto* call = static_cast<cpuid_call*>(callback.context);
  __cpuid_count(call->leaf, call->subleaf, call->out->eax, call->out->ebx, call->out->ecx,
                call->out->edx);
  return 0;
}

__attribute__((target("xsave"))) std::uint32_t run_xgetbv(guarded_callback& callback) {
  *static_cast<std::uint64_t*>(callback.context) = _xgetbv(0);
  return 0;
}

struct plain_call {
  void (*fn)(void*);
  void* argument;
};

std::uint32_t run_plain(guarded_callback& callback) {
  auto* call = static_cast<plain_call*>(callback.context);
  call->fn(call->argument);
  return 0;
}

// This is true unless the callback faulted; result holds guarded_call's value in either case.
bool run_guarded(std::uint32_t (*fn)(guarded_callback&), void* context, std::uint32_t& result) {
  guarded_callback callback;
  callback.function = fn;
  callback.context = context;
  result = guarded_call(&callback);
  return result != guarded_call_faulted;
}

class native_backend final : public cpu_backend {
 public:
  bool has_cpuid() override {
    // CPUID exists when EFLAGS bit 21, the ID flag, can be toggled. The original flags are written
    // back whichever way the test goes.
    const std::uint64_t flags = __readeflags();
    __writeeflags(flags ^ (1u << 21));
    const bool toggled = ((__readeflags() ^ flags) >> 21) & 1;
    __writeeflags(flags);
    return toggled;
  }
  bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs& out) override {
    cpuid_call call{leaf, subleaf, &out};
    std::uint32_t result;
    return run_guarded(&run_cpuid, &call, result);
  }
  bool xgetbv0(std::uint64_t& out) override {
    std::uint32_t result;
    return run_guarded(&run_xgetbv, &out, result);
  }
  probe_outcome probe(probe_kind kind) override {
    probe_fn fn = probe_for(kind);
    std::uint32_t result;
    // Passing &fn hands run_probe a pointer to a local that outlives the guarded call.
    if (!run_guarded(&run_probe, &fn, result)) {
      return probe_outcome::faulted;
    }
    return result == 1 ? probe_outcome::passed : probe_outcome::wrong;
  }
  // Clears MMX state so later x87 code can use the shared registers.
  void emms() override { asm volatile("emms"); }
  const padlock_ops& padlock() override { return native_padlock_ops(); }
  // Runs fn(argument) under the guard; fn must meet guarded_call's REQUIRES, since a fault leaves
  // it by siglongjmp.
  bool guarded(void (*fn)(void*), void* argument) override {
    plain_call call{fn, argument};
    std::uint32_t result;
    return run_guarded(&run_plain, &call, result);
  }
};

}  // namespace

cpu_backend& native_cpu_backend() {
  // This one instance per process is built on the first call; C++ makes that initialisation
  // thread-safe.
  static native_backend backend;
  return backend;
}

}  // namespace vrl::root::detail
