/*
 * Tests the guard-page chunking and the whole-block mode of the PadLock hash context without
 * PadLock hardware. software_padlock does the same SHA-256 work in software but reads the tail
 * bytes from memory, so a chunk placed against the guard page really faults; it also records each
 * padded call's count. The fixture fills 64 KiB of data from a fixed seed and configures an engine
 * with the PadLock hash feature, the system page size and these operations. It then compares
 * hashes on that engine with the portable reference. Other behaviours and spoiled engines check
 * that any outcome but a guard-page fault, and any missing hook or region, ends in software with
 * the same digest.
 */
#include "core/internal/padlock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "core/digest/hash.h"
#include "core/internal/hash_engine.h"
#include "core/testing/digest_test_support.h"
#include "platform/win32.h"

namespace vrl::root::detail {
namespace {

// The PadLock hash instructions in software, reading their input the way the
// hardware does: block by block from the source, then the tail, so the
// padded mode really faults when the tail lies in the guard page.
class software_padlock final : public padlock_ops {
 public:
  enum class behaviour {
    faithful,         // as the hardware
    fault_elsewhere,  // hashes a block, then faults outside the guard page
    never_faults,     // pads a zero tail instead of reading it
  };
  // The padded operation reads this on every call, so tests set it before hashing.
  behaviour how = behaviour::faithful;
  void* elsewhere = nullptr;  // an inaccessible page of the test's own

  // Counts of the padded calls, recorded before anything can fault.
  mutable std::size_t padded_counts[16] = {};
  mutable int padded_calls = 0;
  mutable std::size_t whole_block_total = 0;

  void phe_sha256_with_padding(const std::uint8_t* source, void* state,
                               std::size_t count) const override {
    // Only the first 16 counts are kept; padded_calls keeps counting past them.
    if (padded_calls < 16) padded_counts[padded_calls] = count;
    ++padded_calls;
    auto* h = static_cast<std::uint32_t*>(state);
    const std::size_t whole = count / 64;
    // This hashes one block into the state and then reads from the inaccessible page, so the fault
    // lies outside the guard page and hash_before_guard_page reports failure.
    if (how == behaviour::fault_elsewhere) {
      sha256_blocks_x86(h, source, 1);
      read_byte(static_cast<const std::uint8_t*>(elsewhere));
    }
    sha256_blocks_x86(h, source, whole);
    // For a count of 16385 the loop below reads byte 16384, which lies in the guard page, so the
    // fault comes before any padding, as with the hardware.
    std::uint8_t tail[128] = {};
    const std::size_t rest = count % 64;
    for (std::size_t i = 0; i < rest; ++i) {
      // never_faults reads nothing past the whole blocks, so the call returns normally and
      // hash_before_guard_page treats the run as failed.
      tail[i] = how == behaviour::never_faults ? 0 : read_byte(source + 64 * whole + i);
    }
    // The padding of a message of count bytes.
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 fits in one block, while a
    // rest of 56 needs a second block.
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(count) * 8;
    // Writes the bit count big-endian into the last 8 bytes, with the lowest byte last.
    for (int i = 0; i < 8; ++i)
      tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    sha256_blocks_x86(h, tail, tail_size / 64);
  }
  void phe_sha256_whole_blocks(const std::uint8_t* source, void* state,
                               std::size_t count) const override {
    // This counts bytes, not blocks, so 15 blocks add 960.
    whole_block_total += count * 64;
    sha256_blocks_x86(static_cast<std::uint32_t*>(state), source, count);
  }
  void phe_sha1_with_padding(const std::uint8_t*, void*, std::size_t) const override {}
  void phe_sha1_whole_blocks(const std::uint8_t*, void*, std::size_t) const override {}
  void ace_encrypt_ecb(const std::uint8_t*, std::uint8_t*, const void*, const void*,
                       std::size_t) const override {}
  void ace_encrypt_cbc(const std::uint8_t*, std::uint8_t*, const void*, const void*, std::uint8_t*,
                       std::size_t) const override {}
  std::uint32_t rng_store(void*) const override { return 0; }

