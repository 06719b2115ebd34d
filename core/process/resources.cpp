/*
 * Finds embedded resources by type and id in the executable's table; a miss throws with a
 * Windows-style code telling how far the search got.
 */
#include "core/process/resources.h"

#include "core/exceptions.h"
#include "core/text/text.h"
#include "platform/last_error.h"

namespace vrl::files {

std::span<const std::uint8_t> find_resource(std::uint16_t id, std::wstring_view type) {
  win::DWORD code = win::ERROR_RESOURCE_DATA_NOT_FOUND;
  const embedded_resource_table* table = &detail::program_resources;
  // program_resources is a weak symbol, so its address is null in a program built without a table.
  if (table != nullptr) {
    code = win::ERROR_RESOURCE_TYPE_NOT_FOUND;
    for (std::size_t i = 0; i < table->count; ++i) {
      const embedded_resource& r = table->entries[i];
      if (!nocase::iequals(to_wide_utf8(r.type), type)) continue;
      // Once any type matched, a miss means the id was absent rather than the type.
      code = win::ERROR_RESOURCE_NAME_NOT_FOUND;
      if (r.id == id) return {r.data, r.size};
    }
  }
  win::set_last_error(code);
  throw exceptions::error(static_cast<int>(code), L"resource {} of type {} was not found", id,
                          type);
}

std::vector<std::uint8_t> load_resource(std::uint16_t id, std::wstring_view type) {
  const std::span<const std::uint8_t> bytes = find_resource(id, type);
  return {bytes.begin(), bytes.end()};
}

}  // namespace vrl::files
