// The jobs' one way of growing the item tree: a new folder or leaf, named,
// appended to its parent, which owns it from then on.
#pragma once

#include <memory>
#include <string>

#include "collection/engine/item_tree.h"

namespace vrl::support_fwk::internal {

template <typename Node>
Node& AppendNode(cNode& parent, const std::wstring& name) {
  auto node = std::make_unique<Node>();
  node->SetShortDesc(name.c_str());
  Node& added = *node;
  parent.AddChild(std::move(node));
  return added;
}

}  // namespace vrl::support_fwk::internal
