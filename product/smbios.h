// The serial numbers, asset tags and ids of the firmware's SMBIOS table that
// enter the hardware identifiers, and the bounds-checked walk that finds them.
//
// The table is outside data: every structure, field and string is checked
// against the table's end and against its structure's formatted length, so a
// short or malformed structure yields nothing from its string area or beyond.
// The walk ends at the end-of-table structure (type 127), at a structure
// whose formatted length is below the 4-byte header or runs past the table,
// or when fewer than 4 bytes remain.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/hardware_sources.h"
#include "platform/win32.h"

namespace vrl {

struct HardwareIdentifiers {
  // 0 when the table was read; else ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_FOUND
  // (no table or entry point), ERROR_NOT_ENOUGH_QUOTA (version below 2) or
  // ERROR_ACCESS_DENIED (the table needs root: "not available").
  win::DWORD status = win::ERROR_NOT_FOUND;
  std::string system_serial;                   // type 1, string at 7
  std::array<std::uint8_t, 16> system_uuid{};  // type 1, bytes 8-23, 2.1 and later
  std::string board_serial;                    // type 2, string at 7
  std::string board_asset_tag;                 // type 2, string at 8
  std::string enclosure_serial;                // type 3, string at 7
  std::string enclosure_asset_tag;             // type 3, string at 8
  std::array<std::uint8_t, 8> processor_id{};  // type 4, bytes 8-15
  std::string processor_serial;                // type 4, string at 32, 2.3 and later
  std::string processor_asset_tag;             // type 4, string at 33, 2.3 and later
  std::string memory_part_numbers;             // every type 17, string at 26, 2.3 and later
  std::string memory_serials;                  // every type 17, string at 24, 2.3 and later
  std::string memory_asset_tags;               // every type 17, string at 25, 2.3 and later
  std::string battery_serial;                  // type 22, string at 7, 2.1 and later
  std::string power_supply_part_number;        // type 39, string at 10, 2.3 and later
  std::string power_supply_serial;             // type 39, string at 8, 2.3 and later
  std::string power_supply_asset_tag;          // type 39, string at 9, 2.3 and later

  friend bool operator==(const HardwareIdentifiers&, const HardwareIdentifiers&) = default;
};

// One structure of the table, as views into it.
struct smbios_structure {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> formatted;  // the formatted area, header included
  std::span<const std::uint8_t> strings;    // the string set, without its final zeros
};

// Calls visit for each structure in table order until it returns false or
// the walk ends (see above).
void for_each_smbios_structure(std::span<const std::uint8_t> table,
                               const std::function<bool(const smbios_structure&)>& visit);

// The first structure of the type.
std::optional<smbios_structure> find_smbios_structure(std::span<const std::uint8_t> table,
                                                      std::uint8_t type);

// The string whose 1-based index is the byte at `offset` of the formatted
// area, leading and trailing white space removed. Empty when the offset is
// outside the formatted area, the index is 0 or past the last string.
std::string get_smbios_string(const smbios_structure& structure, std::size_t offset);

// Copies `out.size()` bytes from `offset` of the formatted area; false (and
// out untouched) when they are not all inside it.
bool get_smbios_bytes(const smbios_structure& structure, std::size_t offset,
                      std::span<std::uint8_t> out);

// The fields of a table of the given version; status ERROR_NOT_ENOUGH_QUOTA
// and no fields for a major version below 2.
HardwareIdentifiers parse_smbios_table(std::uint8_t major_version, std::uint8_t minor_version,
                                       std::span<const std::uint8_t> table);

// The machine's table through the sources, parsed. Never throws.
HardwareIdentifiers read_smbios(const platform::hardware_sources& sources) noexcept;

}  // namespace vrl
