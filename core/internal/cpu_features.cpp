/*
 * Detects processor features in stages through a cpu_backend. CPUID leaves 0, 1, 7 and the
 * extended leaves are read once and turned into the first feature word through a bit table. The
 * checker then visits each feature in dependency order, dropping any whose prerequisites are gone
 * and running its probe. XGETBV gates AVX and AVX-512 on the OS saving the wider registers.
 * PadLock units are found through the Centaur leaves and tested against fixed answers under one
 * guard. Every failure only clears bits, so a processor that cannot be examined ends with a
 * smaller or empty set.
 */
#include "core/internal/cpu_features.h"

#include <cstring>

#include "core/internal/padlock.h"

namespace vrl::root::detail {
namespace {

constexpr bool bit(std::uint32_t value, int n) { return (value >> n) & 1; }

struct cpuid_leaves {
  cpuid_regs l0, l1, l7, e0, e1;
};

// Leaf 7 and leaf 0x80000001 are read only when the maximum reported by leaf 0 or 0x80000000
// reaches them. If any CPUID call faults, all five leaves are zeroed, so later steps see no
// features rather than a partial set.
cpuid_leaves read_leaves(cpu_backend& backend) {
  cpuid_leaves r;
  bool ok =
      backend.cpuid(0, 0, r.l0) && backend.cpuid(1, 0, r.l1) && backend.cpuid(0x80000000, 0, r.e0);
  if (ok && r.e0.eax >= 0x80000001) ok = backend.cpuid(0x80000001, 0, r.e1);
  if (ok && r.l0.eax >= 7) ok = backend.cpuid(7, 0, r.l7);
  if (!ok) r = cpuid_leaves{};
  return r;
}

// The vendor text sits in EBX, EDX, ECX order. Exactly 12 bytes are compared, so name must have at
// least 12 characters.
bool vendor_is(const cpuid_regs& l0, const char* name) {
  char vendor[12];
  std::memcpy(vendor, &l0.ebx, 4);
  std::memcpy(vendor + 4, &l0.edx, 4);
  std::memcpy(vendor + 8, &l0.ecx, 4);
  return std::memcmp(vendor, name, 12) == 0;
}

std::uint32_t word1_from(const cpuid_leaves& r) {
  struct source {
    const std::uint32_t* reg;
    int bit;
    std::uint32_t feature;
  };
  // Each entry maps one register bit to one feature bit; bits are only ORed in, so the order of
  // entries has no effect.
  const source table[] = {
      {&r.l1.edx, 0, feature::fpu},         {&r.l1.edx, 23, feature::mmx},
      {&r.l1.edx, 25, feature::sse},        {&r.l1.edx, 26, feature::sse2},
      {&r.l1.ecx, 0, feature::sse3},        {&r.l1.ecx, 9, feature::ssse3},
      {&r.l1.ecx, 19, feature::sse41},      {&r.l1.ecx, 20, feature::sse42},
      {&r.l1.ecx, 25, feature::aes},        {&r.l1.ecx, 1, feature::pclmulqdq},
      {&r.l1.ecx, 28, feature::avx},        {&r.l7.ebx, 5, feature::avx2},
      {&r.l7.ebx, 3, feature::bmi1},        {&r.l7.ebx, 8, feature::bmi2},
      {&r.l1.ecx, 23, feature::popcnt},     {&r.l7.ebx, 19, feature::adx},
      {&r.l1.ecx, 30, feature::rdrand},     {&r.l7.ebx, 29, feature::sha},
      {&r.l7.ebx, 16, feature::avx512f},    {&r.l7.ebx, 30, feature::avx512bw},
      {&r.l7.ebx, 17, feature::avx512dq},   {&r.l7.ebx, 31, feature::avx512vl},
      {&r.l7.ecx, 1, feature::avx512vbmi},  {&r.l7.ebx, 28, feature::avx512cd},
      {&r.l7.ecx, 6, feature::avx512vbmi2}, {&r.l7.ebx, 21, feature::avx512ifma},
  };
  std::uint32_t word = 0;
  for (const source& s : table) {
    if (bit(*s.reg, s.bit)) word |= s.feature;
  }
  // XOP is taken from extended-leaf ECX bit 11, but only on this vendor and only when AVX was
  // reported.
  if (vendor_is(r.l0, "AuthenticAMD") && (word & feature::avx) && bit(r.e1.ecx, 11)) {
    word |= feature::xop;
  }
  return word;
}

// Intel family-6 models on which the AVX routine is the better choice
// without BMI2.
bool is_intel_avx_model(const cpuid_leaves& r) {
  if (!vendor_is(r.l0, "GenuineIntel") && !vendor_is(r.l0, "GenuineIotel")) return false;
  const std::uint32_t eax = r.l1.eax;
  // Models are compared only for family 6 with extended family 0. The extended model in bits 16-19
  // is the high digit: signature 0x000306A9 gives 3*16 + 10 = 0x3A.
  const std::uint32_t family = (eax >> 8) & 0xF;
  const std::uint32_t extended_family = (eax >> 20) & 0xFF;
  if (family != 6 || extended_family != 0) return false;
  const std::uint32_t model = ((eax >> 16) & 0xF) * 16 + ((eax >> 4) & 0xF);
  return model == 0x2A || model == 0x2D || model == 0x3A || model == 0x3E || model == 0x4F;
}

// What a wrong probe result clears.
enum class on_wrong { both_words, own_bit, avx512_group };

// Holds references to the backend and to the feature words being built, and edits those words in
// place. Calls must therefore run in dependency order, so that a cleared prerequisite removes the
// features that need it.
class checker {
 public:
  checker(cpu_backend& backend, cpu_features& f) : backend_(backend), f_(f) {}

