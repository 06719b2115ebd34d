/*
 * Reads the program's identity from embedded version resources. read_version_string picks a
 * module's version block and looks up one named string in it. load_product_identity joins ModuleId
 * and ProductId into a product_info through build_product_info. The public overload passes the
 * program's own resource table as both modules, and asks the main module for ModuleId only when
 * the program exports "on_vorel_dll_unload".
 */
#include <cstdint>
#include <span>

#include "core/exceptions.h"
#include "core/process/version_resource.h"
#include "core/text/text.h"
#include "platform/loaded_module.h"
#include "product/product_info.h"

namespace vrl {

module_resources program_module_resources() noexcept { return &files::detail::program_resources; }

std::pair<bool, std::wstring> read_version_string(module_resources module, std::wstring_view name,
                                                  bool optional) {
  if (module == nullptr) return {false, L"There is no resource section in module"};
  if (module->count == 0) return {false, L"Resource section is empty"};

  // The first name of the version type, as the resource directory orders
  // its entries: the lowest id.
  const files::embedded_resource* version = nullptr;
  // The scan runs from the end, and only a strictly lower id replaces the pick, so among equal ids
  // the last listed entry is kept.
  for (std::size_t i = module->count; i-- > 0;) {
    const files::embedded_resource& entry = module->entries[i];
    // Entries without a type are skipped; the type is compared without case.
    if (entry.type == nullptr || !nocase::iequals(to_wide_utf8(entry.type), files::rt_version))
      continue;
    if (version == nullptr || entry.id < version->id) version = &entry;
  }
  if (version != nullptr) {
    const files::version_block block(std::span<const std::uint8_t>(version->data, version->size));
    // A block that lacks the string falls through to the rule for optional names.
    if (std::optional<std::wstring> text = block.find_string(name)) return {true, std::move(*text)};
  }
  // An optional name that is not found counts as read, with empty text.
  if (optional) return {true, std::wstring()};
  return {false, L"Unable to determine product identifier from resources!"};
}

namespace internal {

product_info load_product_identity(bool main_exports_unload_hook, module_resources main_module,
                                   module_resources this_module) {
  // Every read failure becomes exceptions::error with code -1 and the failure text as its message.
  auto raise = [](const std::wstring& message) { throw exceptions::error(-1, to_utf8(message)); };
  std::wstring module_id;
  if (main_exports_unload_hook) {
    auto [read, text] = read_version_string(main_module, L"ModuleId", true);
    if (!read) raise(text);
    module_id = std::move(text);
  }
  // Reached when the main module was not asked or had no ModuleId; a failed read of the main
  // module has already thrown.
  if (module_id.empty()) {
    auto [read, text] = read_version_string(this_module, L"ModuleId", true);
    if (!read) raise(text);
    module_id = std::move(text);
  }
  // ProductId is required, so a missing one throws.
  const auto [read, product_id] = read_version_string(this_module, L"ProductId", false);
  if (!read) raise(product_id);
  return build_product_info(product_id, module_id);
}

}  // namespace internal

product_info load_product_identity() {
  return internal::load_product_identity(
      platform::find_program_export("on_vorel_dll_unload") != nullptr, program_module_resources(),
      program_module_resources());
}

}  // namespace vrl
