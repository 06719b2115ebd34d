// The SMBIOS walker and field reader against arbitrary tables. Input: the
// major and minor version, then the table. Every read must stay inside the
// table (the table is copied to a buffer of its exact size, so the sanitizer
// sees any byte past it), every structure inside the table and in order, and
// every text trimmed.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "product/internal/ascii.h"
#include "product/smbios.h"

namespace {

void check_text(std::string_view text) {
  if (vrl::internal::trim_ascii_space(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::vector<std::uint8_t> table(data + 2, data + size);
  const std::uint8_t* begin = table.data();
  const std::uint8_t* end = table.data() + table.size();

  const std::uint8_t* previous_end = begin;
  vrl::for_each_smbios_structure(table, [&](const vrl::smbios_structure& s) {
    if (s.formatted.size() < 4 || s.formatted[1] != s.formatted.size()) std::abort();
    if (s.formatted.data() < previous_end) std::abort();
    if (s.strings.data() != s.formatted.data() + s.formatted.size()) std::abort();
    if (s.strings.data() + s.strings.size() > end) std::abort();
    previous_end = s.strings.data() + s.strings.size();
    for (std::size_t offset = 0; offset <= s.formatted.size(); ++offset) {
      check_text(vrl::get_smbios_string(s, offset));
    }
    return true;
  });

  const vrl::HardwareIdentifiers ids = vrl::parse_smbios_table(data[0], data[1], table);
  for (const std::string* text :
       {&ids.system_serial, &ids.board_serial, &ids.board_asset_tag, &ids.enclosure_serial,
        &ids.enclosure_asset_tag, &ids.processor_serial, &ids.processor_asset_tag,
        &ids.battery_serial, &ids.power_supply_part_number, &ids.power_supply_serial,
        &ids.power_supply_asset_tag}) {
    check_text(*text);
    if (text->size() > table.size()) std::abort();
  }
  if (data[0] < 2 && !(ids == vrl::HardwareIdentifiers{.status = ids.status})) std::abort();
  return 0;
}
