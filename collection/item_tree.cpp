/*
 * Implements the item tree's mutators: node descriptions and children, and a leaf's owned value
 * bytes with its type and size.
 */
#include "collection/item_tree.h"

#include <cstring>

namespace vrl::support_fwk {

void cNode::Clear() {
  shortDesc_.reset();
  fullDesc_.reset();
  children_.clear();
}

void cNode::SetShortDesc(const wchar_t* text) {
  if (text != nullptr) shortDesc_ = text;
}

void cNode::SetFullDesc(const wchar_t* text) {
  if (text != nullptr) fullDesc_ = text;
}

void cNode::AddChild(std::unique_ptr<cNode> child) {
  if (child) children_.push_back(std::move(child));
}

void cLeaf::Clear() {
  value_.reset();
  valueSize_ = 0;
}

void cLeaf::SetValue(std::uint32_t type, const void* data, std::uint32_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // emplace replaces any earlier value with a fresh copy of the bytes, so the caller's buffer may
  // go once this returns.
  value_.emplace(bytes, bytes + size);
  valueType_ = type;
  valueSize_ = size;
}

const std::vector<std::uint8_t>& cLeaf::Value() const {
  // A function-local static keeps the returned reference valid when no value was ever set, or
  // after Clear.
  static const std::vector<std::uint8_t> none;
  return value_ ? *value_ : none;
}

}  // namespace vrl::support_fwk