  // The feature is set and has its requirements; a feature without them
  // loses its own bit and nothing else.
  bool present(std::uint32_t feature, std::uint32_t needs) {
    // A feature that was never reported, or was already cleared, is skipped without a probe.
    if (!(f_.word1 & feature)) return false;
    if ((f_.word1 & needs) != needs) {
      f_.word1 &= ~feature;
      return false;
    }
    return true;
  }

  // A probe under the common guard: a fault clears both words.
  void probe(probe_kind kind, std::uint32_t feature, on_wrong wrong) {
    switch (backend_.probe(kind)) {
      case probe_outcome::passed:
        return;
      case probe_outcome::faulted:
        clear_all();
        return;
      case probe_outcome::wrong:
        if (wrong == on_wrong::both_words) {
          clear_all();
        } else if (wrong == on_wrong::own_bit) {
          f_.word1 &= ~feature;
        } else {
          f_.word1 &= ~feature::avx512_all;
        }
        return;
    }
  }

  void check(std::uint32_t feature, std::uint32_t needs, probe_kind kind, on_wrong wrong) {
    if (present(feature, needs)) probe(kind, feature, wrong);
  }

  // Resets both words, so every later present() returns false and no further probe runs.
  void clear_all() { f_ = cpu_features{}; }

 private:
  cpu_backend& backend_;
  cpu_features& f_;
};

// XGETBV(0) has all of mask set; false also when it faulted.
bool os_saves(cpu_backend& backend, std::uint64_t mask) {
  // Every bit of mask must be set: 0x6 requires bits 1 and 2, so an xcr0 of 0x3 fails.
  std::uint64_t xcr0 = 0;
  return backend.xgetbv0(xcr0) && (xcr0 & mask) == mask;
}

// The PadLock hash engine check, on the values the engine has when it works.
struct hash_check_expectation {
  std::uint32_t word0, word3, word7;
};
constexpr hash_check_expectation whole_block_expected{0xD94C26C6, 0xDF4BE2F9, 0x3D472E12};
constexpr hash_check_expectation padding_expected{0x3BC155D6, 0x0929FDA9, 0x3050F33F};

// Seeds data and state with 0..127 and runs SHA-1 and then SHA-256 on the same state. It then
// compares three 32-bit words with the expectation for the chosen mode. Whole-block mode is passed
// a count of 1; padding mode gets the 128-byte length.
bool padlock_hash_works(const padlock_ops& ops, bool whole_blocks) {
  std::uint8_t data[128];
  alignas(16) std::uint8_t state[128];
  for (int i = 0; i < 128; ++i) data[i] = state[i] = static_cast<std::uint8_t>(i);
  if (whole_blocks) {
    ops.phe_sha1_whole_blocks(data, state, 1);
    ops.phe_sha256_whole_blocks(data, state, 1);
  } else {
    ops.phe_sha1_with_padding(data, state, sizeof data);
    ops.phe_sha256_with_padding(data, state, sizeof data);
  }
  std::uint32_t words[8];
  std::memcpy(words, state, sizeof words);
  const hash_check_expectation& e = whole_blocks ? whole_block_expected : padding_expected;
  return words[0] == e.word0 && words[3] == e.word3 && words[7] == e.word7;
}

// AES-128 (key 000102..0f, FIPS-197 appendix C.1) with the key schedule
// expanded in software: ECB on the FIPS plaintext, ECB on that result, then
// CBC on that result with IV 0f0e..00.
alignas(16) constexpr std::uint8_t crypt_key_schedule[176] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0xd6, 0xaa, 0x74, 0xfd, 0xd2, 0xaf, 0x72, 0xfa, 0xda, 0xa6, 0x78, 0xf1, 0xd6, 0xab, 0x76, 0xfe,
    0xb6, 0x92, 0xcf, 0x0b, 0x64, 0x3d, 0xbd, 0xf1, 0xbe, 0x9b, 0xc5, 0x00, 0x68, 0x30, 0xb3, 0xfe,
    0xb6, 0xff, 0x74, 0x4e, 0xd2, 0xc2, 0xc9, 0xbf, 0x6c, 0x59, 0x0c, 0xbf, 0x04, 0x69, 0xbf, 0x41,
    0x47, 0xf7, 0xf7, 0xbc, 0x95, 0x35, 0x3e, 0x03, 0xf9, 0x6c, 0x32, 0xbc, 0xfd, 0x05, 0x8d, 0xfd,
    0x3c, 0xaa, 0xa3, 0xe8, 0xa9, 0x9f, 0x9d, 0xeb, 0x50, 0xf3, 0xaf, 0x57, 0xad, 0xf6, 0x22, 0xaa,
    0x5e, 0x39, 0x0f, 0x7d, 0xf7, 0xa6, 0x92, 0x96, 0xa7, 0x55, 0x3d, 0xc1, 0x0a, 0xa3, 0x1f, 0x6b,
    0x14, 0xf9, 0x70, 0x1a, 0xe3, 0x5f, 0xe2, 0x8c, 0x44, 0x0a, 0xdf, 0x4d, 0x4e, 0xa9, 0xc0, 0x26,
    0x47, 0x43, 0x87, 0x35, 0xa4, 0x1c, 0x65, 0xb9, 0xe0, 0x16, 0xba, 0xf4, 0xae, 0xbf, 0x7a, 0xd2,
    0x54, 0x99, 0x32, 0xd1, 0xf0, 0x85, 0x57, 0x68, 0x10, 0x93, 0xed, 0x9c, 0xbe, 0x2c, 0x97, 0x4e,
    0x13, 0x11, 0x1d, 0x7f, 0xe3, 0x94, 0x4a, 0x17, 0xf3, 0x07, 0xa7, 0x8b, 0x4d, 0x2b, 0x30, 0xc5,
};
// The CBC result fb22bc08 3906415e b847c691 01377cfb as little-endian words.
constexpr std::uint32_t crypt_expected[4] = {0x08BC22FB, 0x5E410639, 0x91C647B8, 0xFB7C3701};

// Encrypts twice in ECB and once in CBC, each step feeding the next, then compares the 16 output
// bytes with crypt_expected.
bool padlock_crypt_works(const padlock_ops& ops) {
  // Control word: 10 rounds, AES, key expanded in software, encrypt, 128-bit key.
  alignas(16) const std::uint32_t control[4] = {0x0A | 0x80, 0, 0, 0};
  alignas(16) std::uint8_t block[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  alignas(16) std::uint8_t out[16];
  alignas(16) std::uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(15 - i);
  ops.ace_encrypt_ecb(block, out, crypt_key_schedule, control, 1);
  ops.ace_encrypt_ecb(out, block, crypt_key_schedule, control, 1);
  ops.ace_encrypt_cbc(block, out, crypt_key_schedule, control, iv, 1);
  std::uint32_t words[4];
  std::memcpy(words, out, sizeof words);
  return std::memcmp(words, crypt_expected, sizeof words) == 0;
}

// Passed through guarded's void pointer: the backend, the leaf-1 signature, and the bits found so
// far.
struct padlock_detection {
  cpu_backend* backend;
  std::uint32_t signature;
  cpu_features found;
};

// Runs under one guard: a fault anywhere leaves no PadLock bit.
void detect_padlock_guarded(void* argument) {
  auto& d = *static_cast<padlock_detection*>(argument);
  cpu_backend& backend = *d.backend;
  cpu_features& f = d.found;
  cpuid_regs centaur{};
  // The Centaur range's maximum leaf must reach 0xC0000001; otherwise no PadLock bit is set.
  if (!backend.cpuid(0xC0000000, 0, centaur) || centaur.eax < 0xC0000001) return;
  cpuid_regs flags{};
  if (!backend.cpuid(0xC0000001, 0, flags)) return;
  // Each unit needs both of its two EDX flag bits, here 10 and 11 for the hash unit.
  if (bit(flags.edx, 10) && bit(flags.edx, 11)) {
    f.word1 |= feature::padlock_hash;
    // Whole-block mode is chosen only for signatures 0x6F0 to 0x6FF. The tests use 0x6F5 for this
    // mode and 0x6A9 for padding mode.
    if (d.signature >= 0x6F0 && d.signature <= 0x6FF) f.word2 |= feature2::padlock_whole_blocks;
  }
  if (bit(flags.edx, 2) && bit(flags.edx, 3)) f.word1 |= feature::padlock_rng;
  if (bit(flags.edx, 6) && bit(flags.edx, 7)) f.word1 |= feature::padlock_crypt;

  const padlock_ops& ops = backend.padlock();
  if ((f.word1 | f.word2) & feature::padlock_hash) {
    // A wrong hash answer drops every PadLock bit, not just the hash bit.
    if (!padlock_hash_works(ops, f.word2 & feature2::padlock_whole_blocks)) {
      f = cpu_features{};
      return;
    }
  }
  // A wrong crypt answer drops only the crypt bit.
  if ((f.word1 & feature::padlock_crypt) && !padlock_crypt_works(ops)) {
    f.word1 &= ~feature::padlock_crypt;
  }
  if (f.word1 & feature::padlock_rng) {
    alignas(16) std::uint8_t discarded[16];
    // The random unit has no answer to check; one store is made and its bytes are discarded.
    ops.rng_store(discarded);
  }
}

}  // namespace

cpu_features detect_padlock(cpu_backend& backend, std::uint32_t signature) {
  padlock_detection d{&backend, signature, {}};
  // A fault anywhere in the guarded run discards the partial result, leaving no PadLock bits.
  if (!backend.guarded(&detect_padlock_guarded, &d)) return {};
  return d.found;
}

cpu_features detect_cpu_features(cpu_backend& backend) {
  cpu_features f;
  // Without the CPUID instruction, both words stay empty.
  if (!backend.has_cpuid()) return f;
  const cpuid_leaves r = read_leaves(backend);
  f.word1 = word1_from(r);
  // Set before any probe. Clearing single bits of word1 leaves it in place, but clear_all resets
  // word2 too.
  if (is_intel_avx_model(r)) f.word2 |= feature2::intel_avx_model;

  checker c(backend, f);
  using k = probe_kind;
  namespace ft = feature;

  // MMX has a guard of its own; a failed probe may leave the FPU in MMX state.
  if (c.present(ft::mmx, 0)) {
    if (backend.probe(k::mmx) != probe_outcome::passed) {
      c.clear_all();
      // clear_all has just zeroed both words, so this test holds and EMMS runs after every failed
      // MMX probe.
      if (f.word1 == 0 && f.word2 == 0) backend.emms();
    }
  }
  // Each check runs only if its prerequisites survived the steps above. A wrong SSSE3 result
  // clears both words, so SSE4.1 and everything after it find their bits gone and are never
  // probed.
  c.check(ft::sse2, ft::sse, k::sse2, on_wrong::both_words);
  // SSE3 has no probe; it is dropped only when SSE2 is already gone.
  c.present(ft::sse3, ft::sse2);
  c.check(ft::ssse3, ft::sse3, k::ssse3, on_wrong::both_words);
  c.check(ft::sse41, ft::ssse3, k::sse41, on_wrong::both_words);
  c.check(ft::sse42, ft::sse41, k::sse42, on_wrong::both_words);
  // POPCNT, PCLMULQDQ and AES lose only their own bit on a wrong result; a fault still clears both
  // words.
  c.check(ft::popcnt, ft::sse3, k::popcnt, on_wrong::own_bit);
  c.check(ft::pclmulqdq, ft::sse42, k::pclmulqdq, on_wrong::own_bit);
  c.check(ft::aes, ft::sse42, k::aes, on_wrong::own_bit);

  if (c.present(ft::avx, ft::sse42)) {
    if (!bit(r.l1.ecx, 27)) {
      // The OS does not use XSAVE: nothing that needs the wide state works.
      f.word1 &= ~(ft::avx | ft::avx2 | ft::avx512f);
    } else if (!os_saves(backend, 0x6)) {
      // XCR0 lacks the SSE or AVX state bit, so AVX and AVX2 go. BMI1, BMI2, ADX and AVX-512F then
      // fail their prerequisite checks below.
      f.word1 &= ~(ft::avx | ft::avx2);
    } else {
      c.probe(k::avx, ft::avx, on_wrong::both_words);
    }
  }
  // XOP and BMI1 both require AVX here, so losing AVX removes them as well.
  c.check(ft::xop, ft::avx, k::xop, on_wrong::both_words);
  c.check(ft::bmi1, ft::avx, k::bmi1, on_wrong::both_words);
  c.check(ft::bmi2, ft::avx | ft::bmi1, k::bmi2, on_wrong::both_words);
  c.check(ft::adx, ft::bmi2, k::adx, on_wrong::both_words);
  // RDRAND has a guard of its own and no result to compare.
  if (c.present(ft::rdrand, 0) && backend.probe(k::rdrand) == probe_outcome::faulted) {
    // Only a fault drops RDRAND; a wrong outcome leaves the bit set.
    f.word1 &= ~ft::rdrand;
  }
  // AVX2 is checked after BMI2 because it requires AVX, BMI1 and BMI2.
  c.check(ft::avx2, ft::avx | ft::bmi1 | ft::bmi2, k::avx2, on_wrong::both_words);
  c.check(ft::sha, ft::sse41, k::sha, on_wrong::both_words);

  if (c.present(ft::avx512f, ft::avx2)) {
    // SSE, AVX, opmask and both halves of the upper ZMM state.
    if (!os_saves(backend, 0xE6)) {
      f.word1 &= ~ft::avx512f;
    } else {
      // Any wrong AVX-512 result clears the whole group, including VBMI2 and IFMA, which have no
      // probe of their own.
      c.probe(k::avx512f, ft::avx512f, on_wrong::avx512_group);
    }
  }
  c.check(ft::avx512bw, ft::avx512f, k::avx512bw, on_wrong::avx512_group);
  c.check(ft::avx512dq, ft::avx512f, k::avx512dq, on_wrong::avx512_group);
  c.check(ft::avx512vl, ft::avx512f, k::avx512vl, on_wrong::avx512_group);
  c.check(ft::avx512cd, ft::avx512f, k::avx512cd, on_wrong::avx512_group);
  c.check(ft::avx512vbmi, ft::avx512f, k::avx512vbmi, on_wrong::avx512_group);

  // PadLock is looked for only while SSE survives. Its bits are ORed in after all other checks, so
  // the checker never probes them.
  if (f.word1 & ft::sse) {
    const cpu_features padlock = detect_padlock(backend, r.l1.eax);
    f.word1 |= padlock.word1;
    f.word2 |= padlock.word2;
  }
  return f;
}

cpu_features detect_cpu_features() { return detect_cpu_features(native_cpu_backend()); }

}  // namespace vrl::root::detail
