// Canned SMBIOS tables of three generations, laid out as firmware of each
// writes them, with the identifiers each must give. Test-only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/text/text.h"
#include "platform/testing/hardware_test_support.h"
#include "product/smbios.h"

namespace vrl::testing {

using platform::testing::smbios_body;
using platform::testing::smbios_structure_bytes;

// One canned case: the version pair for the parser, raw structures ending in end_of_table(), and
// the identifiers parsing must give. Fields of expected that are left unset stay at their
// defaults.
struct canned_smbios {
  const char* name;
  std::uint8_t major;
  std::uint8_t minor;
  std::string table;
  HardwareIdentifiers expected;

  // 3.x tables get sm3_entry_point with a fixed 0x10000 as its length argument. Older ones get
  // sm_entry_point with the table's byte count cast to 16 bits.
  std::string entry_point() const {
    return major >= 3 ? platform::testing::sm3_entry_point(major, minor, 0x10000)
                      : platform::testing::sm_entry_point(major, minor,
                                                          static_cast<std::uint16_t>(table.size()));
  }
};

// The same eight bytes go into every canned processor structure and every expected processor_id.
inline constexpr std::uint8_t kProcessorId[8] = {0xA9, 0x06, 0x03, 0x00, 0xFF, 0xFB, 0xEB, 0xBF};

inline std::vector<std::uint8_t> processor_body(std::size_t length) {
  std::vector<std::uint8_t> body =
      smbios_body(length, {{4, 1}, {5, 3}, {6, 0xB3}, {7, 2}, {16, 3}});
  // Body index is structure offset minus the four header bytes, so offsets 8 to 15 take the ID.
  // This overwrites whatever smbios_body left there, and the string indexes at offsets 4 to 7 and
  // 16 lie outside that range.
  for (int i = 0; i < 8; ++i) body[8 - 4 + i] = kProcessorId[i];
  return body;
}

// Type 127, handle 0xFEFF, empty body and no strings. The walk reads no structure after it, as the
// smbios_test case "after the end-of-table structure" shows.
inline std::string end_of_table() { return smbios_structure_bytes(127, 0xFEFF, {}, {}); }

// Version 2.0: no UUID, no memory devices or batteries yet, a board
// structure that ends before the asset tag.
inline canned_smbios smbios_2_0() {
  canned_smbios c{"version 2.0", 2, 0, {}, {}};
  // The BIOS structure feeds no expected field.
  c.table += smbios_structure_bytes(0, 0, smbios_body(0x12, {{4, 1}, {5, 2}, {8, 3}}),
                                    {"Vorel BIOS", "1.02", "01/02/1999"});
  // The padded serial is expected trimmed, as "SYS-20-0001".
  c.table += smbios_structure_bytes(1, 1, smbios_body(0x08, {{4, 1}, {5, 2}, {6, 3}, {7, 4}}),
                                    {"Vorel Labs", "Fixture 20", "1.0", "  SYS-20-0001  "});
  // Length 0x08 ends before the asset-tag index at offset 8, so board_asset_tag stays empty.
  c.table += smbios_structure_bytes(2, 2, smbios_body(0x08, {{4, 1}, {5, 2}, {6, 3}, {7, 4}}),
                                    {"Vorel Labs", "Board 20", "A1", "BRD-20-0002"});
  c.table +=
      smbios_structure_bytes(3, 3, smbios_body(0x09, {{4, 1}, {5, 3}, {6, 2}, {7, 3}, {8, 4}}),
                             {"Vorel Labs", "1.0", "ENC-20-0003", "ASSET-20"});
  // Length 0x1A ends before the serial and asset-tag indexes at 0x20 and 0x21, so only
  // processor_id is expected.
  c.table +=
      smbios_structure_bytes(4, 4, processor_body(0x1A), {"CPU0", "GenuineVorel", "Vorel CPU 20"});
  // Firmware ahead of its entry point: newer structures that a 2.0 table
  // does not count.
  c.table +=
      smbios_structure_bytes(17, 5, smbios_body(0x1B, {{0x10, 1}, {0x18, 2}, {0x19, 3}, {0x1A, 4}}),
                             {"DIMM0", "MEM-SN-20", "MEM-TAG-20", "MEM-PN-20"});
  c.table += smbios_structure_bytes(22, 6, smbios_body(0x1A, {{4, 1}, {7, 2}}), {"Bay", "BAT-20"});
  c.table += end_of_table();
  // system_uuid stays zero because the system structure's length 0x08 ends before offset 8.
  c.expected.status = 0;
  c.expected.system_serial = "SYS-20-0001";
  c.expected.board_serial = "BRD-20-0002";
  c.expected.enclosure_serial = "ENC-20-0003";
  c.expected.enclosure_asset_tag = "ASSET-20";
  std::copy(std::begin(kProcessorId), std::end(kProcessorId), c.expected.processor_id.begin());
  return c;
}

inline std::vector<std::uint8_t> memory_body() {
  // String indexes 4, 5 and 6 at offsets 0x18, 0x19 and 0x1A are the serial, asset tag and part
  // number, as the expected fields of smbios_2_3 show.
  return smbios_body(0x1B, {{0x10, 1}, {0x11, 2}, {0x17, 3}, {0x18, 4}, {0x19, 5}, {0x1A, 6}});
}

// Version 2.3 with two memory devices, a battery and a power supply.
inline canned_smbios smbios_2_3() {
  canned_smbios c{"version 2.3, two memory devices", 2, 3, {}, {}};
  std::vector<std::uint8_t> system = smbios_body(0x19, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {24, 6}});
  // UUID bytes 0x10 to 0x1F fill offsets 8 to 23 and are expected in the same order.
  for (int i = 0; i < 16; ++i) system[8 - 4 + i] = static_cast<std::uint8_t>(0x10 + i);
  c.table +=
      smbios_structure_bytes(1, 1, system, {"Vorel Labs", "Fixture 23", "2.3", "SYS-23-0001"});
  // The trailing space of "BTAG-23 " is trimmed in board_asset_tag.
  c.table +=
      smbios_structure_bytes(2, 2, smbios_body(0x0F, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}}),
                             {"Vorel Labs", "Board 23", "B2", "BRD-23-0002", "BTAG-23 "});
  c.table +=
      smbios_structure_bytes(3, 3, smbios_body(0x11, {{4, 1}, {5, 3}, {6, 2}, {7, 3}, {8, 4}}),
                             {"Vorel Labs", "2.3", "ENC-23-0003", "ETAG-23"});
  std::vector<std::uint8_t> processor = processor_body(0x23);
  // Offsets 0x20, 0x21 and 0x22 name strings 4, 5 and 6. The serial and asset tag are expected,
  // while the part number has no field.
  processor[0x20 - 4] = 4;
  processor[0x21 - 4] = 5;
  processor[0x22 - 4] = 6;
  c.table += smbios_structure_bytes(
      4, 4, processor,
      {"CPU0", "GenuineVorel", "Vorel CPU 23", "CPU-SN-23", "CPU-TAG-23", "CPU-PN-23"});
  // A type 16 structure without strings adds nothing.
  c.table += smbios_structure_bytes(16, 5, smbios_body(0x0F, {{4, 3}, {5, 3}}), {});
  c.table += smbios_structure_bytes(
      17, 6, memory_body(), {"DIMM0", "BANK 0", "Vorel", "MEM-SN-A", "MEM-TAG-A", "MEM-PN-A   "});
  // The padding on "MEM-PN-A   " and " MEM-SN-B" is trimmed before joining.
  c.table += smbios_structure_bytes(
      17, 7, memory_body(), {"DIMM1", "BANK 1", "Vorel", " MEM-SN-B", "MEM-TAG-B", "MEM-PN-B"});
  c.table += smbios_structure_bytes(22, 8, smbios_body(0x1A, {{4, 1}, {5, 2}, {7, 3}}),
                                    {"Bay", "Vorel", "BAT-23-0007"});
  // Offsets 8, 9 and 10 hold indexes 5, 6 and 7: serial, asset tag and part number.
  c.table += smbios_structure_bytes(
      39, 9, smbios_body(0x10, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}, {9, 6}, {10, 7}}),
      {"1", "PSU bay", "PSU0", "Vorel", "PSU-SN-23", "PSU-TAG-23", "PSU-PN-23"});
  c.table += end_of_table();
  HardwareIdentifiers& e = c.expected;
  e.status = 0;
  e.system_serial = "SYS-23-0001";
  for (int i = 0; i < 16; ++i) e.system_uuid[i] = static_cast<std::uint8_t>(0x10 + i);
  e.board_serial = "BRD-23-0002";
  e.board_asset_tag = "BTAG-23";
  e.enclosure_serial = "ENC-23-0003";
  e.enclosure_asset_tag = "ETAG-23";
  std::copy(std::begin(kProcessorId), std::end(kProcessorId), e.processor_id.begin());
  e.processor_serial = "CPU-SN-23";
  e.processor_asset_tag = "CPU-TAG-23";
  // Memory fields join in table order with no separator, A then B.
  e.memory_part_numbers = "MEM-PN-AMEM-PN-B";
  e.memory_serials = "MEM-SN-AMEM-SN-B";
  e.memory_asset_tags = "MEM-TAG-AMEM-TAG-B";
  e.battery_serial = "BAT-23-0007";
  e.power_supply_part_number = "PSU-PN-23";
  e.power_supply_serial = "PSU-SN-23";
  e.power_supply_asset_tag = "PSU-TAG-23";
  return c;
}

