/*
 * Tests feature detection against synthetic processors. synthetic_cpu answers CPUID from a leaf
 * map, returns a chosen XCR0 and chosen probe outcomes, and records which leaves were read and how
 * often EMMS ran. scripted_padlock writes the expected PadLock answers or corrupts them on
 * request. modern() builds a processor with every feature up to AVX-512. Each test removes or
 * breaks one thing, then checks what detect_cpu_features keeps and which routine
 * sha256_select_routine picks. The last test compares the real processor with the kernel's flags
 * line.
 */
#include "core/internal/cpu_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/internal/padlock.h"
#include "core/internal/sha256_blocks.h"

namespace vrl::root::detail {
namespace {

namespace ft = feature;

// PadLock operations that answer the detection checks. `good` decides
// whether the hash engine leaves the expected words.
class scripted_padlock final : public padlock_ops {
 public:
  // Clearing this writes word 7 inverted, so the hash check fails.
  bool good_hash = true;
  bool good_crypt = true;
  // Setting this makes the SHA-256 writes throw instead of writing.
  bool fault = false;
  // Mutable because rng_store is const; counts calls so a test can see that the random unit was
  // stored to once.
  mutable int rng_stores = 0;

  void phe_sha1_with_padding(const std::uint8_t*, void*, std::size_t) const override {}
  // Only the SHA-256 calls write. The SHA-1 calls do nothing, so the words that detection compares
  // are decided here alone.
  void phe_sha256_with_padding(const std::uint8_t*, void* state, std::size_t) const override {
    write(state, 0x3BC155D6, 0x0929FDA9, 0x3050F33F);
  }
  void phe_sha1_whole_blocks(const std::uint8_t*, void*, std::size_t) const override {}
  void phe_sha256_whole_blocks(const std::uint8_t*, void* state, std::size_t) const override {
    write(state, 0xD94C26C6, 0xDF4BE2F9, 0x3D472E12);
  }
  void ace_encrypt_ecb(const std::uint8_t*, std::uint8_t*, const void*, const void*,
                       std::size_t) const override {}
  void ace_encrypt_cbc(const std::uint8_t*, std::uint8_t* destination, const void*, const void*,
                       std::uint8_t*, std::size_t) const override {
    // CBC writes the expected result, while the ECB calls do nothing. Clearing good_crypt zeroes
    // the last word, so the comparison fails.
    const std::uint32_t words[4] = {0x08BC22FB, 0x5E410639, 0x91C647B8,
                                    good_crypt ? 0xFB7C3701u : 0u};
    std::memcpy(destination, words, sizeof words);
  }
  std::uint32_t rng_store(void*) const override {
    ++rng_stores;
    return 8;
  }

 private:
  void write(void* state, std::uint32_t w0, std::uint32_t w3, std::uint32_t w7) const {
    if (fault) throw 1;  // stands for a fault; the fake guard catches it
    auto* words = static_cast<std::uint32_t*>(state);
    words[0] = w0;
    words[3] = w3;
    words[7] = good_hash ? w7 : ~w7;
  }
};

// A processor described by its CPUID leaves, XGETBV value and probe results.
class synthetic_cpu final : public cpu_backend {
 public:
  std::map<std::uint32_t, cpuid_regs> leaves;
  bool cpuid_present = true;
  bool cpuid_faults = false;
  // 0xE7 covers both masks detection asks for: 0xE7 & 0x6 == 0x6 and 0xE7 & 0xE6 == 0xE6.
  std::uint64_t xcr0 = 0xE7;
  bool xgetbv_faults = false;
  std::map<probe_kind, probe_outcome> outcomes;  // default: passed
  // Leaves asked for, recorded even when cpuid_faults is set.
  std::set<std::uint32_t> leaves_read;
  int emms_calls = 0;
  scripted_padlock ops;

