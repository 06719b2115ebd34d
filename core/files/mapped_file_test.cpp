/*
 * Tests mapped_file on empty, large and too-large files, its unmapped error states and a borrowed
 * handle, followed by page_protection_to_map_access, the fs_redirection scope and the reading of
 * reparse data. The reparse data comes both from symbolic links and from buffers built byte by
 * byte. Files come from a TempFolder, and big ones are sized with truncate, with only the bytes
 * under test written.
 */
#include "core/files/mapped_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <gsl/narrow>

#include "core/files/fs_redirection.h"
#include "core/files/reparse.h"
#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"

namespace vrl::files {
namespace {

using testing::ExpectError;
using testing::TempFolder;

TEST(MappedFile, AnEmptyFileHasAValidViewOfNoBytes) {
  TempFolder t;
  mapped_file file;
  EXPECT_EQ(file.open(t.write("empty", "")), 0u);
  EXPECT_TRUE(file.ready());
  EXPECT_TRUE(file.view().valid());
  EXPECT_EQ(file.view().size(), 0u);
  // The empty view's base is null, so at(0) returns null while at(1) is refused.
  EXPECT_EQ(file.at(0), nullptr);
  ExpectError([&] { file.at(1); }, 5, "Unable to read outside of the mapped view!");
}

TEST(MappedFile, ViewsOfALargeFileAreBoundsChecked) {
  TempFolder t;
  // 33 MiB, with 'Z' written at 32 MiB + 4097 and 'E' at the last byte.
  constexpr std::uint64_t size = 33ull << 20;
  const std::wstring path = t.write("big", "");
  ASSERT_EQ(::truncate(t.native("big").c_str(), size), 0);
  {
    std::FILE* f = std::fopen(t.native("big").c_str(), "r+b");
    std::fseek(f, (32 << 20) + 4097, SEEK_SET);
    std::fputc('Z', f);
    std::fseek(f, size - 1, SEEK_SET);
    std::fputc('E', f);
    std::fclose(f);
  }
  mapped_file file;
  EXPECT_EQ(file.open(path), size);
  EXPECT_EQ(file.at(size)[size - 1], 'E');

  // A view from an offset that is no page boundary.
  EXPECT_EQ(file.map_view((32 << 20) + 4097, 0), (1u << 20) - 4097);
  EXPECT_EQ(file.at(1)[0], 'Z');
  // One byte more than the view holds.
  ExpectError([&] { file.at((1u << 20) - 4096); }, 5, "Unable to read outside of the mapped view!");
  // Offset size − 2 leaves 2 bytes, so the requested 100 are cut to 2, and byte 1 is the final
  // 'E'.
  EXPECT_EQ(file.map_view(size - 2, 100), 2u);  // cut to the rest
  EXPECT_EQ(file.at(2)[1], 'E');
  EXPECT_EQ(file.map_view(size, 0), 0u);
  EXPECT_TRUE(file.view().valid());
  ExpectError([&] { file.map_view(size + 1, 0); }, 5,
              "Unable to map a view outside of the file mapping!");
}

TEST(MappedFile, FailuresAndUnmappedStates) {
  TempFolder t;
  mapped_file file;
  ExpectError([&] { file.map_view(0, 0); }, -1, "Unable to map a view of uninitialized mapping!");
  ExpectError([&] { file.at(0); }, -1, "Unable to retrieve pointer of the unmapped view!");
  ExpectError([&] { file.view().size(); }, -1, "Unable to retrieve size of unmapped view!");
  // open resets on failure, so the object is not ready afterwards.
  ExpectError([&] { file.open(t.path("missing")); }, 2,
              "Unable to open file '" + t.native("missing") + "'!");
  EXPECT_FALSE(file.ready());

  // A caller's handle: mapped, and still the caller's to close.
  const file_handle handle = open_file(t.write("data", "abc"));
  // Without map_now there is no view until map_view is called.
  mapped_file borrowed(handle, false);
  EXPECT_FALSE(borrowed.view().valid());
  // From offset 1 of "abc", the 2 bytes "bc" are mapped.
  EXPECT_EQ(borrowed.map_view(1, 0), 2u);
  EXPECT_EQ(borrowed.at(2)[0], 'b');
  borrowed.close();
  // Closing the mapping leaves the caller's handle open.
  EXPECT_TRUE(handle.valid());
}

TEST(MappedFile, ViewsLargerThan32BitsAreRefused) {
  TempFolder t;
  t.write("huge", "");
  ASSERT_EQ(::truncate(t.native("huge").c_str(), 5ll << 30), 0);
  mapped_file file;
  // A 5 GiB rest does not fit 32 bits, so the whole-file view throws and open leaves the object
  // reset.
  EXPECT_THROW(file.open(t.path("huge")), gsl::narrowing_error);
  EXPECT_FALSE(file.ready());
}

TEST(MapAccess, FollowsThePageProtection) {
  // Each raw protection value and the access bits it gives; an unlisted value gives 0.
  EXPECT_EQ(page_protection_to_map_access(0x02), 4u);
  EXPECT_EQ(page_protection_to_map_access(0x04), 6u);
  EXPECT_EQ(page_protection_to_map_access(0x08), 1u);
  EXPECT_EQ(page_protection_to_map_access(0x20), 0x24u);
  EXPECT_EQ(page_protection_to_map_access(0x40), 0x26u);
  EXPECT_EQ(page_protection_to_map_access(0x80), 0x21u);
  EXPECT_EQ(page_protection_to_map_access(0x01), 0u);
}

TEST(Redirection, TheScopeDoesNothing) {
  const fs_redirection_auto scope;
  EXPECT_FALSE(scope.is_wow64());
  EXPECT_FALSE(scope.disabled());
}

TEST(Reparse, LinksGiveTheirTargetAndOtherFilesAreNoReparsePoints) {
  TempFolder t;
  t.write("file", "x");
  ::symlink("/some/absolute/target", t.native("abs").c_str());
  ::symlink("../relative \xC3\xA9", t.native("rel").c_str());
  // Opened with reparse_point, a symbolic link is read as a reparse point whose target is the link
  // text, relative or absolute.
  const file_handle abs = open_file(t.path("abs"), open_mode::reparse_point);
  const file_handle rel = open_file(t.path("rel"), open_mode::reparse_point);
  EXPECT_TRUE(is_reparse_point(abs));
  EXPECT_EQ(get_reparse_target(abs), L"/some/absolute/target");
  EXPECT_EQ(get_reparse_target(rel), L"../relative \u00e9");
  EXPECT_EQ(get_reparse_data(rel)->bytes[16], 1);  // relative flag
  // A target that is not UTF-8 still names what the link points to.
  ::symlink("t\xFF\xED\xA0\x80", t.native("odd").c_str());
  const file_handle odd = open_file(t.path("odd"), open_mode::reparse_point);
  EXPECT_EQ(native_path(get_reparse_target(odd)), "t\xFF\xED\xA0\x80");

  const file_handle plain = open_file(t.path("file"), open_mode::reparse_point);
  EXPECT_FALSE(is_reparse_point(plain));
  // A regular file has no reparse data, so reading a target fails with 4390.
  ExpectError([&] { get_reparse_target(plain); }, 4390, "Unable to retrieve reparse data buffer!");
}

// Builds the little-endian buffer: a 4-byte tag, a 2-byte data length, 2 zero bytes, the name's
// offset and length, 4 zero bytes for the print name, then the names as UTF-16 code units. The
// data length counts everything after the first 8 bytes, so a complete buffer uses 8 plus the name
// bytes.
reparse_data_buffer buffer(std::uint32_t tag, std::uint16_t data_length, std::uint16_t offset,
                           std::uint16_t length, const std::u16string& names) {
  reparse_data_buffer b;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(tag, 4);
  put(data_length, 2);
  put(0, 2);
  put(offset, 2);
  put(length, 2);
  put(0, 4);  // print name (not read)
  for (char16_t c : names) put(c, 2);
  return b;
}

TEST(Reparse, BuffersAreReadOnlyWithinTheirBounds) {
  const std::u16string junction = u"\\??\\C:\\dir";
  const auto bytes = static_cast<std::uint16_t>(2 * junction.size());
  EXPECT_EQ(reparse_target_of(buffer(0xA0000003, 8 + bytes, 0, bytes, junction)), L"C:\\dir");
  // A tag the reader does not know fails with 1608, with the tag in hex in the message.
  ExpectError([&] { reparse_target_of(buffer(0x80000013, 8, 0, 0, u"")); }, 1608,
              "The reparse tag is not recognized (0x80000013)!");
  const struct {
    std::uint16_t data_length, offset, length;
  } bad[] = {
      {static_cast<std::uint16_t>(8 + bytes), 2, bytes},   // runs past the data
      {static_cast<std::uint16_t>(8 + bytes), 0, 3},       // half a character
      {4, 0, 2},                                           // data shorter than the header
      {0xFFFF, 0, static_cast<std::uint16_t>(bytes + 2)},  // data length beyond the bytes
  };
  // Each inconsistent length or offset is refused with 4392 instead of being read past the
  // buffer's bounds.
  for (const auto& b : bad) {
    ExpectError(
        [&] { reparse_target_of(buffer(0xA0000003, b.data_length, b.offset, b.length, junction)); },
        4392, "Invalid reparse data buffer!");
  }
}

}  // namespace
}  // namespace vrl::files
