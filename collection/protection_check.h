// The product's protection check: how large its folders are and whether
// they can be written. So far the size measurement of one folder.
#pragma once

#include <string>

#include "collection/item_tree.h"

namespace vrl::support_fwk {

// Appends to `folder` a leaf named by `path` whose value is the total size
// of all files below it, sub-folders included (64-bit, type 5), and answers
// 1. A folder that cannot be listed, here or below, adds nothing: 0.
int AddDirectorySizeLeaf(cNode& folder, const std::wstring& path);

}  // namespace vrl::support_fwk
