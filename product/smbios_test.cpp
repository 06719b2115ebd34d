/*
 * Checks the SMBIOS parser against the canned tables of the test header and against structures
 * built byte by byte here. Whole tables go through parse_smbios_table, or through read_smbios over
 * a fake filesystem root, and must equal the expected HardwareIdentifiers field for field. Single
 * structures go through find_smbios_structure and get_smbios_string. The cases pin the version
 * gate, the formatted-area bound on every field, the stop on malformed or truncated structures,
 * the string-index range and the cap on memory devices.
 */
#include "product/smbios.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product/testing/smbios_test_tables.h"

namespace vrl {
namespace {

using platform::testing::smbios_body;
using platform::testing::smbios_structure_bytes;
using testing::bytes_of;
using testing::end_of_table;

TEST(Smbios, CannedTablesOfEachGenerationGiveTheirIdentifiers) {
  for (const testing::canned_smbios& c : testing::canned_smbios_tables()) {
    SCOPED_TRACE(c.name);
    // Each table is parsed with its own version pair, and SCOPED_TRACE names the generation that
    // fails.
    EXPECT_EQ(parse_smbios_table(c.major, c.minor, bytes_of(c.table)), c.expected);
  }
}

TEST(Smbios, TableIsReadThroughTheSources) {
  platform::testing::fake_root root;
  platform::hardware_sources sources(root.path());
  const testing::canned_smbios c = testing::smbios_2_3();
  // The fake root holds the entry point and the table where hardware_sources reads them. Removing
  // sys/firmware afterwards must turn the same read into ERROR_NOT_FOUND.
  root.add_smbios(c.entry_point(), c.table);
  EXPECT_EQ(read_smbios(sources), c.expected);

  root.remove("sys/firmware");
  EXPECT_EQ(read_smbios(sources).status, win::ERROR_NOT_FOUND);
}

TEST(Smbios, VersionBelowTwoGivesNoFields) {
  const testing::canned_smbios c = testing::smbios_2_3();
  HardwareIdentifiers expected;
  expected.status = win::ERROR_NOT_ENOUGH_QUOTA;
  // The 2.3 table read as version 1.9 gives default identifiers whose only set field is status.
  EXPECT_EQ(parse_smbios_table(1, 9, bytes_of(c.table)), expected);
}

// Structures shorter than their table's version promises: each field the
// formatted area does not hold stays empty, even where the string area's
// first bytes would make a valid string index or UUID.
TEST(Smbios, FieldsOutsideTheFormattedAreaAreNeverRead) {
  std::string table;
  table += smbios_structure_bytes(1, 1, smbios_body(0x08, {{7, 1}}),
                                  {"SYS-SHORT", "padding for sixteen bytes"});
  table += smbios_structure_bytes(4, 2, smbios_body(0x0C, {}), {"\x01\x02\x03\x04"});
  // Length 0x18 stops one byte before the memory serial index at offset 0x18.
  table +=
      smbios_structure_bytes(17, 3, smbios_body(0x18, {}), {"\x01\x02\x03", "MEM-FROM-STRINGS"});
  table +=
      smbios_structure_bytes(39, 4, smbios_body(0x09, {{8, 1}}), {"PSU-SN", "PSU-FROM-STRINGS"});
  table += end_of_table();
  const HardwareIdentifiers ids = parse_smbios_table(2, 8, bytes_of(table));
  EXPECT_EQ(ids.status, 0u);
  EXPECT_EQ(ids.system_serial, "SYS-SHORT");
  EXPECT_EQ(ids.system_uuid, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(ids.processor_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(ids.memory_serials, "");
  EXPECT_EQ(ids.memory_asset_tags, "");
  EXPECT_EQ(ids.memory_part_numbers, "");
  EXPECT_EQ(ids.power_supply_serial, "PSU-SN");
  EXPECT_EQ(ids.power_supply_asset_tag, "");
  EXPECT_EQ(ids.power_supply_part_number, "");
}

TEST(Smbios, WalkStopsAtMalformedOrTruncatedStructures) {
  const std::string board =
      smbios_structure_bytes(2, 9, smbios_body(0x09, {{7, 1}, {8, 2}}), {"BRD", "TAG"});
  struct Case {
    const char* what;
    std::string table;
    const char* board_serial;
  };
  // A bad header before the board (length 2 or 0x40) or an end-of-table structure ends the walk,
  // so the board is not found. A string cut by the table's end is kept as far as it goes, "BR"
  // from "BRD". A board with no string bytes at all gives no serial.
  const Case cases[] = {
      {"well formed", board, "BRD"},
      {"formatted length below the header", std::string("\x01\x02\x00\x00\0\0", 6) + board, ""},
      {"formatted length past the end", std::string("\x01\x40\x00\x00\0\0", 6) + board, ""},
      {"after the end-of-table structure", end_of_table() + board, ""},
      {"fewer than four bytes", std::string("\x02\x09\x00", 3), ""},
      {"string set without its final zeros", board.substr(0, board.size() - 2), "BRD"},
      {"string set cut inside a string", board.substr(0, board.size() - 5), "BRD"},
      {"string set cut inside the first string", board.substr(0, 0x09 + 2), "BR"},
      {"structure ending at the table's end", board.substr(0, 0x09), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the table's size, so any read past it is caught.
    const std::vector<std::uint8_t> table(c.table.begin(), c.table.end());
    EXPECT_EQ(parse_smbios_table(2, 3, table).board_serial, c.board_serial);
  }
}

TEST(Smbios, StringIndexZeroOrPastTheLastStringIsNotFound) {
  const std::string table = smbios_structure_bytes(
      2, 1, smbios_body(0x0A, {{4, 1}, {5, 2}, {6, 0}, {7, 3}, {8, 0xFF}}), {" A ", "B"});
  const auto board = find_smbios_structure(bytes_of(table), 2);
  ASSERT_TRUE(board.has_value());
  // Strings come back trimmed, so " A " gives "A". Index 0, index 3 with only two strings, and
  // 0xFF all give empty.
  EXPECT_EQ(get_smbios_string(*board, 4), "A");
  EXPECT_EQ(get_smbios_string(*board, 5), "B");
  EXPECT_EQ(get_smbios_string(*board, 6), "");
  EXPECT_EQ(get_smbios_string(*board, 7), "");
  EXPECT_EQ(get_smbios_string(*board, 8), "");
  EXPECT_EQ(get_smbios_string(*board, 10), "");  // past the formatted area
  // The table holds only a type 2 structure, so type 3 finds nothing.
  EXPECT_FALSE(find_smbios_structure(bytes_of(table), 3).has_value());
}

TEST(Smbios, MemoryDevicesBeyondTheLimitAreNotCounted) {
  std::string table;
  // There are 256 devices, each with its serial index at 0x18, and no end-of-table, so the walk
  // ends at the bytes' end. Only the first 255 serials, each "s", are joined, and "LAST" must not
  // appear.
  for (int i = 0; i < 256; ++i) {
    table += smbios_structure_bytes(17, static_cast<std::uint16_t>(i),
                                    smbios_body(0x1B, {{0x18, 1}}), {i < 255 ? "s" : "LAST"});
  }
  EXPECT_EQ(parse_smbios_table(2, 7, bytes_of(table)).memory_serials, std::string(255, 's'));
}

}  // namespace
}  // namespace vrl
