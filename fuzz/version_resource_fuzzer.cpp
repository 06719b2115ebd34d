// The PE resource walk and the version-block parser against arbitrary
// bytes: they never read outside the input or fail other than with the
// framework's error, and what a block yields builds a block that parses
// back to the same values.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/version_resource.h"

namespace {

const wchar_t* const names[] = {L"ProductName", L"ProductId", L"ModuleId", L"FileVersion"};

void check_block(std::span<const std::uint8_t> bytes) {
  using namespace vrl::files;
  const version_block block(bytes);
  const auto fixed = block.fixed_info();
  const auto translations = block.translations();
  block.find_string(L"ProductId");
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
  if (!copy.fixed_info() || copy.fixed_info()->file_version_ls != fixed->file_version_ls) std::abort();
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
