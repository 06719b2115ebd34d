// The ini reader against arbitrary bytes: parsing ends, names are unique
// and ordered without case, every getter answers, and section look-ups
// find what the listing shows.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/files/ini.h"
#include "core/text/text.h"

namespace {

void visit(const vrl::ini::IniSection& section, std::size_t depth) {
  if (depth > vrl::ini::max_section_depth + 1) std::abort();
  const auto keys = section.get_keys();
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!vrl::nocase::less()(keys[i - 1], keys[i])) std::abort();
  for (const auto& key : keys) {
    section.get_int(key, 7);
    section.get_int64(key);
    if (section.get_string(key, L"\x1") == L"\x1" && section.entries().at(key) != L"\x1")
      std::abort();
    vrl::ini::append_path_component(section.entries().at(key), key);
  }
  for (const auto& [name, child] : section.sections()) {
    if (section.find_child(name) != &child) std::abort();
    visit(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrl::ini::IniFile ini;
  ini.parse_bytes(std::span<const std::uint8_t>(data, size));
  visit(ini.root(), 0);
  for (const auto& name : ini.root().get_section_names()) {
    if (ini.find_section_sep(name, L"\x1") == nullptr && name.find(L'\x1') == std::wstring::npos)
      std::abort();
  }
  return 0;
}
