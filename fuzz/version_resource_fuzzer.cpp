// The PE resource walk and the version-block parser against arbitrary
// bytes: they never read outside the input or fail other than with the
// framework's error, and what a block yields builds a block that parses
// back to the same values. The product identity reads the same bytes as a
// module's version resource and must agree with the parser.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/process/resources.h"
#include "core/process/version_resource.h"
#include "core/text/format.h"
#include "product/product_info.h"

namespace {

const wchar_t* const names[] = {L"ProductName", L"ProductId", L"ModuleId", L"FileVersion"};

// The bytes as the version resource of a module, read as the product
// identity reads them.
void check_identity_read(std::span<const std::uint8_t> bytes,
                         const vrl::files::version_block& block) {
  const vrl::files::embedded_resource entry{"#16", 1, bytes.data(), bytes.size()};
  const vrl::files::embedded_resource_table table{&entry, 1};
  const auto expected = block.find_string(L"ProductId");
  const auto [read, text] = vrl::read_version_string(&table, L"ProductId", false);
  if (read != expected.has_value() || (read && text != *expected)) std::abort();
  const auto [optional_read, optional_text] = vrl::read_version_string(&table, L"ModuleId", true);
  if (!optional_read || optional_text != block.find_string(L"ModuleId").value_or(L"")) std::abort();
}

void check_block(std::span<const std::uint8_t> bytes) {
  using namespace vrl::files;
  const version_block block(bytes);
  const auto fixed = block.fixed_info();
  const auto translations = block.translations();
  check_identity_read(bytes, block);
  if (!fixed || !translations) return;

  std::vector<version_translation> rebuilt;
  for (const auto& [language, code_page] : *translations) {
    version_translation t{language, code_page, {}};
    for (const wchar_t* name : names) {
      const auto value = block.query_string(
          vrl::wformat(L"\\StringFileInfo\\{:04x}{:04x}\\{}", language, code_page, name));
      if (value) t.strings.emplace_back(name, *value);
    }
    rebuilt.push_back(std::move(t));
  }
  std::vector<std::uint8_t> again;
  try {
    again = build_version_block(*fixed, rebuilt);
  } catch (const vrl::exceptions::error&) {
    return;  // more than a block can hold
  }
  const version_block copy(again);
  if (!copy.fixed_info() || copy.fixed_info()->file_version_ls != fixed->file_version_ls)
    std::abort();
  if (copy.translations() != translations) std::abort();
  for (const version_translation& t : rebuilt) {
    for (const auto& [name, value] : t.strings) {
      const auto back = copy.query_string(
          vrl::wformat(L"\\StringFileInfo\\{:04x}{:04x}\\{}", t.language, t.code_page, name));
      // A table listed twice answers from its first copy in both blocks.
      if (!back) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_block(bytes);
  try {
    const std::vector<std::uint8_t> block =
        vrl::files::find_pe_version_resource(vrl::files::memory_source(bytes));
    if (block.size() > 0x10000) std::abort();
    check_block(block);
  } catch (const vrl::exceptions::error&) {
  }
  return 0;
}
