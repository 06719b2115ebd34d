// The item tree: what the "info" category of the collection plan gathers,
// as folders of typed leaves, and its XML form xmltree.xml that the package
// carries.
//
// A node owns its children (added with AddChild, destroyed with it). A leaf
// carries one value: owned bytes with a type and a size, numbers as
// little-endian bytes and text as UTF-16LE with its terminating zero, as
// Windows holds them. The tree has no lock: it is built by one thread at a
// time and saved after every builder has finished.
//
// xmltree.xml is UTF-16LE with a byte-order mark: a declaration line, then
// "Root" holding the tree's root as "GeneralNode", "FolderNode" and
// "LeafNode" elements with the attributes SHORTDESC, FULLDESC, STATUS (left
// out when 0), DATA, VALUETYPE and VALUESIZE in this order. A leaf without a
// value writes its descriptions and status and nothing of a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

// Value types of leaves and the bytes they hold.
enum LeafValueType : std::uint32_t {
  UInt16Value = 1,      // 2 bytes
  TextValue = 2,        // UTF-16LE with its terminating zero
  NarrowTextValue = 3,  // UTF-8 with its terminating zero; never written as DATA
  Int32Value = 4,       // 4 bytes
  Int64Value = 5,       // 8 bytes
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
  // A plain node read back from this node's written form: descriptions,
  // status and children (which keep their classes and values); a leaf's
  // own value is not carried over.
  virtual std::unique_ptr<cNode> Clone() const;
  // Replaces descriptions, status and children with those of `element`
  // (STATUS missing: 0); child elements of other names are skipped.
  virtual void ReadElement(const XmlNode& element);
  // Appends this node's element to `parent` and writes into it; 1, or 0
  // when there is no element to write into.
  virtual int WriteElement(XmlNode& parent) const;
  virtual int WriteAttributes(XmlNode& element) const;
  virtual const wchar_t* ElementName() const { return L"GeneralNode"; }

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

  // The bytes of xmltree.xml with this node as the tree's root; empty when
  // the root declines to be written (nothing is saved then).
  std::string XmlFile() const;
  // Writes XmlFile() to `path`: created or truncated, mode 0600 when new,
  // never through a link at `path`; nothing when it is empty. `error_text`
  // receives the text of the code: 0, 16 when the file cannot be opened, 17
  // when a write or the close fails. True for 0.
  bool SaveToFile(const std::wstring& path, std::wstring& error_text) const;

  // Depth first, each node before its children: the first node whose short
  // description contains `text` (case-sensitive). Null text: none.
  const cNode* FindByText(const wchar_t* text) const;

 private:
  std::optional<std::wstring> shortDesc_;
  std::optional<std::wstring> fullDesc_;
  std::int32_t status_ = -1;
  std::vector<std::unique_ptr<cNode>> children_;
};

class cFolder : public cNode {
 public:
  int GetKind() const override { return 2; }
  const wchar_t* ElementName() const override { return L"FolderNode"; }
};

class cLeaf : public cNode {
 public:
  int GetKind() const override { return 3; }
  void Clear() override;
  void ReadElement(const XmlNode& element) override;
  int WriteAttributes(XmlNode& element) const override;
  const wchar_t* ElementName() const override { return L"LeafNode"; }

  // The one text setter: type 2, UTF-16LE plus a zero unit, so the size is
  // 2 x UTF-16 units + 2 ("YES" gives 8).
  void SetText(std::wstring_view text);
  void SetUInt16(std::uint16_t value);
  void SetInt32(std::int32_t value);
  void SetInt64(std::int64_t value);
  void SetUInt32(std::uint32_t value);
  void SetBool(bool value);  // 0xFFFF or 0
  void SetBytes(const void* data, std::uint32_t size);
  // Copies `size` bytes as the value of any type.
  void SetValue(std::uint32_t type, const void* data, std::uint32_t size);

  bool HasValue() const { return value_.has_value(); }
  const std::vector<std::uint8_t>& Value() const;  // empty when absent
  std::uint32_t ValueType() const { return valueType_; }
  std::uint32_t ValueSize() const { return valueSize_; }

  // A display text of the value, at most 259 characters: 2 the text, 3 the
  // narrow text, 4 the low 16 bits, 5 unsigned 64-bit, 6 "%.2x " per byte
  // (cut after 86 bytes, none from 88 on), 7 "(code) message" (just
  // "(code)" for a code without a message), 8 "Yes" or "No". None for other
  // types, no value, or a value shorter than its type.
  std::optional<std::wstring> FormatValue() const;

 private:
  // The DATA text; none for types without one or a value too short.
  std::optional<std::wstring> DataText() const;
  void SetLittleEndian(std::uint32_t type, std::uint64_t value, std::uint32_t size);
  std::optional<std::uint64_t> LittleEndian(std::size_t size) const;

  std::optional<std::vector<std::uint8_t>> value_;
  std::uint32_t valueSize_ = 0;
  std::uint32_t valueType_ = 0;
};

}  // namespace vrl::support_fwk