 private:
  static std::uint8_t read_byte(const std::uint8_t* p) {
    // The volatile read keeps the access, and so the fault, from being optimised away.
    return *static_cast<const volatile std::uint8_t*>(p);
  }
};

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

class PadLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed keeps the data, and so any failure, reproducible.
    std::mt19937 random(11);
    data_.resize(64 * 1024);
    for (char& c : data_) c = static_cast<char>(random());
    // A second word of zero leaves out padlock_whole_blocks, so contexts use the guard-page mode.
    configure(0);
  }

  void configure(std::uint32_t word2) {
    // Starts from an empty engine, so nothing set by an earlier configure or spoil is left over.
    engine_ = hash_engine{};
    hash_engine_configure(engine_, {feature::padlock_hash, word2}, page_size(), &ops_);
  }

  std::string sha256_of(std::size_t length) {
    return testing::sha256_on(engine_, {std::string_view(data_).substr(0, length)});
  }
  std::string reference(std::size_t length) const {
    return testing::sha256_portable_of({std::string_view(data_).substr(0, length)});
  }

  std::string data_;
  software_padlock ops_;
  hash_engine engine_;
};

TEST_F(PadLock, GuardPageContextChunksSixteenKibibytes) {
  sha256 hash(engine_);
  hash.init();
  const padlock_context* hw = hash.context_ForTesting()->hardware;
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->chunk, 16u * 1024);
  // The data area ends at the guard page, so each chunk copied there faults on the byte after it.
  EXPECT_EQ(hw->guard_page, hw->data_area + hw->chunk);
  // The region is the 16 KiB data area plus one uncommitted guard page.
  EXPECT_EQ(hw->region_size, 16u * 1024 + page_size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(hw->state) % 16, 0u);
}

TEST_F(PadLock, ChunkInHardwareRemainderBelow1024InSoftware) {
  EXPECT_EQ(sha256_of(16 * 1024 + 1000), reference(16 * 1024 + 1000));
  // The 1000 bytes after the first chunk are below 1024 and go to software, so only one padded
  // call is made, with the chunk plus one byte.
  ASSERT_EQ(ops_.padded_calls, 1);
  EXPECT_EQ(ops_.padded_counts[0], 16u * 1024 + 1);
}

TEST_F(PadLock, RemainderOfAtLeast1024GoesToHardwareToo) {
  EXPECT_EQ(sha256_of(20 * 1024), reference(20 * 1024));
  // 20 KiB splits into one 16384-byte chunk and a 4096-byte rest, and each is passed with one byte
  // more.
  ASSERT_EQ(ops_.padded_calls, 2);
  EXPECT_EQ(ops_.padded_counts[0], 16u * 1024 + 1);
  EXPECT_EQ(ops_.padded_counts[1], 4u * 1024 + 1);
}

TEST_F(PadLock, SplitFeedsMatchTheWholeMessage) {
  const std::string expected = reference(data_.size());
  // Pieces below, at and just above one block, and one larger than the chunk, must all give the
  // digest of the whole data.
  for (std::size_t piece : {1, 63, 64, 65, 20000}) {
    EXPECT_EQ(testing::sha256_on(engine_, testing::split_into(data_, piece)), expected) << piece;
  }
}

TEST_F(PadLock, FaultAwayFromTheGuardPageFallsBackToSoftware) {
  const std::size_t page = page_size();
  void* elsewhere = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(elsewhere, MAP_FAILED);
  ops_.how = software_padlock::behaviour::fault_elsewhere;
  ops_.elsewhere = elsewhere;
  // The first chunk ends wrong; its bytes and all that follow go to software.
  EXPECT_EQ(sha256_of(data_.size()), reference(data_.size()));
  // Once the first chunk fails, the context is broken, so no padded call is made for the remaining
  // 48 KiB.
  EXPECT_EQ(ops_.padded_calls, 1);
  munmap(elsewhere, page);
}

