/*
 * Extracts the hardware identifiers from a raw SMBIOS table. for_each_smbios_structure walks the
 * table one structure at a time, giving each as views of its formatted area and string set.
 * find_smbios_structure stops at the first structure of a type, and get_smbios_string and
 * get_smbios_bytes read a field by its offset in the formatted area. parse_smbios_table gathers
 * the fields the table's version allows, and read_smbios fetches the raw table through the
 * hardware sources and turns read or allocation failures into a status.
 */
#include "product/smbios.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "product/internal/ascii.h"

namespace vrl {
namespace {

// At most this many memory devices enter the identifiers.
constexpr int kMaxMemoryDevices = 255;
constexpr std::uint8_t kEndOfTable = 127;

// Putting the major version in the high byte orders versions by major, then minor: 2.3 is 0x0203,
// above 2.1 at 0x0201.
constexpr unsigned version_of(unsigned major, unsigned minor) { return major << 8 | minor; }

}  // namespace

void for_each_smbios_structure(std::span<const std::uint8_t> table,
                               const std::function<bool(const smbios_structure&)>& visit) {
  std::size_t offset = 0;
  // offset never passes table.size(), so the subtraction cannot wrap; fewer than 4 remaining bytes
  // cannot hold a header.
  while (table.size() - offset >= 4) {
    const std::uint8_t type = table[offset];
    const std::size_t length = table[offset + 1];
    if (length < 4 || length > table.size() - offset) return;
    smbios_structure structure;
    structure.type = type;
    structure.formatted = table.subspan(offset, length);
    // The string set ends at a double zero (an empty set is the two zeros
    // alone); one cut off by the table's end runs to the end.
    const std::size_t strings_begin = offset + length;
    // Example: after the formatted area come 'A', 0, 0. end stops on the zero after A, strings is
    // the single byte A, and the next structure starts just past both zeros. If no double zero
    // comes before the table ends, strings and offset run to the end, which stops the walk.
    std::size_t end = strings_begin;
    while (end + 1 < table.size() && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    const std::size_t strings_end = end + 1 < table.size() ? end : table.size();
    offset = end + 1 < table.size() ? end + 2 : table.size();
    structure.strings = table.subspan(strings_begin, strings_end - strings_begin);
    // The end-of-table structure is still visited before the walk stops.
    if (!visit(structure) || type == kEndOfTable) return;
  }
}

std::optional<smbios_structure> find_smbios_structure(std::span<const std::uint8_t> table,
                                                      std::uint8_t type) {
  std::optional<smbios_structure> found;
  for_each_smbios_structure(table, [&](const smbios_structure& structure) {
    if (structure.type != type) return true;
    found = structure;
    return false;
  });
  return found;
}

std::string get_smbios_string(const smbios_structure& structure, std::size_t offset) {
  if (offset >= structure.formatted.size()) return {};
  std::size_t index = structure.formatted[offset];
  // Index 0 means the field holds no string.
  if (index == 0) return {};
  std::string_view rest(reinterpret_cast<const char*>(structure.strings.data()),
                        structure.strings.size());
  // Strings are counted from 1. A last string with no terminating zero, as in a set cut off by the
  // table's end, still counts.
  while (!rest.empty()) {
    const std::size_t zero = rest.find('\0');
    const std::string_view text = rest.substr(0, zero);
    if (--index == 0) return std::string(internal::trim_ascii_space(text));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return {};
}

bool get_smbios_bytes(const smbios_structure& structure, std::size_t offset,
                      std::span<std::uint8_t> out) {
  // Comparing out.size() with the remaining length avoids the overflow that offset + out.size()
  // could cause.
  if (offset > structure.formatted.size() || out.size() > structure.formatted.size() - offset)
    return false;
  std::copy_n(structure.formatted.begin() + static_cast<std::ptrdiff_t>(offset), out.size(),
              out.begin());
  return true;
}

HardwareIdentifiers parse_smbios_table(std::uint8_t major_version, std::uint8_t minor_version,
                                       std::span<const std::uint8_t> table) {
  HardwareIdentifiers ids;
  if (major_version < 2) {
    ids.status = win::ERROR_NOT_ENOUGH_QUOTA;
    return ids;
  }
  ids.status = win::ERROR_SUCCESS;
  const unsigned version = version_of(major_version, minor_version);
  const bool v21 = version >= version_of(2, 1);
  const bool v23 = version >= version_of(2, 3);

  if (const auto system = find_smbios_structure(table, 1)) {
    ids.system_serial = get_smbios_string(*system, 7);
    // When the formatted area is too short, nothing is copied and system_uuid keeps its initial
    // value.
    if (v21) get_smbios_bytes(*system, 8, ids.system_uuid);
  }
  if (const auto board = find_smbios_structure(table, 2)) {
    ids.board_serial = get_smbios_string(*board, 7);
    ids.board_asset_tag = get_smbios_string(*board, 8);
  }
  if (const auto enclosure = find_smbios_structure(table, 3)) {
    ids.enclosure_serial = get_smbios_string(*enclosure, 7);
    ids.enclosure_asset_tag = get_smbios_string(*enclosure, 8);
  }
  if (const auto processor = find_smbios_structure(table, 4)) {
    get_smbios_bytes(*processor, 8, ids.processor_id);
    if (v23) {
      ids.processor_serial = get_smbios_string(*processor, 32);
      ids.processor_asset_tag = get_smbios_string(*processor, 33);
    }
  }
  if (v23) {
    int devices = 0;
    // Each memory device's strings are appended with no separator. The callback returns false
    // after the 255th device, which stops the walk.
    for_each_smbios_structure(table, [&](const smbios_structure& structure) {
      if (structure.type != 17) return true;
      ids.memory_part_numbers += get_smbios_string(structure, 26);
      ids.memory_serials += get_smbios_string(structure, 24);
      ids.memory_asset_tags += get_smbios_string(structure, 25);
      return ++devices < kMaxMemoryDevices;
    });
  }
  if (v21) {
    if (const auto battery = find_smbios_structure(table, 22))
      ids.battery_serial = get_smbios_string(*battery, 7);
  }
  if (v23) {
    if (const auto supply = find_smbios_structure(table, 39)) {
      ids.power_supply_part_number = get_smbios_string(*supply, 10);
      ids.power_supply_serial = get_smbios_string(*supply, 8);
      ids.power_supply_asset_tag = get_smbios_string(*supply, 9);
    }
  }
  return ids;
}

HardwareIdentifiers read_smbios(const platform::hardware_sources& sources) noexcept {
  try {
    platform::smbios_raw raw;
    // A nonzero read code becomes the status, with every field left at its default.
    if (const win::DWORD rc = sources.read_smbios_table(raw)) {
      HardwareIdentifiers ids;
      ids.status = rc;
      return ids;
    }
    return parse_smbios_table(raw.major_version, raw.minor_version, raw.table);
  } catch (const std::bad_alloc&) {
    HardwareIdentifiers ids;
    ids.status = win::ERROR_NOT_ENOUGH_MEMORY;
    return ids;
  }
}

}  // namespace vrl
