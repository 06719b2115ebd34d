// The setup.ini reader against arbitrary bytes: it ends, raises nothing but
// the framework's error for a malformed part number, always leaves the
// parts "program" and "vps", and a second reading of the same file gives
// the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/exceptions.h"
#include "core/files/ini.h"
#include "product/kindra/setup_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrl::ini::IniFile file;
  file.parse_bytes(std::span<const std::uint8_t>(data, size));
  vrl::kindra::SetupIni first(vrl::kindra::SetupIni::without_identity);
  try {
    vrl::kindra::apply_setup_ini(first, file);
  } catch (const vrl::exceptions::error& e) {
    if (e.code() != 13) std::abort();
    return 0;
  }
  vrl::kindra::map_build_numbers(first);
  if (first.parts.count(L"program") == 0 || first.parts.count(L"vps") == 0) std::abort();
  for (const auto& [id, component] : first.delayed_components) {
    if (id == 0) std::abort();
  }
  first.has_group(L"ais_gen_core");

  vrl::kindra::SetupIni second(vrl::kindra::SetupIni::without_identity);
  vrl::kindra::apply_setup_ini(second, file);
  vrl::kindra::map_build_numbers(second);
  if (second.parts != first.parts || second.delayed_components != first.delayed_components ||
      second.previous_editions != first.previous_editions)
    std::abort();
  return 0;
}