TEST_F(PadLock, InstructionThatDoesNotFaultIsNotTrusted) {
  ops_.how = software_padlock::behaviour::never_faults;
  EXPECT_EQ(sha256_of(40 * 1024), reference(40 * 1024));
  // 40 KiB would take two chunks and a rest, so a single call shows the context was marked broken
  // after the chunk that did not fault.
  EXPECT_EQ(ops_.padded_calls, 1);
}

TEST_F(PadLock, WholeBlockEngineHashesInPlace) {
  configure(feature2::padlock_whole_blocks);
  sha256 hash(engine_);
  hash.init();
  ASSERT_NE(hash.context_ForTesting()->hardware, nullptr);
  EXPECT_EQ(hash.context_ForTesting()->hardware->region, nullptr);
  EXPECT_EQ(sha256_of(1000), reference(1000));
  EXPECT_EQ(ops_.padded_calls, 0);
  EXPECT_EQ(ops_.whole_block_total, 1024u);  // 15 whole blocks, then the padded last one
}

TEST_F(PadLock, FinalWithoutOutputReleasesTheHardwareContext) {
  sha256 hash(engine_);
  hash.init();
  ASSERT_NE(hash.context_ForTesting()->hardware, nullptr);
  hash.final(nullptr);
  EXPECT_EQ(hash.context_ForTesting()->hardware, nullptr);
}

int g_releases = 0;
// Any nonzero code counts as failure, so the reservation itself is refused.
std::uint32_t refuse_everything(void**, std::size_t, std::uint32_t, std::uint32_t) { return 8; }
std::uint32_t refuse_commit(void** address, std::size_t size, std::uint32_t type,
                            std::uint32_t protection) {
  // Only the commit is refused; the reservation goes through the real hook, so there is one to
  // give back.
  if (type == win::MEM_COMMIT) return 8;
  return reserve_commit_hook(address, size, type, protection);
}
std::uint32_t counting_release(void* address, std::size_t size, std::uint32_t type) {
  // Counts releases so the commit case can check that the reservation was given back exactly once.
  ++g_releases;
  return release_hook(address, size, type);
}

TEST_F(PadLock, NoHardwareContextWithoutItsRegionOrHooks) {
  // Each case spoils one thing padlock_context_create needs. With 64-byte blocks, 16 blocks fill a
  // 1024-byte page, which is refused.
  const struct {
    const char* what;
    void (*spoil)(hash_engine&);
  } cases[] = {
      {"engine never configured", [](hash_engine& e) { e.hooks = engine_hooks{}; }},
      {"no guarded call", [](hash_engine& e) { e.hooks.guarded_call = nullptr; }},
      {"page too small for 16 blocks", [](hash_engine& e) { e.page_size = 1024; }},
      {"reservation refused", [](hash_engine& e) { e.hooks.reserve_commit = &refuse_everything; }},
      {"commit refused",
       [](hash_engine& e) {
         e.hooks.reserve_commit = &refuse_commit;
         e.hooks.release = &counting_release;
       }},
  };
  for (const auto& c : cases) {
    // Each case is reconfigured, so it spoils a freshly configured engine rather than the previous
    // case's.
    configure(0);
    c.spoil(engine_);
    g_releases = 0;
    sha256 hash(engine_);
    hash.init();
    EXPECT_EQ(hash.context_ForTesting()->hardware, nullptr) << c.what;
    if (std::string(c.what) == "commit refused") {
      EXPECT_EQ(g_releases, 1);  // the reservation is given back
    }
    // The digest must still match when all hashing happens in software.
    EXPECT_EQ(sha256_of(20 * 1024), reference(20 * 1024)) << c.what;
  }
  // No case may reach the padded operation, since none of them got a hardware context.
  EXPECT_EQ(ops_.padded_calls, 0);
}

}  // namespace
}  // namespace vrl::root::detail