// Version 3.2 through the 64-bit entry point: longer structures, a second
// board that does not count, placeholders the firmware left empty.
inline canned_smbios smbios_3_2() {
  canned_smbios c{"version 3.2", 3, 2, {}, {}};
  c.table += smbios_structure_bytes(0, 0, smbios_body(0x1A, {{4, 1}, {5, 2}, {8, 3}}),
                                    {"Vorel BIOS", "3.10", "05/06/2021"});
  std::vector<std::uint8_t> system =
      smbios_body(0x1B, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {24, 6}, {25, 5}, {26, 5}});
  // The UUID counts down from 0xF0 to 0xE1.
  for (int i = 0; i < 16; ++i) system[8 - 4 + i] = static_cast<std::uint8_t>(0xF0 - i);
  c.table += smbios_structure_bytes(1, 1, system,
                                    {"Vorel Labs", "Fixture 32", "3.2", "SYS-32-0001", "Desk"});
  // Asset-tag index 0 means no string, so board_asset_tag stays empty.
  c.table +=
      smbios_structure_bytes(2, 2, smbios_body(0x11, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 0}}),
                             {"Vorel Labs", "Board 32", "C3", "BRD-32-0002"});
  // A second board structure (handle 3). Only the first board's serial is expected, and this
  // board's asset tag is not taken.
  c.table += smbios_structure_bytes(2, 3, smbios_body(0x11, {{4, 1}, {7, 2}, {8, 3}}),
                                    {"Vorel Labs", "BRD-32-SECOND", "BTAG-SECOND"});
  // An all-space asset tag trims to empty and is not expected.
  c.table +=
      smbios_structure_bytes(3, 4, smbios_body(0x16, {{4, 1}, {5, 3}, {6, 2}, {7, 3}, {8, 4}}),
                             {"Vorel Labs", "3.2", "ENC-32-0003", "   "});
  std::vector<std::uint8_t> processor = processor_body(0x30);
  processor[0x20 - 4] = 4;
  processor[0x21 - 4] = 5;
  processor[0x22 - 4] = 6;
  // This placeholder text is expected verbatim as processor_serial.
  c.table += smbios_structure_bytes(4, 5, processor,
                                    {"CPU0", "GenuineVorel", "Vorel CPU 32",
                                     "To Be Filled By O.E.M.", "CPU-TAG-32", "CPU-PN-32"});
  // Length 0x54 holds the same string offsets as memory_body.
  std::vector<std::uint8_t> memory =
      smbios_body(0x54, {{0x10, 1}, {0x11, 2}, {0x17, 3}, {0x18, 4}, {0x19, 5}, {0x1A, 6}});
  c.table += smbios_structure_bytes(
      17, 6, memory, {"DIMM A1", "P0 CHANNEL A", "Vorel", "MEM-SN-32", "MEM-TAG-32", "MEM-PN-32"});
  c.table += end_of_table();
  HardwareIdentifiers& e = c.expected;
  e.status = 0;
  e.system_serial = "SYS-32-0001";
  for (int i = 0; i < 16; ++i) e.system_uuid[i] = static_cast<std::uint8_t>(0xF0 - i);
  e.board_serial = "BRD-32-0002";
  e.enclosure_serial = "ENC-32-0003";
  std::copy(std::begin(kProcessorId), std::end(kProcessorId), e.processor_id.begin());
  e.processor_serial = "To Be Filled By O.E.M.";
  e.processor_asset_tag = "CPU-TAG-32";
  e.memory_part_numbers = "MEM-PN-32";
  e.memory_serials = "MEM-SN-32";
  e.memory_asset_tags = "MEM-TAG-32";
  return c;
}

// Each call builds fresh copies, in generation order.
inline std::vector<canned_smbios> canned_smbios_tables() {
  return {smbios_2_0(), smbios_2_3(), smbios_3_2()};
}

// A view into text's buffer, valid only while that string lives unchanged.
inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vrl::testing

namespace vrl {
// Readable failures: every field by name.
inline void PrintTo(const HardwareIdentifiers& ids, std::ostream* os) {
  *os << "{status " << ids.status << ", system " << ids.system_serial << " uuid "
      << to_utf8(bytes_to_hex(ids.system_uuid.data(), 16, false)) << ", board " << ids.board_serial
      << "/" << ids.board_asset_tag << ", enclosure " << ids.enclosure_serial << "/"
      << ids.enclosure_asset_tag << ", processor "
      << to_utf8(bytes_to_hex(ids.processor_id.data(), 8, false)) << " " << ids.processor_serial
      << "/" << ids.processor_asset_tag << ", memory " << ids.memory_part_numbers << "/"
      << ids.memory_serials << "/" << ids.memory_asset_tags << ", battery " << ids.battery_serial
      << ", power supply " << ids.power_supply_part_number << "/" << ids.power_supply_serial << "/"
      << ids.power_supply_asset_tag << "}";
}
}  // namespace vrl
