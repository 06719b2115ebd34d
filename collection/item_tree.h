// The item tree: what the "info" category of the collection plan gathers,
// as folders of typed leaves that the package saves as xmltree.xml.
//
// A node owns its children (added with AddChild, destroyed with it). A leaf
// carries one value: owned bytes with a type and a size. The tree has no
// lock: it is built by one thread at a time. Only what its builders need so
// far is here; the XML form and the queries over the tree come with the
// collection engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrl::support_fwk {

// Value types of leaves and the bytes they hold.
enum LeafValueType : std::uint32_t {
  UInt16Value = 1,  // 2 bytes
  TextValue = 2,    // UTF-16 with its terminating zero
  Int32Value = 4,   // 4 bytes
  Int64Value = 5,   // 8 bytes
  BytesValue = 6,
  UInt32Value = 7,  // 4 bytes
  BoolValue = 8,    // 16 bits, 0xFFFF for true
};

class cNode {
 public:
  cNode() = default;
  cNode(const cNode&) = delete;
  cNode& operator=(const cNode&) = delete;
  virtual ~cNode() = default;

  virtual std::size_t GetChildCount() const { return children_.size(); }
  // Descriptions and children gone (a leaf drops only its value).
  virtual void Clear();
  // 1 node, 2 folder, 3 leaf.
  virtual int GetKind() const { return 1; }

  // A null text leaves the description as it was.
  void SetShortDesc(const wchar_t* text);
  void SetFullDesc(const wchar_t* text);
  const std::optional<std::wstring>& ShortDesc() const { return shortDesc_; }
  const std::optional<std::wstring>& FullDesc() const { return fullDesc_; }

  // -1 until a job sets 0 (collected) or a Win32 error code.
  std::int32_t Status() const { return status_; }
  void SetStatus(std::int32_t status) { status_ = status; }

  // Appends a node; the parent owns it from then on.
  void AddChild(std::unique_ptr<cNode> child);
  const std::vector<std::unique_ptr<cNode>>& Children() const { return children_; }

 private:
  std::optional<std::wstring> shortDesc_;
  std::optional<std::wstring> fullDesc_;
  std::int32_t status_ = -1;
  std::vector<std::unique_ptr<cNode>> children_;
};

class cFolder : public cNode {
 public:
  int GetKind() const override { return 2; }
};

class cLeaf : public cNode {
 public:
  int GetKind() const override { return 3; }
  void Clear() override;

  // Copies `size` bytes as the value.
  void SetValue(std::uint32_t type, const void* data, std::uint32_t size);
  bool HasValue() const { return value_.has_value(); }
  const std::vector<std::uint8_t>& Value() const;  // empty when absent
  std::uint32_t ValueType() const { return valueType_; }
  std::uint32_t ValueSize() const { return valueSize_; }

 private:
  std::optional<std::vector<std::uint8_t>> value_;
  std::uint32_t valueSize_ = 0;
  std::uint32_t valueType_ = 0;
};

}  // namespace vrl::support_fwk
