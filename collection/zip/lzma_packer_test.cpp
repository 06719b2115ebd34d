/*
 * Tests lzma_packer by round trips through its own buffer coding, by exchange with the xz
 * command-line tool in its lzma format, and by bad headers, cut streams, declared sizes that lie,
 * file and handle targets, and refused allocations. The helpers build deterministic inputs, read
 * whole files, and read or write the 8-byte little-endian declared size that sits at offset 5 of
 * the header. Tests that touch disk work inside a TempFolder, and xz runs through a shell as a
 * child process, so it must be installed.
 */
#include "collection/zip/lzma_packer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "collection/zip/coder_memory.h"
#include "core/files/file_handle.h"
#include "core/testing/child_output.h"
#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"
#include "platform/shortages.h"
#include "platform/testing/allocation_failures.h"
#include "platform/win32.h"

namespace vrl::packers {
namespace {

using bytes = std::vector<std::uint8_t>;
using testing::ExpectError;
using testing::TempFolder;

bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, so a
// later comparison fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Seeded, so every run makes the same bytes. Each byte is the low 8 bits of one 32-bit draw, and
// data like this barely compresses.
bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Numbered lines that repeat a fixed sentence, so the text compresses well. The resize cuts the
// last line to give exactly n bytes, and n = 0 gives an empty string.
std::string text_bytes(std::size_t n) {
  std::string out;
  for (std::size_t line = 0; out.size() < n; ++line)
    out += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\r\n";
  out.resize(n);
  return out;
}

// Goes from byte 12 down to byte 5, shifting each in below the last, so byte 5 is the least
// significant. For example, bytes 0x10 0x27 followed by six zeros read as 10,000.
std::uint64_t declared_size(const bytes& packed) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | packed[5 + i];
  return value;
}

// The inverse of declared_size: byte 5 + i gets bits 8i to 8i + 7 of the size.
void set_declared_size(bytes& packed, std::uint64_t size) {
  for (int i = 0; i < 8; ++i) packed[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

// What `xz --format=lzma` makes of `content`: unknown size and an end mark.
bytes xz_lzma(const TempFolder& t, const std::string& content) {
  t.write("xz_in", content);
  const auto run = testing::run_child("xz --format=lzma -6 -c '" + t.native("xz_in") + "' > '" +
                                      t.native("xz_out") + "'");
  // A nonzero status only records a failure; the function still returns whatever the output file
  // holds.
  EXPECT_EQ(run.status, 0) << "xz is needed (scripts/install-deps.sh)";
  return to_bytes(read_file(t.native("xz_out")));
}

TEST(LzmaPacker, OwnOutputRoundTripsAndDeclaresItsSize) {
  lzma_packer packer;  // one packer for all: its encoder is reused
  const std::string text = text_bytes(300'000);
  const std::vector<bytes> inputs = {bytes{}, bytes{'x'}, random_bytes(1 << 20, 7), to_bytes(text)};
  for (const bytes& input : inputs) {
    // An empty vector's data() may be null, and the packer rejects a null pointer with 87 even for
    // size 0, so an empty literal supplies a non-null pointer.
    const void* data = input.empty() ? static_cast<const void*>("") : input.data();
    const bytes packed = packer.compress_to_buffer(data, input.size());
    ASSERT_GE(packed.size(), lzma_packer::header_size);
    EXPECT_EQ(declared_size(packed), input.size());
    EXPECT_EQ(packer.decompress_to_buffer(packed.data(), packed.size()), input);
    // A packer that has never coded decodes the same bytes, so the output does not depend on state
    // left in `packer`.
    lzma_packer fresh;
    EXPECT_EQ(fresh.decompress_to_buffer(packed.data(), packed.size()), input);
  }
  const bytes packed = packer.compress_to_buffer(text.data(), text.size());
  // The 300,000 bytes of repetitive text must pack to fewer than 30,000 bytes.
  EXPECT_LT(packed.size(), text.size() / 10);
}

TEST(LzmaPacker, XzMadeDataDecodesAndOurOutputDecodesWithXz) {
  TempFolder t;
  lzma_packer packer;
  // The cases are empty input, text, and 3 << 20 = 3,145,728 copies of one byte.
  for (const std::string& content :
       {std::string(), text_bytes(200'000), std::string(3 << 20, 'a')}) {
    const bytes packed = xz_lzma(t, content);
    ASSERT_GE(packed.size(), lzma_packer::header_size);
    // xz declares all bits set, so decoding these streams depends on the end mark alone.
    EXPECT_EQ(declared_size(packed), lzma_packer::unknown_size);
    EXPECT_EQ(packer.decompress_to_buffer(packed.data(), packed.size()), to_bytes(content));

    // The other direction: xz must accept the packer's header, which gives a known size.
    const bytes ours = packer.compress_to_buffer(content.data(), content.size());
    t.write("ours.lzma", std::string(ours.begin(), ours.end()));
    const auto run = testing::run_child("xz --format=lzma -dc '" + t.native("ours.lzma") + "' > '" +
                                        t.native("ours.out") + "'");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(t.native("ours.out")), content);
  }
}

TEST(LzmaPacker, HeaderAndStreamErrors) {
  lzma_packer packer;
  // Twelve bytes is one short of header_size (13), hence error 13.
  const bytes twelve(12, 0);
  ExpectError([&] { packer.decompress_to_buffer(twelve.data(), twelve.size()); }, 13,
              "Unable to read LZMA header!");
  ExpectError([&] { packer.decompress_to_buffer(nullptr, 20); }, 87, "");
  ExpectError([&] { packer.decompress_to_handle(twelve.data(), 12, files::file_handle()); }, 87,
              "");
  ExpectError([&] { packer.compress_to_buffer(nullptr, 0); }, 87, "");
  ExpectError([&] { packer.not_supported(); }, 120, "");

  bytes bad_props = packer.compress_to_buffer("abc", 3);
  // The first property byte is valid only below 9 * 5 * 5 = 225, so 225 is the smallest value the
  // SDK rejects. The SDK's result code, 4, comes through as the error.
  bad_props[0] = 225;  // lc/lp/pb beyond 9 * 5 * 5
  ExpectError([&] { packer.decompress_to_buffer(bad_props.data(), bad_props.size()); }, 4,
              "Unable to allocate LZMA context!");

  // The stream cut short: known size, and unknown size (no end mark).
  const std::string text = text_bytes(100'000);
  TempFolder t;
  for (bytes packed : {packer.compress_to_buffer(text.data(), text.size()), xz_lzma(t, text)}) {
    // Halving leaves the known-size stream short of its declared size and xz's stream without its
    // end mark; both fail with error 1.
    packed.resize(packed.size() / 2);
    ExpectError([&] { packer.decompress_to_buffer(packed.data(), packed.size()); }, 1,
                "The LZMA stream has ended prematurely!");
  }
}

TEST(LzmaPacker, DeclaredSizeBeyondTheStreamEndsAtItsMarkAndBelowItFails) {
  TempFolder t;
  lzma_packer packer;
  const std::string text = text_bytes(50'000);
  bytes packed = xz_lzma(t, text);  // ends with its mark
  // 150,000 bytes are declared for a stream that holds 50,000. Decoding stops at the mark without
  // error, and a file sized ahead is cut back to 50,000 bytes.
  set_declared_size(packed, text.size() + 100'000);
  packer.decompress_to_file(packed.data(), packed.size(), t.path("out"));
  EXPECT_EQ(read_file(t.native("out")), text);
  EXPECT_EQ(packer.decompress_to_buffer(packed.data(), packed.size()), to_bytes(text));

  // A declared size below the stream's: the stream must end there.
  set_declared_size(packed, 1000);
  ExpectError([&] { packer.decompress_to_buffer(packed.data(), packed.size()); }, 1,
              "Unable to decompress LZMA stream!");
}

TEST(LzmaPacker, LyingHeadersCostNoMemoryAndLeaveNoFileBehind) {
  TempFolder t;
  lzma_packer packer;
  const std::string text = text_bytes(20'000);
  bytes packed = packer.compress_to_buffer(text.data(), text.size());

  // A 4 GiB dictionary for 20,000 bytes: the decoder needs only the output.
  bytes huge_dictionary = packed;
  // Bytes 1 to 4 hold the dictionary size, so this asks for 0xFFFFFFFF bytes. The known size of
  // 20,000 bounds the dictionary instead.
  for (int i = 1; i <= 4; ++i) huge_dictionary[i] = 0xFF;
  EXPECT_EQ(packer.decompress_to_buffer(huge_dictionary.data(), huge_dictionary.size()),
            to_bytes(text));

  // Almost 2 GiB declared for a stream that ends with its mark long before:
  // the vector was not reserved for the announced size.
  bytes marked = xz_lzma(t, text);
  // This declares 2,147,483,632 bytes, yet the capacity must stay within the 64 MiB
  // (67,108,864-byte) limit on the up-front reserve.
  set_declared_size(marked, 0x7FFFFFF0);
  const bytes unpacked = packer.decompress_to_buffer(marked.data(), marked.size());
  EXPECT_EQ(unpacked, to_bytes(text));
  EXPECT_LE(unpacked.capacity(), std::size_t{64} << 20);

  // 1 TiB declared, the stream cut: the output is not reserved, the file
  // is not left behind at its announced size.
  bytes lying = packed;
  lying.resize(lying.size() / 2);
  // 1 << 40 bytes is 1 TiB.
  set_declared_size(lying, std::uint64_t{1} << 40);
  ExpectError([&] { packer.decompress_to_buffer(lying.data(), lying.size()); }, 1,
              "The LZMA stream has ended prematurely!");
  ExpectError([&] { packer.decompress_to_file(lying.data(), lying.size(), t.path("gone")); }, 1,
              "The LZMA stream has ended prematurely!");
  // The packer created this file, so the failure removes it.
  EXPECT_FALSE(std::filesystem::exists(t.native("gone")));

  t.write("existing", "keep");
  {
    files::file_handle out =
        files::open_file(t.path("existing"), files::open_mode::append_existing);
    ExpectError([&] { packer.decompress_to_handle(lying.data(), lying.size(), out); }, 1,
                "The LZMA stream has ended prematurely!");
  }
  // The handle was opened onto the 4 bytes "keep", and the failure cuts the file back to exactly
  // those bytes.
  EXPECT_EQ(read_file(t.native("existing")), "keep") << "cut back to its size before";
  {
    // A file created empty ends at 0 bytes after the failure, not at the announced size.
    files::file_handle out = files::open_file(t.path("presized"), files::open_mode::create_always);
    ExpectError([&] { packer.decompress_to_handle(lying.data(), lying.size(), out); }, 1,
                "The LZMA stream has ended prematurely!");
  }
  EXPECT_EQ(std::filesystem::file_size(t.native("presized")), 0u);

  // After a failure the same packer still works.
  EXPECT_EQ(packer.decompress_to_buffer(packed.data(), packed.size()), to_bytes(text));
}

TEST(LzmaPacker, FilesAndHandles) {
  TempFolder t;
  lzma_packer packer;
  const std::string text = text_bytes(70'000);
  t.write("plain", text);
  packer.compress_file(t.path("plain"), t.path("packed"));
  const bytes packed = to_bytes(read_file(t.native("packed")));
  EXPECT_EQ(declared_size(packed), text.size());
  packer.decompress_file(t.path("packed"), t.path("unpacked"));
  EXPECT_EQ(read_file(t.native("unpacked")), text);
  struct stat st {};
  ASSERT_EQ(::stat(t.native("unpacked").c_str(), &st), 0);
  // The packer creates output files with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Output appended at the handle's position.
  t.write("appended", "head:");
  {
    const files::file_handle in = files::open_file(t.path("packed"));
    const files::file_handle out =
        files::open_file(t.path("appended"), files::open_mode::append_existing);
    // The input is mapped whole, and the output goes after "head:" because the handle's position
    // is at the end of the file.
    packer.decompress_handle(in, out);
  }
  EXPECT_EQ(read_file(t.native("appended")), "head:" + text);

  t.write("empty", "");
  {
    const files::file_handle in = files::open_file(t.path("empty"));
    const files::file_handle out =
        files::open_file(t.path("never"), files::open_mode::create_always);
    // An empty input file cannot be mapped, which fails with -1 before any decoding.
    ExpectError([&] { packer.decompress_handle(in, out); }, -1,
                "Unable to retrieve size of unmapped view!");
  }
  t.write("garbage", std::string(reinterpret_cast<const char*>(packed.data()), packed.size() / 2));
  ExpectError([&] { packer.decompress_file(t.path("garbage"), t.path("failed")); }, 1,
              "The LZMA stream has ended prematurely!");
  EXPECT_FALSE(std::filesystem::exists(t.native("failed")));

  // A missing input and a missing output folder both give 2.
  ExpectError([&] { packer.decompress_file(t.path("missing"), t.path("x")); }, 2,
              "Unable to open file '" + t.native("missing") + "'!");
  ExpectError([&] { packer.compress_to_file("a", 1, t.path("no/such/dir")); }, 2,
              "Unable to create file '" + t.native("no/such/dir") + "'!");
}

// The SDK's tables and dictionary come through the coders' allocator: one
// the system refuses runs the program's handler, so memory that ran short
// is noted, and the coding fails with error 8, as any memory that ran
// short is told; the packer codes again afterwards.
TEST(LzmaPacker, MemoryTheSystemRefusesIsError8) {
  lzma_packer packer;
  const std::string text = text_bytes(200'000);
  const bytes packed = packer.compress_to_buffer(text.data(), text.size());
  // The `what` text names the allocation each `failing` value is paired with.
  const struct {
    const char* what;
    bool decoding;
    unsigned failing;
    const char* message;
  } cases[] = {
      {"the decoder's tables", true, 1, "Unable to allocate LZMA context!"},
      {"the decoder's dictionary", true, 2, "Unable to allocate LZMA context!"},
      {"the encoder", false, 1, "Unable to create the LZMA encoder!"},
      {"the encoder's match finder", false, 2, "Unable to compress LZMA stream!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh packer in each case, so the encoder that `packer` already holds cannot spare this
    // case its allocations.
    lzma_packer fresh;
    const testing::ProgramNewHandler handler;
    // Counts the shortages noted while it lives; each case must note exactly one shortage of
    // memory.
    const platform::shortage_scope met;
    support_fwk::FailCoderAllocationForTesting(c.failing);
    ExpectError(
        [&] {
          if (c.decoding)
            fresh.decompress_to_buffer(packed.data(), packed.size());
          else
            fresh.compress_to_buffer(text.data(), text.size());
        },
        static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY), c.message);
    // Allocation failures are turned off before the retry, so the retry shows that the same packer
    // codes again.
    support_fwk::FailCoderAllocationForTesting(0);
    EXPECT_EQ(met.counts()[platform::shortage::memory], 1u);
    EXPECT_EQ(fresh.decompress_to_buffer(packed.data(), packed.size()), to_bytes(text));
  }
}

}  // namespace
}  // namespace vrl::packers
