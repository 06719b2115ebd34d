/*
 * Tests version_block round trips and its handling of damaged bytes, then the file-level version
 * functions against PE images built in a temporary folder. Driver (.sys) files are read from a
 * copy under the folder's tmp directory, which must be empty afterwards; the tests also cover
 * cancelling that copy, refusing drivers in a protected process, and the error codes for files
 * without a version resource.
 */
#include "core/process/version_resource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/testing/expect_error.h"
#include "core/testing/pe_builder.h"
#include "core/testing/temp_folder.h"
#include "platform/process_protection.h"

namespace vrl::files {
namespace {

using testing::ExpectError;
using testing::ScopedEnv;
using testing::TempFolder;

// Packs four 16-bit parts into the two version words, e.g. (1, 2, 3, 4) gives 0x00010002 and
// 0x00030004.
fixed_file_info version(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  fixed_file_info fixed;
  fixed.file_version_ms = (std::uint32_t{a} << 16) | b;
  fixed.file_version_ls = (std::uint32_t{c} << 16) | d;
  return fixed;
}

// Two string tables: the first has three strings, one of them empty; the second, in another code
// page, has only ProductName.
const std::vector<version_translation> two_languages = {
    {0x0409,
     1200,
     {{L"ProductName", L"Caddiwex"}, {L"ProductId", L"vorel-av"}, {L"Comments", L""}}},
    {0x0407, 1252, {{L"ProductName", L"Caddiwex DE"}}},
};

TEST(VersionBlock, RoundTripsFixedInformationTranslationsAndTexts) {
  const std::vector<std::uint8_t> bytes = build_version_block(version(1, 2, 3, 4), two_languages);
  const version_block block(bytes);
  ASSERT_TRUE(block.fixed_info());
  EXPECT_EQ(block.fixed_info()->signature, fixed_file_info_signature);
  EXPECT_EQ(block.fixed_info()->file_version_ls, 0x00030004u);
  EXPECT_EQ(*block.translations(),
            (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x0409, 1200}, {0x0407, 1252}}));
  // Table and entry keys match without case; 0x0407 with 1252 is written as "040704e4".
  EXPECT_EQ(block.query_string(L"\\StringFileInfo\\040904B0\\productname"), L"Caddiwex");
  EXPECT_EQ(block.query_string(L"\\StringFileInfo\\040704e4\\ProductName"), L"Caddiwex DE");
  EXPECT_EQ(block.query_string(L"\\StringFileInfo\\040904b0\\Comments"), L"");
  // ProductId exists only in the first table, so the second table's path finds nothing.
  EXPECT_FALSE(block.query_string(L"\\StringFileInfo\\040704e4\\ProductId"));
  EXPECT_EQ(block.find_string(L"ProductId"), L"vorel-av");
  // Every length field is the size of its node; the root's is the block's.
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), static_cast<int>(bytes.size()));
}

TEST(VersionBlock, MalformedBlocksAnswerNothingInsteadOfReadingPastTheEnd) {
  const std::vector<std::uint8_t> good = build_version_block(version(1, 0, 0, 0), two_languages);
  auto with = [&](std::size_t at, std::uint16_t value) {
    std::vector<std::uint8_t> b = good;
    b[at] = static_cast<std::uint8_t>(value);
    b[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return b;
  };
  // Five bytes cannot hold the 6-byte header, so the block is empty.
  EXPECT_FALSE(
      version_block(std::vector<std::uint8_t>(good.begin(), good.begin() + 5)).fixed_info());
  EXPECT_FALSE(version_block(with(0, 2)).fixed_info());   // root shorter than its header
  // A value length of 10 leaves the root parsed but its fixed part below 52 bytes.
  EXPECT_FALSE(version_block(with(2, 10)).fixed_info());  // fixed part cut to 10 bytes
  // The oversized root length is clamped to the bytes present, so the strings are still found.
  const version_block longer(with(0, 0xFFFF));            // root longer than the bytes
  EXPECT_EQ(longer.find_string(L"ProductId"), L"vorel-av");
  // Half the block keeps the fixed part but loses the trailing VarFileInfo node.
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  EXPECT_TRUE(version_block(cut).fixed_info());  // children cut off
  EXPECT_FALSE(version_block(cut).translations());
}

class FileVersions : public ::testing::Test {
 protected:
  std::wstring image(const std::string& name,
                     const std::optional<std::vector<std::uint8_t>>& block) {
    return t_.write(name, testing::AsString(testing::BuildPe({.version_block = block})));
  }
  TempFolder t_;
  // Points TMPDIR into the test folder so the tests can check that driver copies are removed.
  ScopedEnv tmpdir_{"TMPDIR", t_.native("tmp")};
};

TEST_F(FileVersions, ReadTheFixedVersionAndEveryTranslation) {
  const std::wstring path =
      image("app.exe", build_version_block(version(7, 1, 2, 3), two_languages));
  EXPECT_EQ(get_file_version(path), (file_version{7, 1, 2, 3}));
  const std::vector<file_version_info> infos = get_file_version_info(path);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].language, 0x0409);
  EXPECT_EQ(infos[0].product_id, L"vorel-av");
  EXPECT_EQ(infos[0].company_name, L"");
  EXPECT_EQ(infos[1].code_page, 1252);
  EXPECT_EQ(infos[1].product_name, L"Caddiwex DE");
}

