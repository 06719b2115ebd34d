/*
 * Tests DeflateCompressor against a string-backed DeflateIo, checking every output by inflating it
 * again. StringIo serves its input in pieces no larger than a chosen size, can fail reads from a
 * given offset or fail every write, and can set a cancel flag after its first read. The cases
 * cover round trips and the text judgement, growth on random data, the empty stream, cancel before
 * and during an entry, reuse of one state after failures, and zlib state the coder allocator
 * refuses.
 */
#include "collection/zip/deflate_compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>

#include "collection/zip/coder_memory.h"
#include "collection/zip/testing/zip_inspect.h"
#include "platform/shortages.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::support_fwk {
namespace {

using testing::Inflate;

// Feeds a string in pieces of a chosen size and collects the output.
class StringIo : public DeflateIo {
 public:
  explicit StringIo(std::string input, std::size_t piece = 1 << 20)
      : input_(std::move(input)), piece_(piece) {}
  std::ptrdiff_t Read(void* buffer, std::size_t size) override {
    ++reads;
    // The failure depends on the offset consumed so far: with 65536-byte pieces and failReadAt at
    // 128 KiB, two reads succeed and the third answers -1.
    if (failReadAt >= 0 && static_cast<std::ptrdiff_t>(at_) >= failReadAt) return -1;
    // Each read gives the least of what the compressor asks, the piece size and what remains, so
    // it answers 0 once the input is used up.
    const std::size_t n = std::min({size, piece_, input_.size() - at_});
    std::memcpy(buffer, input_.data() + at_, n);
    at_ += n;
    // Setting the flag inside the read lets the compressor take this piece but stop before asking
    // for another.
    if (cancelAfterFirstRead != nullptr) cancelAfterFirstRead->cancel = 1;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool Write(const void* data, std::size_t size) override {
    // Holds the compressor to its promise that output leaves in pieces of at most 16 KiB.
    EXPECT_LE(size, 16u * 1024);
    if (failWrite) return false;
    output.append(static_cast<const char*>(data), size);
    return true;
  }
  std::size_t consumed() const { return at_; }

  std::string output;
  int reads = 0;
  std::ptrdiff_t failReadAt = -1;
  bool failWrite = false;
  ZipProgress* cancelAfterFirstRead = nullptr;

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(std::size_t n) {
  std::string s;
  std::mt19937 rng(7);
  // The fixed seed makes every call with the same n return the same text, which the last test
  // relies on when it compares Text(1000) with a second Text(1000); all the words' bytes lie in
  // 7-127, so such input is judged text.
  static const char* words[] = {"support ", "package ", "collect\r\n", "zip ", "level 8 ", "log\t"};
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

TEST(DeflateCompressor, RoundTripsAndJudgesText) {
  struct Case {
    const char* what;
    std::string input;
    bool text;
  } cases[] = {
      {"empty", "", true},
      {"one byte", "A", true},
      {"one binary byte", std::string(1, '\x01'), false},
      {"text over 64 KiB", Text(200 * 1024), true},
      {"1 MiB random", RandomBytes(1 << 20, 1), false},
      // Only the first 64 KiB decide: text there, binary after.
      {"text then binary", Text(64 * 1024) + RandomBytes(256 * 1024, 2), true},
      // A quarter of binary bytes is still text; one more is not.
      {"B = A / 4", std::string(400, 'a') + std::string(100, '\x80'), true},
      {"B = A / 4 + 1", std::string(400, 'a') + std::string(101, '\x80'), false},
  };
  DeflateCompressor compressor;  // one state for all, as one archive uses it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringIo io(c.input, 5000);  // short reads: the sample spans several
    DeflateEntryResult result;
    ASSERT_EQ(compressor.CompressEntry(io, nullptr, result), DeflateStatus::Done);
    EXPECT_EQ(result.compressedSize, io.output.size());
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(Inflate(io.output), c.input);
  }
}

TEST(DeflateCompressor, IncompressibleDataGrowsByLittleMoreThanBlockHeaders) {
  const std::string input = RandomBytes(1 << 20, 3);
  DeflateCompressor compressor;
  StringIo io(input);
  DeflateEntryResult result;
  ASSERT_EQ(compressor.CompressEntry(io, nullptr, result), DeflateStatus::Done);
  // At most a thousandth more than the input: for 1 MiB of random bytes that is 1048 extra bytes.
  EXPECT_LE(io.output.size(), input.size() + input.size() / 1000);
  EXPECT_LE(io.output.size(), compressor.Bound(input.size()));
  EXPECT_EQ(Inflate(io.output), input);
}

TEST(DeflateCompressor, EmptyInputIsOneShortFinalBlock) {
  DeflateCompressor compressor;
  StringIo io("");
  DeflateEntryResult result;
  ASSERT_EQ(compressor.CompressEntry(io, nullptr, result), DeflateStatus::Done);
  EXPECT_EQ(io.output, std::string("\x03\x00", 2));  // fixed codes, end of block
}

TEST(DeflateCompressor, CancelStopsReadingAndStillFinishesTheStream) {
  const std::string input = Text(1 << 20);
  DeflateCompressor compressor;
  ZipProgress state;
  state.cancel = 1;
  StringIo before(input, 65536);
  DeflateEntryResult result;
  ASSERT_EQ(compressor.CompressEntry(before, &state, result), DeflateStatus::Done);
  // With cancel already set, not one read happens and the output is a finished empty stream.
  EXPECT_EQ(before.reads, 0);
  EXPECT_EQ(Inflate(before.output), "");

  state.cancel = 0;
  StringIo midway(input, 65536);
  midway.cancelAfterFirstRead = &state;
  ASSERT_EQ(compressor.CompressEntry(midway, &state, result), DeflateStatus::Done);
  // The flag is set inside the first read, so exactly one read happens and the output inflates to
  // just the 65536 bytes that read consumed.
  EXPECT_EQ(midway.reads, 1);
  EXPECT_EQ(Inflate(midway.output), input.substr(0, midway.consumed()));
}

TEST(DeflateCompressor, ReadAndWriteFailuresStopTheEntryAndTheStateIsReusable) {
  const std::string input = RandomBytes(300 * 1024, 4);
  DeflateCompressor compressor;
  DeflateEntryResult result;
  StringIo bad_read(input, 65536);
  // The read fails partway through, after output may already be pending, and the write case fails
  // at the first output piece.
  bad_read.failReadAt = 128 * 1024;
  EXPECT_EQ(compressor.CompressEntry(bad_read, nullptr, result), DeflateStatus::ReadFailed);
  StringIo bad_write(input);
  bad_write.failWrite = true;
  EXPECT_EQ(compressor.CompressEntry(bad_write, nullptr, result), DeflateStatus::WriteFailed);

  // Nothing of the failed entries' input leaks into the next one.
  StringIo good("next");
  ASSERT_EQ(compressor.CompressEntry(good, nullptr, result), DeflateStatus::Done);
  EXPECT_EQ(Inflate(good.output), "next");
}

// zlib's state comes through the coders' allocator: a piece of it the
// system refuses runs the program's handler, so memory that ran short is
// noted, and the compressor is not made; the next one is.
TEST(DeflateCompressor, StateTheSystemRefusesIsMemoryThatRanShort) {
  // Each value makes a different one of the next four coder allocations fail; whichever it is,
  // construction must throw and exactly one memory shortage must be noted.
  for (const unsigned failing : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(failing);
    const testing::ProgramNewHandler handler;
    const platform::shortage_scope met;
    FailCoderAllocationForTesting(failing);
    EXPECT_THROW(DeflateCompressor(), std::bad_alloc);
    // Turned off before the count is checked and the next compressor is built, so that one gets
    // all of its memory.
    FailCoderAllocationForTesting(0);
    EXPECT_EQ(met.counts()[platform::shortage::memory], 1u);
    // A compressor built right after the failure works normally, so a refused allocation leaves
    // nothing behind that breaks later ones.
    DeflateCompressor compressor;
    StringIo io(Text(1000));
    DeflateEntryResult result;
    ASSERT_EQ(compressor.CompressEntry(io, nullptr, result), DeflateStatus::Done);
    EXPECT_EQ(Inflate(io.output), Text(1000));
  }
}

}  // namespace
}  // namespace vrl::support_fwk