  bool has_cpuid() override { return cpuid_present; }
  bool cpuid(std::uint32_t leaf, std::uint32_t, cpuid_regs& out) override {
    leaves_read.insert(leaf);
    if (cpuid_faults) return false;
    const auto it = leaves.find(leaf);
    // An unlisted leaf reads as all zeros, so any leaf a test does not set reports no features.
    out = it == leaves.end() ? cpuid_regs{} : it->second;
    return true;
  }
  bool xgetbv0(std::uint64_t& out) override {
    out = xcr0;
    return !xgetbv_faults;
  }
  probe_outcome probe(probe_kind kind) override {
    const auto it = outcomes.find(kind);
    return it == outcomes.end() ? probe_outcome::passed : it->second;
  }
  void emms() override { ++emms_calls; }
  const padlock_ops& padlock() override { return ops; }
  // Stands in for the real guard: only int exceptions count as faults, matching scripted_padlock's
  // throw.
  bool guarded(void (*fn)(void*), void* argument) override {
    try {
      fn(argument);
      return true;
    } catch (int) {
      return false;
    }
  }

  // Writes the 12 vendor bytes into EBX, EDX and ECX in that order, the layout vendor_is reads
  // back.
  void set_vendor(const char* vendor, std::uint32_t max_leaf) {
    cpuid_regs& l0 = leaves[0];
    l0.eax = max_leaf;
    std::memcpy(&l0.ebx, vendor, 4);
    std::memcpy(&l0.edx, vendor + 4, 4);
    std::memcpy(&l0.ecx, vendor + 8, 4);
  }
};

constexpr std::uint32_t bit(int n) { return 1u << n; }

// A modern processor: everything up to AVX-512, SHA, BMI and AVX2.
synthetic_cpu modern(const char* vendor = "AuthenticAMD") {
  synthetic_cpu cpu;
  cpu.set_vendor(vendor, 0x10);
  // The extended-family field ((eax >> 20) & 0xFF = 0x0A) is nonzero, so the Intel model bit stays
  // off.
  cpu.leaves[1].eax = 0x00A00F11;
  // FPU, MMX, SSE and SSE2.
  cpu.leaves[1].edx = bit(0) | bit(23) | bit(25) | bit(26);
  // Bit 27 sits alongside the feature bits so that the AVX branch goes on to its XGETBV check.
  cpu.leaves[1].ecx = bit(0) | bit(1) | bit(9) | bit(19) | bit(20) | bit(23) | bit(25) | bit(27) |
                      bit(28) | bit(30);
  cpu.leaves[7].ebx = bit(3) | bit(5) | bit(8) | bit(16) | bit(17) | bit(19) | bit(21) | bit(28) |
                      bit(29) | bit(30) | bit(31);
  cpu.leaves[7].ecx = bit(1) | bit(6);
  // The maximum extended leaf reaches 0x80000001, so its XOP bit is read; that bit is zero unless
  // a test sets it.
  cpu.leaves[0x80000000].eax = 0x80000008;
  return cpu;
}

// All that modern() reports; XOP and the PadLock bits are absent because their leaves are empty.
constexpr std::uint32_t kModernWord1 = ft::fpu | ft::mmx | ft::sse | ft::sse2 | ft::sse3 |
                                       ft::ssse3 | ft::sse41 | ft::sse42 | ft::aes | ft::pclmulqdq |
                                       ft::avx | ft::avx2 | ft::bmi1 | ft::bmi2 | ft::popcnt |
                                       ft::adx | ft::rdrand | ft::sha | ft::avx512_all;

TEST(CpuFeatures, ModernProcessorKeepsEveryFeatureAndGetsTheShaRoutine) {
  synthetic_cpu cpu = modern();
  const cpu_features f = detect_cpu_features(cpu);
  EXPECT_EQ(f.word1, kModernWord1);
  EXPECT_EQ(f.word2, 0u);
  // With SHA present, the SHA-extension routine is chosen.
  EXPECT_EQ(sha256_select_routine(f), &sha256_blocks_shaext);
}

TEST(CpuFeatures, NoCpuidOrAFaultingCpuidMeansNoFeatures) {
  synthetic_cpu absent = modern();
  absent.cpuid_present = false;
  EXPECT_EQ(detect_cpu_features(absent), cpu_features{});

  synthetic_cpu faulting = modern();
  faulting.cpuid_faults = true;
  // A faulting CPUID zeroes every leaf in read_leaves, so nothing survives.
  EXPECT_EQ(detect_cpu_features(faulting), cpu_features{});
}

TEST(CpuFeatures, MaximumBasicLeafBelowSevenMeansNoLeafSevenFeatures) {
  synthetic_cpu cpu = modern();
  cpu.leaves[0].eax = 6;
  const cpu_features f = detect_cpu_features(cpu);
  // With a maximum basic leaf of 6, leaf 7 is never even queried.
  EXPECT_EQ(cpu.leaves_read.count(7), 0u);
  EXPECT_EQ(f.word1 & (ft::avx2 | ft::bmi1 | ft::bmi2 | ft::sha | ft::adx | ft::avx512_all), 0u);
  EXPECT_NE(f.word1 & ft::avx, 0u);
  // With the leaf-7 features gone, the choice falls to SSSE3.
  EXPECT_EQ(sha256_select_routine(f), &sha256_blocks_ssse3);
}

TEST(CpuFeatures, AvxStateNotEnabledByTheOsTurnsOffAvxAndWhatBuildsOnIt) {
  for (const bool faults : {false, true}) {
    synthetic_cpu cpu = modern();
    cpu.xcr0 = 0x3;  // x87 and SSE state only
    cpu.xgetbv_faults = faults;
    const cpu_features f = detect_cpu_features(cpu);
    const std::uint32_t built_on_avx = ft::avx | ft::avx2 | ft::bmi1 | ft::bmi2 | ft::adx |
                                       ft::avx512f | ft::avx512bw | ft::avx512dq | ft::avx512vl |
                                       ft::avx512cd | ft::avx512vbmi;
    EXPECT_EQ(f.word1 & built_on_avx, 0u);
    // SHA needs only SSE4.1, so it survives the loss of AVX.
    EXPECT_NE(f.word1 & ft::sha, 0u);
    // SHA still wins; without it the choice is SSSE3.
    EXPECT_EQ(sha256_select_routine({f.word1 & ~ft::sha, f.word2}), &sha256_blocks_ssse3);
  }
  synthetic_cpu no_osxsave = modern();
  // Clearing bit 27 takes the branch that drops AVX, AVX2 and AVX-512F without calling XGETBV.
  no_osxsave.leaves[1].ecx &= ~bit(27);
  const cpu_features f = detect_cpu_features(no_osxsave);
  EXPECT_EQ(f.word1 & (ft::avx | ft::avx2 | ft::avx512f), 0u);
}

TEST(CpuFeatures, AvxModelBitOnlyForIntelFamilySixModelsOfTheList) {
  const struct {
    const char* vendor;
    std::uint32_t signature;
    bool expected;
  } cases[] = {
      {"GenuineIntel", 0x000306A9, true},   // model 0x3A
      {"GenuineIntel", 0x000206A7, true},   // model 0x2A
      {"GenuineIotel", 0x000406F1, true},   // model 0x4F, the ninth letter altered
      {"GenuineIntel", 0x000306C3, false},  // model 0x3C
      {"GenuineIntel", 0x00F006A0, false},  // extended family set
      {"AuthenticAMD", 0x000306A9, false},
  };
  for (const auto& c : cases) {
    synthetic_cpu cpu = modern(c.vendor);
    cpu.leaves[1].eax = c.signature;
    // With BMI2 and SHA removed, the choice comes down to the AVX-model bit.
    cpu.leaves[7].ebx &= ~(bit(8) | bit(29));  // no BMI2, no SHA
    const cpu_features f = detect_cpu_features(cpu);
    // Streams the vendor and signature so a failing case can be identified.
    EXPECT_EQ((f.word2 & feature2::intel_avx_model) != 0, c.expected) << c.vendor << c.signature;
    EXPECT_EQ(sha256_select_routine(f), c.expected ? &sha256_blocks_avx : &sha256_blocks_ssse3);
  }
}

TEST(CpuFeatures, XopOnlyForAmdWithAvx) {
  synthetic_cpu amd = modern();
  amd.leaves[0x80000001].ecx = bit(11);
  EXPECT_NE(detect_cpu_features(amd).word1 & ft::xop, 0u);

  synthetic_cpu intel = modern("GenuineIntel");
  intel.leaves[0x80000001].ecx = bit(11);
  EXPECT_EQ(detect_cpu_features(intel).word1 & ft::xop, 0u);

  synthetic_cpu amd_without_avx = modern();
  amd_without_avx.leaves[0x80000001].ecx = bit(11);
  amd_without_avx.leaves[1].ecx &= ~bit(28);
  EXPECT_EQ(detect_cpu_features(amd_without_avx).word1 & ft::xop, 0u);
}

TEST(CpuFeatures, ProbeResultsClearWhatTheirFeatureAffects) {
  const struct {
    probe_kind kind;
    probe_outcome outcome;
    std::uint32_t expected_word1;
  } cases[] = {
      {probe_kind::ssse3, probe_outcome::wrong, 0},
      {probe_kind::sha, probe_outcome::wrong, 0},
      {probe_kind::avx2, probe_outcome::faulted, 0},
      {probe_kind::popcnt, probe_outcome::wrong, kModernWord1 & ~ft::popcnt},
      {probe_kind::aes, probe_outcome::wrong, kModernWord1 & ~ft::aes},
      {probe_kind::pclmulqdq, probe_outcome::wrong, kModernWord1 & ~ft::pclmulqdq},
      {probe_kind::avx512bw, probe_outcome::wrong, kModernWord1 & ~ft::avx512_all},
      {probe_kind::avx512f, probe_outcome::wrong, kModernWord1 & ~ft::avx512_all},
      {probe_kind::rdrand, probe_outcome::faulted, kModernWord1 & ~ft::rdrand},
      {probe_kind::avx512vl, probe_outcome::faulted, 0},
  };
  // Each case breaks one probe on a fresh modern processor. Any fault gives 0, and so does a wrong
  // result for a both_words feature. An own_bit feature loses one bit, an AVX-512 feature loses
  // the whole group, and RDRAND goes only on a fault.
  for (const auto& c : cases) {
    synthetic_cpu cpu = modern();
    cpu.outcomes[c.kind] = c.outcome;
    const cpu_features f = detect_cpu_features(cpu);
    EXPECT_EQ(f.word1, c.expected_word1) << static_cast<int>(c.kind);
  }
}

TEST(CpuFeatures, FailedMmxProbeClearsEverythingAndLeavesMmxState) {
  for (const probe_outcome outcome : {probe_outcome::wrong, probe_outcome::faulted}) {
    synthetic_cpu cpu = modern();
    cpu.outcomes[probe_kind::mmx] = outcome;
    EXPECT_EQ(detect_cpu_features(cpu), cpu_features{});
    // EMMS runs once even though the result is empty.
    EXPECT_EQ(cpu.emms_calls, 1);
  }
}

TEST(CpuFeatures, AvxFiveTwelveNeedsTheOsToSaveTheWideState) {
  synthetic_cpu cpu = modern();
  cpu.xcr0 = 0x7;  // AVX but no opmask or ZMM state
  const cpu_features f = detect_cpu_features(cpu);
  EXPECT_EQ(f.word1 & (ft::avx512f | ft::avx512bw | ft::avx512vl), 0u);
  // AVX2 needs only the 0x6 state bits, so it survives.
  EXPECT_NE(f.word1 & ft::avx2, 0u);
}

// The Centaur leaves of a VIA processor with the hash, crypt and random
// units present and enabled.
synthetic_cpu via(std::uint32_t signature) {
  // Built on modern() so that SSE is present, which detection requires before looking for PadLock.
  synthetic_cpu cpu = modern("CentaurHauls");
  cpu.leaves[1].eax = signature;
  cpu.leaves[0xC0000000].eax = 0xC0000001;
  // Both flag bits of each of the three units.
  cpu.leaves[0xC0000001].edx = bit(2) | bit(3) | bit(6) | bit(7) | bit(10) | bit(11);
  return cpu;
}

TEST(CpuFeatures, PadLockUnitsAreDetectedAndChecked) {
  // 0x6A9 lies outside 0x6F0..0x6FF, so the padding variant is checked.
  synthetic_cpu padding_engine = via(0x6A9);
  cpu_features f = detect_cpu_features(padding_engine);
  EXPECT_EQ(f.word1 & ft::padlock_all, ft::padlock_all);
  EXPECT_EQ(f.word2 & feature2::padlock_whole_blocks, 0u);
  EXPECT_EQ(padding_engine.ops.rng_stores, 1);

  synthetic_cpu whole_block_engine = via(0x6F5);
  f = detect_cpu_features(whole_block_engine);
  EXPECT_NE(f.word2 & feature2::padlock_whole_blocks, 0u);

  synthetic_cpu wrong_hash = via(0x6A9);
  wrong_hash.ops.good_hash = false;
  f = detect_cpu_features(wrong_hash);
  EXPECT_EQ((f.word1 | f.word2) & ft::padlock_all, 0u);
  // Features outside PadLock are unaffected by a failed hash check.
  EXPECT_EQ(f.word1, kModernWord1);

  synthetic_cpu wrong_crypt = via(0x6A9);
  wrong_crypt.ops.good_crypt = false;
  // A bad crypt answer removes only the crypt bit.
  EXPECT_EQ(detect_cpu_features(wrong_crypt).word1 & ft::padlock_all,
            ft::padlock_hash | ft::padlock_rng);

  synthetic_cpu faulting = via(0x6F5);
  // Throwing inside the guarded run makes the guard report a fault, so detect_padlock returns
  // nothing.
  faulting.ops.fault = true;
  f = detect_cpu_features(faulting);
  EXPECT_EQ((f.word1 | f.word2) & ft::padlock_all, 0u);

  synthetic_cpu no_centaur_leaves = modern();
  // Without the Centaur leaves, no PadLock bit is set.
  EXPECT_EQ(detect_cpu_features(no_centaur_leaves).word1 & ft::padlock_all, 0u);
}

// The kernel's view of this processor, from /proc/cpuinfo.
std::set<std::string> kernel_flags() {
  // Uses the first line that starts with "flags" and splits the text after its colon into words.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind from position 0 acts as a starts-with test.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  }
  return {};
}

TEST(CpuFeatures, ThisProcessorAgreesWithTheKernel) {
  const std::set<std::string> flags = kernel_flags();
  // Skips when /proc/cpuinfo is missing or has no flags line.
  if (flags.empty()) GTEST_SKIP() << "needs /proc/cpuinfo";
  const cpu_features f = detect_cpu_features();
  const std::pair<const char*, std::uint32_t> checked[] = {
      {"sse2", ft::sse2},           {"ssse3", ft::ssse3},     {"sse4_1", ft::sse41},
      {"sse4_2", ft::sse42},        {"aes", ft::aes},         {"avx", ft::avx},
      {"avx2", ft::avx2},           {"bmi1", ft::bmi1},       {"bmi2", ft::bmi2},
      {"sha_ni", ft::sha},          {"avx512f", ft::avx512f}, {"popcnt", ft::popcnt},
      {"pclmulqdq", ft::pclmulqdq}, {"adx", ft::adx},
  };
  for (const auto& [flag, bit_value] : checked) {
    // Each listed flag must agree both ways: present in the kernel's list exactly when detection
    // kept the bit.
    EXPECT_EQ(flags.count(flag) != 0, (f.word1 & bit_value) != 0) << flag;
  }
  EXPECT_EQ(f.word1 & ft::padlock_all, 0u) << "no PadLock outside VIA processors";
}

}  // namespace
}  // namespace vrl::root::detail