TEST_F(FileVersions, DriversAreReadFromACopyThatIsRemoved) {
  // The uppercase extension is still handled as a driver; with no translations there is no version
  // info.
  const std::wstring path = image("driver.SYS", build_version_block(version(5, 0, 0, 1), {}));
  EXPECT_EQ(get_file_version(path), (file_version{5, 0, 0, 1}));
  EXPECT_EQ(get_file_version_info(path).size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(t_.native("tmp/caddiwex-" + std::to_string(::geteuid()))));
}

// A cancel never waits for the copy of a large driver: the copy ends at its
// next piece and goes, and the listing that read the driver ends too.
TEST_F(FileVersions, AStopEndsTheCopyOfADriverAndTheListingThatReadsIt) {
  image("driver.sys", build_version_block(version(5, 0, 0, 1), {}));
  // Extending the file to 64 MiB leaves holes after the image, so copying it takes more than one
  // piece.
  ASSERT_EQ(::truncate(t_.native("driver.sys").c_str(), off_t{64} << 20), 0);  // holes after it
  int asked = 0;
  // Asked for the entry, before the copy's first piece, before its second
  // (true from here on), and once the entry is described.
  const auto stop = [&] { return ++asked > 2; };
  try {
    enum_directory_detailed(t_.path(), L"*.sys", false, true, {}, stop);
    ADD_FAILURE() << "no exception";
  } catch (const exceptions::error& e) {
    // The stop surfaces as ERROR_OPERATION_ABORTED, and the partial copy must be gone.
    EXPECT_EQ(e.code(), static_cast<int>(win::ERROR_OPERATION_ABORTED));
  }
  EXPECT_EQ(asked, 4);
  EXPECT_TRUE(std::filesystem::is_empty(t_.native("tmp/caddiwex-" + std::to_string(::geteuid()))));
}

TEST_F(FileVersions, DriversCannotBeReadInAProtectedProcess) {
  const std::wstring path = image("driver.sys", build_version_block(version(5, 0, 0, 1), {}));
  // Switched off again at the end so later tests run unprotected.
  systools::set_protected_process_light_ForTesting(true);
  try {
    get_file_version(path);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    // The outer error names the operation and path with code -1; the nested error gives the
    // reason.
    EXPECT_EQ(std::string(e.what()), "get_version: '" + t_.native("driver.sys") + "'");
    EXPECT_EQ(e.code(), -1);
    ExpectError(
        [&] { std::rethrow_if_nested(e); }, -1,
        "Cannot query a .sys file version from PPL process '" + t_.native("driver.sys") + "'");
  }
  ExpectError(
      [&] { get_file_version_info(path); }, -1,
      "Cannt query a .sys file version info from PPL process '" + t_.native("driver.sys") + "'");
  systools::set_protected_process_light_ForTesting(false);
}

TEST_F(FileVersions, FilesWithoutAVersionResource) {
  const std::wstring bare = image("bare.dll", std::nullopt);
  const std::wstring text = t_.write("text.dll", "hello");
  // An image without resources gives 1812; a file that is not a PE image gives 193.
  ExpectError([&] { get_file_version_info(bare); }, 1812,
              "GetFileVersionInfoSizeW '" + t_.native("bare.dll") + "'");
  ExpectError([&] { get_file_version_info(text); }, 193,
              "GetFileVersionInfoSizeW '" + t_.native("text.dll") + "'");
  try {
    get_file_version(text);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    // get_file_version wraps the lookup failure as a nested error.
    ExpectError([&] { std::rethrow_if_nested(e); }, 193, "GetFileVersionInfoSizeW");
  }
}

}  // namespace
}  // namespace vrl::files
