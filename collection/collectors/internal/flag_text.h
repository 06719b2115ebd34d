// The flag texts of the job leaves: the names of the set bits of a value,
// in the table's order, joined by ", "; empty when none is set. Bits the
// table does not name are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrl::support_fwk::internal {

struct FlagName {
  std::uint32_t bit;
  std::wstring_view name;
};

template <std::size_t N>
std::wstring FlagText(std::uint32_t value, const FlagName (&names)[N]) {
  std::wstring text;
  for (const FlagName& f : names) {
    if (value & f.bit) {
      if (!text.empty()) text += L", ";
      text += f.name;
    }
  }
  return text;
}

}  // namespace vrl::support_fwk::internal
