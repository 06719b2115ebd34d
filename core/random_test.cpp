/*
 * Checks the random pool against fixed seed sources whose bytes the tests hash themselves with the
 * portable SHA-256, then checks the process-wide pool and the machine's own sources. The
 * fixed-source tests rebuild the expected seed, each draw's stirred state and the GUID fields, and
 * compare them exactly. The other tests draw from eight threads at once, compare two native seeds,
 * and refuse each allocation of a first draw in turn.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/digest/sha256_portable.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::random {
namespace {

// Fixed answers; `available` switches the sources that may fail.
class fixed_sources final : public seed_sources {
 public:
  // When false, every source that can fail reports failure, but still writes its outputs; the seed
  // must ignore those outputs.
  bool available = true;
  std::uint64_t tsc = 0x1122334455667788;

  std::uint64_t system_time() override { return 0x01D9000000000001; }
  std::uint32_t process_id() override { return 4242; }
  std::uint32_t thread_id() override { return 4243; }
  bool memory_status(std::uint64_t& physical, std::uint64_t& page_file) override {
    physical = 1000;
    page_file = 2000;
    return available;
  }
  bool disk_free(std::uint64_t& bytes) override {
    bytes = 3000;
    return available;
  }
  bool system_times(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user) override {
    idle = 0x0000000A0000000B;
    kernel = 0x0000000C0000000D;
    user = 0x0000000E0000000F;
    return available;
  }
  bool performance_counter(std::uint64_t& counter) override {
    counter = 5000;
    return available;
  }
  std::uint64_t time_stamp_counter() override { return tsc; }
  bool os_random(std::uint8_t (&bytes)[8]) override {
    std::memcpy(bytes, "OSRANDOM", 8);
    return available;
  }
};

// Appends the low `size` bytes of `value`, least significant first: 4242 (0x1092) with size 4
// gives 0x92, 0x10, 0x00, 0x00.
void append_le(std::string& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out += static_cast<char>(value >> (8 * i));
}

std::string sha256(const std::string& message) {
  root::sha256_portable_context context;
  root::sha256_portable_init(context);
  root::sha256_portable_update(context, message.data(), message.size());
  std::uint8_t out[32];
  root::sha256_portable_final(out, context);
  return std::string(reinterpret_cast<const char*>(out), 32);
}

std::string seed_of(seed_sources& sources) {
  std::uint8_t seed[32];
  seed_pool(sources, seed);
  return std::string(reinterpret_cast<const char*>(seed), 32);
}

TEST(SeedPool, FeedsEverySourceInOrderAsLittleEndianBytes) {
  fixed_sources sources;
  std::string expected;
  append_le(expected, 0x01D9000000000001, 8);
  append_le(expected, 4242, 4);
  append_le(expected, 4243, 4);
  append_le(expected, 1000, 8);
  append_le(expected, 2000, 8);
  append_le(expected, 3000, 8);
  // Each processor time is expected as its high 32-bit half, then its low half, so idle
  // 0x0000000A0000000B contributes 0xA and then 0xB.
  for (std::uint32_t half : {0xA, 0xB, 0xC, 0xD, 0xE, 0xF}) append_le(expected, half, 4);
  append_le(expected, 5000, 8);
  append_le(expected, 0x1122334455667788, 8);
  expected += "OSRANDOM";
  EXPECT_EQ(seed_of(sources), sha256(expected));
}

TEST(SeedPool, FailingSourcesOnlyLeaveTheirBytesOut) {
  fixed_sources sources;
  sources.available = false;  // no OS generator, memory, disk, times or counter
  std::string expected;
  append_le(expected, 0x01D9000000000001, 8);
  append_le(expected, 4242, 4);
  append_le(expected, 4243, 4);
  // Only the system time, process id, thread id and time-stamp counter remain in the expected
  // seed.
  append_le(expected, 0x1122334455667788, 8);
  EXPECT_EQ(seed_of(sources), sha256(expected));
}

TEST(Pool, EachDrawStirsThePoolTheLastOneLeftEvenWhenTheCounterStands) {
  fixed_sources sources;
  pool p(sources);
  std::string state = seed_of(sources);
  std::set<std::uint64_t> seen;
  // Each draw hashes the current state followed by the little-endian counter. The drawn value is
  // the first eight bytes of the new state. The counter never changes here, so all three values
  // differ only because the state changes.
  for (int i = 0; i < 3; ++i) {
    std::string input = state;
    append_le(input, sources.tsc, 8);
    state = sha256(input);
    std::uint64_t expected = 0;
    // Byte 0 ends up least significant: the value is read little-endian.
    for (int b = 7; b >= 0; --b) expected = expected << 8 | static_cast<std::uint8_t>(state[b]);
    const std::uint64_t value = p.next_u64();
    EXPECT_EQ(value, expected);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Pool, GuidTakesItsFieldsFromTwoDrawsWithVersionAndVariant) {
  fixed_sources sources;
  // Fixed sources give the same seed every time, so a second pool repeats the reference pool's
  // draws exactly.
  pool reference(sources);
  const std::uint64_t first = reference.next_u64();
  const std::uint64_t second = reference.next_u64();
  pool p(sources);
  const win::GUID g = p.make_guid();
  EXPECT_EQ(g.Data1, static_cast<std::uint32_t>(first));
  EXPECT_EQ(g.Data2, static_cast<std::uint16_t>(first >> 32));
  // Bits 48 to 59 of the first draw with version nibble 4 on top: 0xABCD... gives 0x4BCD.
  EXPECT_EQ(g.Data3, ((first >> 48) & 0x0FFF) | 0x4000);
  // The top two bits are forced to 10: a low byte of 0xFF gives 0xBF, and 0x00 gives 0x80.
  EXPECT_EQ(g.Data4[0], ((second & 0xFF) & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(g.Data4[i], static_cast<std::uint8_t>(second >> (8 * i)));
}

TEST(Random, GuidsFromEightThreadsAreVersionFourAndDistinct) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::vector<win::GUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own list, so the lists need no lock; the shared process pool is
    // the object under test.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(make_guid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t, std::string>> distinct;
  for (const auto& list : made) {
    for (const win::GUID& g : list) {
      EXPECT_EQ(g.Data3 >> 12, 4);
      EXPECT_EQ(g.Data4[0] >> 6, 2);  // high nibble 8, 9, A or B
      distinct.emplace(g.Data1, g.Data2, g.Data3,
                       std::string(reinterpret_cast<const char*>(g.Data4), 8));
    }
  }
  // 8 threads times 500 GUIDs: all 4000 must differ in at least one field.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Random, NativeSourcesBuildASeedAndDrawsDiffer) {
  std::uint8_t a[32], b[32];
  seed_pool(a);
  seed_pool(b);
  EXPECT_NE(std::memcmp(a, b, 32), 0);  // the clocks and the OS generator moved
  EXPECT_NE(next_u64(), next_u64());
}

// The first draw seeds the pool from the machine's sources, some of which
// allocate: where memory runs short then (one allocation refused in turn),
// the draw still answers.
TEST(Random, AFirstDrawWhereMemoryRunsShortStillAnswers) {
  if (!testing::RefusedAllocation::usable())
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  // Refuses allocation after + 1 of a fresh pool's first draw. The loop ends at the first draw
  // that made fewer allocations than that, so none was refused.
  for (std::size_t after = 0;; ++after) {
    SCOPED_TRACE("allocation " + std::to_string(after + 1) + " refused");
    pool fresh(native_seed_sources());
    bool refused = false;
    {
      const testing::RefusedAllocation refusal(1, after);
      fresh.next_u64();
      refused = refusal.refused();
    }
    if (!refused) break;
  }
}

}  // namespace
}  // namespace vrl::random
