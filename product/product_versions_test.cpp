/*
 * Checks the version parsers against edge-case texts, and both InstalledProduct layouts: the
 * installer one, read from the installer state and the registry, and the platform one, read from
 * its product-info files. It also checks the fallbacks when entries are missing or broken.
 */
#include "product/product_versions.h"

#include <gtest/gtest.h>

#include "testing/installed_product.h"

namespace vrl {
namespace {

using testing::InstalledProduct;
using testing::product_variant;
constexpr win::HKEY kVersionsHklm = win::HKEY_LOCAL_MACHINE;

// Packs the same way as pack_version for inputs already within 8, 8 and 16 bits.
constexpr std::uint32_t packed(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return major << 24 | minor << 16 | build;
}

TEST(VersionTextTest, QuadsPackAndHexTextsParse) {
  struct Case {
    const wchar_t* text;
    std::uint32_t expected;
  } quads[] = {
      {L"23.4.8012.15", packed(23, 4, 8012)},
      {L"1.2", packed(1, 2, 0)},
      {L" 7.1.3", packed(7, 1, 3)},
      {L"5 .6", packed(5, 0, 0)},
      {L"300.258.70000.1", packed(300 & 0xFF, 258 & 0xFF, 70000 & 0xFFFF)},
      {L"", 0},
      {L"x.1", 0},
  };
  // The cases cover a missing tail ("1.2"), leading blanks, a blank before the dot that stops
  // after the major part, parts wider than their fields, and texts with no leading digit, which
  // give 0.
  for (const Case& c : quads)
    EXPECT_EQ(pack_version(parse_version_quad(c.text)), c.expected) << to_utf8(c.text);

  struct HexCase {
    const wchar_t* text;
    std::uint32_t expected;
  } hexes[] = {
      {L"23091201", 0x23091201},  {L"0x1F", 0x1F}, {L" abcdefg", 0xABCDEF}, {L"zz", 0},
      {L"123456789", 0xFFFFFFFF},
  };
  // " abcdefg" stops at the first non-hex letter, and "123456789" overflows 32 bits and saturates.
  for (const HexCase& c : hexes)
    EXPECT_EQ(parse_hex_version(c.text), c.expected) << to_utf8(c.text);
}

TEST(ProductVersionsTest, AnInstallerProductReadsItsPartsAndRunningVersion) {
  InstalledProduct p(product_variant::installer);
  std::uint32_t program = 0;
  std::uint32_t running = 0;
  ASSERT_TRUE(get_product_running_version(&program, &running));
  EXPECT_EQ(program, InstalledProduct::program_version);
  EXPECT_EQ(running, InstalledProduct::running_version);
  std::uint32_t definitions = 0;
  ASSERT_TRUE(get_product_inner_version(&definitions));
  EXPECT_EQ(definitions, InstalledProduct::vps_version);

  // Without this value the running version reports unknown_version, while the call still succeeds.
  p.delete_value(kVersionsHklm, p.product_key() + L"\\Volatile", L"RunningVersion");
  ASSERT_TRUE(get_product_running_version(nullptr, &running));
  EXPECT_EQ(running, unknown_version);

  // A part "program" without a version.
  p.write_file(p.setup_ini(),
               "[Common]\r\nEdition=1\r\nProductId=vorel-av\r\n[parts.program.current]\r\n"
               "name=program\r\n[parts.program.groups]\r\nav=1\r\n",
               InstalledProduct::default_file_time + 1);
  // The rewritten setup has a "program" part with no version, which reads as 0 rather than
  // unknown_version.
  ASSERT_TRUE(get_product_running_version(&program, nullptr));
  EXPECT_EQ(program, 0u);
}

TEST(ProductVersionsTest, AnUnreadableInstallerStateLeavesTheRunningVersionAsItWas) {
  InstalledProduct p(product_variant::installer);
  // Deleting the product key makes the installer state unreadable, so both calls fail.
  p.delete_key(kVersionsHklm, p.product_key());
  std::uint32_t program = 1;
  std::uint32_t running = 1;
  EXPECT_FALSE(get_product_running_version(&program, &running));
  // The program version was overwritten before the state was read, while the running version keeps
  // the caller's 1.
  EXPECT_EQ(program, unknown_version);
  EXPECT_EQ(running, 1u);
  std::uint32_t definitions = 1;
  EXPECT_FALSE(get_product_inner_version(&definitions));
  EXPECT_EQ(definitions, unknown_version);
}

TEST(ProductVersionsTest, APlatformProductReadsItsProductInfoFiles) {
  InstalledProduct p(product_variant::platform);
  std::uint32_t program = 0;
  std::uint32_t running = 0;
  ASSERT_TRUE(get_product_running_version(&program, &running));
  EXPECT_EQ(program, packed(23, 4, 8012));  // the revision is lost
  EXPECT_EQ(running, packed(23, 5, 8100));
  std::uint32_t definitions = 0;
  ASSERT_TRUE(get_product_inner_version(&definitions));
  EXPECT_EQ(definitions, 0x23091201u);  // decimal-looking digits read as hex
  // A null output skips the file read and still reports success.
  EXPECT_TRUE(get_product_inner_version(nullptr));

  // Without the running copy the running version is the program version.
  p.remove(p.mireth_common_files(L"lunet-av") + L"/running/product-info.xml");
  ASSERT_TRUE(get_product_running_version(nullptr, &running));
  EXPECT_EQ(running, packed(23, 4, 8012));
  // A folder named like the file does not count either.
  p.remove(p.mireth_common_files(L"lunet-av") + L"/running");
  // Leaves a folder named "product-info.xml" where the running copy was.
  p.write_file(p.mireth_common_files(L"lunet-av") + L"/running/product-info.xml/x", "");
  ASSERT_TRUE(get_product_running_version(nullptr, &running));
  EXPECT_EQ(running, packed(23, 4, 8012));

  // Missing files, elements or unreadable XML give 0.
  p.remove(p.mireth_common_files(L"lunet-av") + L"/product-info.xml");
  // Truncated XML fails to load, so the definitions version also becomes 0.
  p.write_file(p.mireth_common_files(L"lunet-av-vps") + L"/product-info.xml", "<product-info><");
  ASSERT_TRUE(get_product_running_version(&program, &running));
  EXPECT_EQ(program, 0u);
  // Both read the now-missing installed file, since the running copy is gone as well.
  EXPECT_EQ(running, 0u);
  ASSERT_TRUE(get_product_inner_version(&definitions));
  EXPECT_EQ(definitions, 0u);
}

}  // namespace
}  // namespace vrl
