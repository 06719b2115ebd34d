/*
 * Measures a folder's total file size and appends it to a node as a 64-bit leaf.
 */
#include "collection/protection_check.h"

#include <cstdint>
#include <memory>

#include "core/exceptions.h"
#include "core/files.h"

namespace vrl::support_fwk {

int AddDirectorySizeLeaf(cNode& folder, const std::wstring& path) {
  std::int64_t total = 0;
  try {
    total = files::get_directory_size(path, L"*.*", true);
  } catch (const exceptions::error&) {
    return 0;
  }
  auto leaf = std::make_unique<cLeaf>();
  leaf->SetShortDesc(path.c_str());
  leaf->SetInt64(total);
  folder.AddChild(std::move(leaf));
  return 1;
}

}  // namespace vrl::support_fwk
