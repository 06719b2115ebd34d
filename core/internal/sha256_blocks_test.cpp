/*
 * Checks the SHA-256 block routines against each other and against the code that chooses among
 * them. The first test runs each routine this processor supports on random, unaligned input from a
 * random starting state, and compares the result with sha256_blocks_x86. The second configures a
 * hash_engine with each routine's feature words, checks that sha256_select_routine picks that
 * routine, and then compares the digests of "" and "abc" with the standard values. The third feeds
 * made-up feature words to the selector. The last checks that a context made from an unconfigured
 * engine gets the portable routine and no hardware.
 */
#include "core/internal/sha256_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/internal/hash_engine.h"
#include "core/testing/digest_test_support.h"

namespace vrl::root::detail {
namespace {

namespace ft = feature;

struct routine_case {
  const char* name;
  sha256_block_routine routine;
  // Every bit here must be set in the processor's word1 for the routine to be run. The portable
  // routine needs none.
  std::uint32_t needs;  // word-1 features the routine executes
};

const routine_case kRoutines[] = {
    {"x86", &sha256_blocks_x86, 0},
    {"ssse3", &sha256_blocks_ssse3, ft::ssse3},
    {"avx", &sha256_blocks_avx, ft::ssse3 | ft::avx},
    {"avx_bmi", &sha256_blocks_avx_bmi, ft::ssse3 | ft::avx | ft::bmi1 | ft::bmi2},
    {"shaext", &sha256_blocks_shaext, ft::ssse3 | ft::sse41 | ft::sha},
};

// Detected once, on the first call, through a function-local static, and shared by every test.
const cpu_features& this_processor() {
  static const cpu_features features = detect_cpu_features();
  return features;
}

// All bits of needs must be present. A processor with SSSE3 but no AVX gives ssse3 for the avx
// case, which is not equal to ssse3|avx, so that case is skipped.
bool runs_here(const routine_case& r) { return (this_processor().word1 & r.needs) == r.needs; }

TEST(Sha256Blocks, EveryRoutineOfThisProcessorMatchesThePortableOneOnRandomInput) {
  // A fixed seed, so a failing trial repeats the same way on every run.
  std::mt19937_64 random(20240607);
  for (const routine_case& r : kRoutines) {
    if (!runs_here(r)) {
      std::printf("skipping %s: not on this processor\n", r.name);
      continue;
    }
    SCOPED_TRACE(r.name);
    for (int trial = 0; trial < 200; ++trial) {
      // Between 0 and 39 blocks. Zero checks that both routines leave the state as it was.
      const std::size_t blocks = random() % 40;
      // Unaligned on purpose: the input comes straight from callers' buffers.
      std::vector<std::uint8_t> data(blocks * 64 + 1);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      std::uint32_t expected[8], actual[8];
      // A random state rather than the standard initial value, so the routines are compared as
      // compressions in the middle of a message.
      for (int i = 0; i < 8; ++i) expected[i] = actual[i] = static_cast<std::uint32_t>(random());
      sha256_blocks_x86(expected, data.data() + 1, blocks);
      r.routine(actual, data.data() + 1, blocks);
      ASSERT_EQ(std::memcmp(expected, actual, sizeof expected), 0) << blocks << " blocks";
    }
  }
}

// Each routine of this processor, chosen by an engine whose feature words
// select it, gives the standard digests through vrl::root::sha256.
TEST(Sha256Blocks, EveryRoutineOfThisProcessorGivesTheStandardDigestsThroughTheInterface) {
  for (const routine_case& r : kRoutines) {
    if (!runs_here(r)) continue;
    SCOPED_TRACE(r.name);
    hash_engine engine;
    // intel_avx_model is included because, by the table below, the AVX routine without BMI2 is
    // chosen only with that word.
    hash_engine_configure(engine, {r.needs, feature2::intel_avx_model}, 4096);
    // Without this check the digests below could come from another routine.
    ASSERT_EQ(sha256_select_routine(engine.features), r.routine);
    EXPECT_EQ(testing::sha256_on(engine, {""}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(testing::sha256_on(engine, {"abc"}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

TEST(Sha256Blocks, SelectionFollowsTheFeatureWords) {
  const std::uint32_t base = ft::sse | ft::sse2 | ft::sse3;
  const struct {
    const char* what;
    cpu_features features;
    sha256_block_routine expected;
  } cases[] = {
      {"nothing", {0, 0}, &sha256_blocks_x86},
      {"SHA without SSSE3", {base | ft::sha | ft::avx | ft::bmi2, 0}, &sha256_blocks_x86},
      {"SSSE3 only", {base | ft::ssse3, 0}, &sha256_blocks_ssse3},
      {"SSSE3, SHA, AVX and BMI2",
       {base | ft::ssse3 | ft::sha | ft::avx | ft::bmi1 | ft::bmi2, 0},
       &sha256_blocks_shaext},
      {"AVX with BMI2",
       {base | ft::ssse3 | ft::avx | ft::bmi1 | ft::bmi2 | ft::avx2, 0},
       &sha256_blocks_avx_bmi},
      {"AVX without BMI2 (AMD)", {base | ft::ssse3 | ft::avx, 0}, &sha256_blocks_ssse3},
      {"AVX without BMI2 (Intel model list)",
       {base | ft::ssse3 | ft::avx, feature2::intel_avx_model},
       &sha256_blocks_avx},
      {"Intel model list without AVX",
       {base | ft::ssse3, feature2::intel_avx_model},
       &sha256_blocks_ssse3},
      {"BMI2 without AVX", {base | ft::ssse3 | ft::bmi2, 0}, &sha256_blocks_ssse3},
      {"PadLock bits do not choose the routine",
       {base | ft::ssse3 | ft::padlock_hash, feature2::padlock_whole_blocks},
       &sha256_blocks_ssse3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_select_routine(c.features), c.expected) << c.what;
  }
}

TEST(Sha256Blocks, ContextsBeforeConfigurationUseThePortableRoutine) {
  const hash_engine empty{};
  sha256_context context;
  sha256_context_init(context, empty);
  EXPECT_EQ(context.routine, &sha256_blocks_x86);
  EXPECT_EQ(context.hardware, nullptr);
}

}  // namespace
}  // namespace vrl::root::detail
