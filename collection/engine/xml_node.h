// The collection engine's XML document model: it parses the collection plan
// and serialises the item tree into the text of xmltree.xml.
//
// The parser is forgiving and non-validating, and the plan relies on that:
// attributes without a value or without quotes, an end tag that closes every
// inner element up to its own (warning 1), a declaration ("<?name ...?>")
// that has no end tag and encloses what follows it, and clear sections
// ("<![CDATA[", "<!DOCTYPE", "<PRE>", "<Script>", "<!--") kept as opaque
// text. It has no namespaces, no DTD and no encoding detection. Its input is
// only the program's own plan.
//
// The serialiser is where outside data (names, captured tool output) meets
// the format: besides the five entities it writes characters that XML 1.0
// forbids as U+FFFD, and TAB, LF and CR in attribute values (CR in text as
// well) as character references, so that any conforming reader takes the
// file and gets the line breaks back.
//
// XmlNode is a handle with an intrusive, atomic reference count: copying
// adds a reference, destroying or release() drops one, the last one frees
// the node and drops its children's. A parent holds its children; a child
// holds no link back, so dropping a child never frees a parent. The empty
// handle answers every query with nothing. Handles of one document may be
// copied and dropped on any threads at once; reading a document is safe
// from several threads as long as no thread changes it (addChild,
// addAttribute belong to one thread while the document is being built).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class XmlNode {
 public:
  // Codes of the parser and of the xmltree.xml writer; getErrorText names them.
  enum Error : int {
    NoError = 0,
    UnmatchedEndTagWarning = 1,  // tolerated: the tree is kept
    MissingStartTagName = 4,
    MissingEndTagName = 5,
    UnmatchedEndTag = 7,
    UnmatchedClearTagEnd = 8,
    UnexpectedToken = 9,
    UnknownCharacterEntity = 14,
    CannotOpenFile = 16,
    CannotWriteFile = 17,
  };

  // Kinds of the entries of a node's content, in document order.
  enum ContentKind : int { ChildElement = 0, TextEntry = 2, ClearSection = 3 };

  struct ClearSectionEntry {
    std::wstring content;
    const wchar_t* opening;  // one of the fixed markers, e.g. "<![CDATA["
    const wchar_t* closing;  // "]]>", ">", "]>", "</PRE>", "</Script>", "-->"
  };

  XmlNode() noexcept = default;
  XmlNode(const XmlNode& other) noexcept;
  XmlNode(XmlNode&& other) noexcept;
  XmlNode& operator=(XmlNode other) noexcept;
  ~XmlNode() { release(); }

  // Drops this handle's reference; the handle is empty afterwards.
  void release() noexcept;
  bool isEmpty() const noexcept { return record_ == nullptr; }
  explicit operator bool() const noexcept { return record_ != nullptr; }
  // True when both handles name the same node (or both are empty).
  bool sameNode(const XmlNode& other) const noexcept { return record_ == other.record_; }

  // A new element, not linked to any parent, that a writer fills.
  static XmlNode createElement(const wchar_t* name, bool declaration = false);

  // Parses a text (up to its first zero character, if any). The result is
  // the single top-level element when the document holds exactly that and
  // nothing else, otherwise the unnamed document node around the top level;
  // empty when the text is null or the parse failed with a code other than
  // 0 or 1. `error`, when given, receives the code.
  static XmlNode parseString(const wchar_t* text, int* error = nullptr);
  static XmlNode parseString(std::wstring_view text, int* error = nullptr);

  // The node and its subtree as text. Format 0: one TAB per level, every
  // line ending in LF. Format -1: no indentation and no line breaks.
  // Empty for the empty handle.
  std::wstring createXmlString(int format = 0) const;

  // The first child named "items" with a "category" attribute equal to
  // `category` (names and value compared without case); every "category"
  // attribute of a child is tried in order, and one without a value ends
  // the search in that child. A null `category` takes the first "items"
  // child with any "category" attribute.
  XmlNode getChildNodeWithAttribute(const wchar_t* category) const;

  // Appends a new element; a null name (or the empty handle) adds nothing
  // and answers the empty handle.
  XmlNode addChild(const wchar_t* name, bool declaration = false);
  // Appends an attribute; a null name adds nothing, a null value makes a
  // value-less attribute. Duplicates are all kept.
  void addAttribute(const wchar_t* name, const wchar_t* value);

  // Read access. Returned pointers stay valid while a handle of the node is
  // held and the node is not changed.
  const std::wstring* name() const noexcept;  // null for the document node
  bool isDeclaration() const noexcept;
  int childCount() const noexcept;
  XmlNode child(int index) const noexcept;  // empty when out of range
  int textCount() const noexcept;
  const std::wstring* text(int index) const noexcept;
  int clearCount() const noexcept;
  const ClearSectionEntry* clearSection(int index) const noexcept;
  int attributeCount() const noexcept;
  const std::wstring* attributeName(int index) const noexcept;
  const std::wstring* attributeValue(int index) const noexcept;  // null: no value
  // Children, texts and clear sections together, in document order.
  int contentCount() const noexcept;
  // The kind and the index within its own kind of content entry `index`.
  std::optional<std::pair<ContentKind, int>> content(int index) const noexcept;

  // The value of the first attribute whose name equals `name` without case;
  // null when there is none or it has no value.
  const std::wstring* getAttribute(std::wstring_view name) const noexcept;

  // The text of a code; "Unknown" for a code without one.
  static const wchar_t* getErrorText(int code) noexcept;

  // The text as the serialiser writes it: the five entities, U+FFFD for
  // characters XML 1.0 forbids, and (for attribute values) TAB, LF and CR
  // as "&#9;", "&#10;", "&#13;". CR is a reference in text content too.
  static std::wstring encodeEntities(std::wstring_view text, bool attribute_value = true);
  // Decodes the five entities (any case) and numeric references; nothing
  // for an unknown entity, a reference without ";", a non-digit in it, or
  // one to 0, a surrogate or beyond U+10FFFF.
  static std::optional<std::wstring> decodeEntities(std::wstring_view text);
  // Standard base64 of the bytes, as wide text.
  static std::wstring encodeBase64(const void* bytes, std::size_t count);

 private:
  struct Record;
  friend class XmlParser;
  explicit XmlNode(Record* adopted) noexcept : record_(adopted) {}
  static XmlNode adopt(Record* record) noexcept { return XmlNode(record); }

  Record* record_ = nullptr;
};
