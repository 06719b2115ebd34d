/*
 * Implements XmlNode: a recursive-descent parser that builds a tree of reference-counted records,
 * accessors that read and extend a record, and a writer that turns a tree back into text.
 * XmlParser holds one input view and one position. next() cuts the input into tokens, and
 * parseElement recurses once per element, filling records through Record's append methods. Those
 * methods also log every child, text and clear section in `order`, so content() and the writer
 * replay document order. The writer walks that order with writeNode and writeContent and escapes
 * text through appendEncoded.
 */
#include "collection/engine/xml_node.h"

#include <atomic>
#include <vector>

#include "core/text/base64.h"
#include "core/text/text.h"

// The shared body behind every handle. Children are held by handles, so deleting a record drops
// each child's reference in turn.
struct XmlNode::Record {
  struct Attribute {
    std::wstring name;
    std::optional<std::wstring> value;
  };

  std::optional<std::wstring> name;  // absent for the document node
  // Set for "<?name" elements. The writer closes them with "?>" and writes their content after the
  // start tag with no end tag.
  bool declaration = false;
  std::vector<XmlNode> children;
  std::vector<std::wstring> texts;
  std::vector<ClearSectionEntry> clears;
  std::vector<Attribute> attributes;
  // One entry per child, text and clear section in document order: the index
  // within its own array shifted left by 2, the ContentKind in the low bits.
  std::vector<std::uint32_t> order;
  // Starts at 1 for the handle that adopts the new record.
  std::atomic<std::int32_t> references{1};

  // Example: the third text (index 2) is stored as 2<<2|2 = 10, and content() splits it back with
  // &3 and >>2. An index therefore has 30 bits.
  void addOrder(std::size_t index, ContentKind kind) {
    order.push_back(static_cast<std::uint32_t>(index << 2 | static_cast<std::uint32_t>(kind)));
  }
  // The handle pushed into `children` owns the new record. The returned pointer stays valid after
  // the vector reallocates, because only handles move, and it lets the parser fill the child in
  // place.
  Record* appendChild(std::wstring name_text, bool is_declaration) {
    auto* child = new Record;
    child->name = std::move(name_text);
    child->declaration = is_declaration;
    children.push_back(XmlNode::adopt(child));
    addOrder(children.size() - 1, ChildElement);
    return child;
  }
  void appendText(std::wstring text) {
    texts.push_back(std::move(text));
    addOrder(texts.size() - 1, TextEntry);
  }
  void appendClear(ClearSectionEntry entry) {
    clears.push_back(std::move(entry));
    addOrder(clears.size() - 1, ClearSection);
  }
};

namespace {

// `length` is the opening marker's character count, used for the case-insensitive prefix test in
// next().
struct ClearMarker {
  const wchar_t* opening;
  std::size_t length;
  const wchar_t* closing;
};

// Tried in this order at the start of every token.
constexpr ClearMarker kClearMarkers[] = {
    {L"<![CDATA[", 9, L"]]>"},      {L"<!DOCTYPE", 9, L">"}, {L"<PRE>", 5, L"</PRE>"},
    {L"<Script>", 8, L"</Script>"}, {L"<!--", 4, L"-->"},
};
// Index of "<!DOCTYPE" in kClearMarkers, which readClear uses to choose "]>" for an internal
// subset. It must follow the array's order.
constexpr std::size_t kDoctype = 1;

struct Entity {
  std::wstring_view text;
  wchar_t character;
};
// Compared without case by decodeEntities, so "&AMP;" decodes as well.
constexpr Entity kEntities[] = {
    {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''},
};

// Plans nest a handful of levels; the bound keeps the recursive parser, the
// writer and the release of a tree off the end of the stack.
constexpr int kMaxDepth = 512;

// The four XML blank characters; every other character, including other Unicode spaces, counts as
// text.
bool isBlank(wchar_t c) noexcept { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }

// What XML 1.0 does not allow in a document at all, even as a reference.
bool isForbidden(wchar_t c) noexcept {
  const auto cp = static_cast<std::uint32_t>(c);
  // Below 0x20, only TAB, LF and CR are allowed.
  if (cp < 0x20) return cp != 0x9 && cp != 0xA && cp != 0xD;
  // Every surrogate unit counts as forbidden on its own. The test above 0x10FFFF can only be met
  // where wchar_t is 32 bits wide.
  return (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF;
}

// Returns -1 for a non-digit or a digit at or above `base`: 'a' is 10, and so -1 in base 10, while
// 'F' is 15 in base 16.
int digitValue(wchar_t c, int base) noexcept {
  int v = -1;
  if (c >= L'0' && c <= L'9')
    v = c - L'0';
  else if (c >= L'a' && c <= L'f')
    v = c - L'a' + 10;
  else if (c >= L'A' && c <= L'F')
    v = c - L'A' + 10;
  return v < base ? v : -1;
}

// `attribute_value` only changes how TAB and LF are written; CR always becomes a reference.
void appendEncoded(std::wstring& out, std::wstring_view text, bool attribute_value) {
  for (const wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      case L'\'':
        out += L"&apos;";
        break;
      // A reader normalises raw line ends and, in attribute values, turns
      // TAB and LF into spaces; references keep them.
      case L'\r':
        out += L"&#13;";
        break;
      case L'\t':
        out += attribute_value ? L"&#9;" : L"\t";
        break;
      case L'\n':
        out += attribute_value ? L"&#10;" : L"\n";
        break;
      default:
        // Forbidden characters are replaced rather than rejected, so any input string still yields
        // well-formed output.
        out += isForbidden(c) ? wchar_t{0xFFFD} : c;
    }
  }
}

}  // namespace

// One parse: its input, position and codes, nothing shared.
class XmlParser {
 public:
  // The view must outlive the parser, because every token's text is a view into it.
  explicit XmlParser(std::wstring_view input) : s_(input) {}

  // Parses the content of `element`; for any element but the document node
  // the position is inside its start tag, after the name. True when the
  // element is complete; false ends every enclosing call.
  bool parseElement(XmlNode::Record* element, int depth);
  int error() const noexcept { return error_; }

 private:
  // Clear means an opening marker was consumed. Quoted is a quoted run containing no '<'. Text is
  // a run up to a blank, '<', '=', '>' or "/>".
  enum class Kind {
    End,
    Clear,
    Quoted,
    Text,
    TagOpen,
    EndTagOpen,
    DeclOpen,
    EmptyClose,
    TagClose,
    Equals
  };
  struct Token {
    Kind kind;
    std::size_t start;
    std::wstring_view text;  // Quoted (without quotes) and Text
    std::size_t marker = 0;  // Clear
  };
  // Content: ">" ended the tag and content follows. Complete: "/>" ended it. Failed: an error code
  // is set.
  enum class StartTag { Content, Complete, Failed };

  Token next();
  StartTag parseStartTag(XmlNode::Record* element);
  bool storeText(XmlNode::Record* element, std::size_t end);
  bool readClear(XmlNode::Record* element, std::size_t marker);
  // Returns false, which unwinds every enclosing parseElement. Only a named non-declaration
  // element records warning 1, and parseString keeps the tree for that code. The document node and
  // declarations reach the end of input without a warning.
  bool atEnd(const XmlNode::Record* element) {
    if (element->name && !element->declaration) error_ = XmlNode::UnmatchedEndTagWarning;
    return false;
  }
  bool fail(int code) {
    error_ = code;
    return false;
  }
  // An end-tag name closes an element when the element's name matches its
  // start and the name ends there.
  static bool closes(std::wstring_view end_name, const std::wstring& element_name) {
    // Example: for element "item", the end name "items" fails because 's' follows the name, while
    // "ITEM" closes it because the comparison ignores case.
    const std::size_t n = element_name.size();
    if (n == 0 || end_name.size() < n) return false;
    if (vrl::nocase::compare_n(end_name.data(), n, element_name.data(), n) != 0) return false;
    if (end_name.size() == n) return true;
    const wchar_t after = end_name[n];
    return isBlank(after) || after == L'/' || after == L'<' || after == L'=' || after == L'>';
  }

  std::wstring_view s_;
  std::size_t pos_ = 0;
  // Where the current run of content text began. storeText takes the input from here to the next
  // markup token, so text keeps its inner spacing, which the Text tokens themselves would lose.
  std::size_t textStart_ = 0;
  int error_ = XmlNode::NoError;
  // Name of an end tag that did not close the innermost element. While set, it unwinds
  // parseElement calls until it reaches an element whose name it closes.
  std::optional<std::wstring> pendingEndTag_;
};

XmlParser::Token XmlParser::next() {
  while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  const std::size_t start = pos_;
  if (pos_ >= s_.size()) return {Kind::End, start, {}};
  // Clear markers are tried before '<', so "<!--" becomes a Clear token and never TagOpen. The
  // case-insensitive match also takes "<pre>".
  for (std::size_t m = 0; m < std::size(kClearMarkers); ++m) {
    const ClearMarker& marker = kClearMarkers[m];
    if (s_.size() - pos_ >= marker.length &&
        vrl::nocase::compare_n(s_.data() + pos_, marker.length, marker.opening, marker.length) ==
            0) {
      pos_ += marker.length;
      return {Kind::Clear, start, {}, m};
    }
  }
  const wchar_t c = s_[pos_];
  const wchar_t following = pos_ + 1 < s_.size() ? s_[pos_ + 1] : L'\0';
  if (c == L'"' || c == L'\'') {
    // The search also stops at '<', so an unclosed quote cannot swallow the markup that follows
    // it.
    const std::size_t stop = s_.find_first_of(c == L'"' ? L"\"<" : L"'<", pos_ + 1);
    if (stop != std::wstring_view::npos && s_[stop] == c) {
      pos_ = stop + 1;
      return {Kind::Quoted, start, s_.substr(start + 1, stop - start - 1)};
    }
    // Unmatched: plain text that begins with the quote.
  } else if (c == L'<') {
    // "<?" opens a declaration and "</" an end tag; both consume two characters.
    if (following == L'/' || following == L'?') {
      pos_ += 2;
      return {following == L'/' ? Kind::EndTagOpen : Kind::DeclOpen, start, {}};
    }
    ++pos_;
    return {Kind::TagOpen, start, {}};
  } else if (c == L'/' && following == L'>') {
    pos_ += 2;
    return {Kind::EmptyClose, start, {}};
  } else if (c == L'=' || c == L'>') {
    ++pos_;
    return {c == L'=' ? Kind::Equals : Kind::TagClose, start, {}};
  }
  std::size_t end = pos_ + 1;
  while (end < s_.size()) {
    const wchar_t e = s_[end];
    if (isBlank(e) || e == L'<' || e == L'=' || e == L'>') break;
    // A '/' stays inside text unless it starts "/>", so "a/b" is one token.
    if (e == L'/' && end + 1 < s_.size() && s_[end + 1] == L'>') break;
    ++end;
  }
  // One trailing blank is consumed with the token; the next call skips any others.
  pos_ = end < s_.size() && isBlank(s_[end]) ? end + 1 : end;
  return {Kind::Text, start, s_.substr(start, end - start)};
}

// Reads attributes with three states: a name, then an optional "=" and a value. Example: `a b=c>`
// gives attribute a with no value and b with value "c", then returns Content.
XmlParser::StartTag XmlParser::parseStartTag(XmlNode::Record* element) {
  enum { WaitName, AfterName, WaitValue } state = WaitName;
  std::wstring_view pending;
  const bool declaration = element->declaration;
  // In a declaration "?>" reaches here as Text "?" or as a "?" stuck to the last name. Example: in
  // `<?foo bar?>` the name "bar?" becomes "bar", and a lone "?" becomes empty and is dropped.
  auto addValueless = [&] {
    std::wstring_view name = pending;
    if (declaration && !name.empty() && name.back() == L'?') name.remove_suffix(1);
    if (!name.empty() || !declaration) element->attributes.push_back({std::wstring(name), {}});
  };
  for (;;) {
    const Token t = next();
    // End of input inside a start tag ends the parse. For a named non-declaration element atEnd
    // leaves code 1, so parseString still returns the tree.
    if (t.kind == Kind::End) {
      atEnd(element);
      return StartTag::Failed;
    }
    switch (state) {
      case WaitName:
        if (t.kind == Kind::Text) {
          pending = t.text;
          state = AfterName;
        } else if (t.kind == Kind::TagClose) {
          return StartTag::Content;
        } else if (t.kind == Kind::EmptyClose) {
          return StartTag::Complete;
        } else {
          fail(XmlNode::UnexpectedToken);
          return StartTag::Failed;
        }
        break;
      case AfterName:
        if (t.kind == Kind::Text) {
          // When two names arrive in a row, the first becomes an attribute with no value.
          element->attributes.push_back({std::wstring(pending), {}});
          pending = t.text;
        } else if (t.kind == Kind::Equals) {
          state = WaitValue;
        } else if (t.kind == Kind::TagClose || t.kind == Kind::EmptyClose) {
          addValueless();
          return t.kind == Kind::TagClose ? StartTag::Content : StartTag::Complete;
        } else {
          fail(XmlNode::UnexpectedToken);
          return StartTag::Failed;
        }
        break;
      case WaitValue: {
        if (t.kind != Kind::Text && t.kind != Kind::Quoted) {
          fail(XmlNode::UnexpectedToken);
          return StartTag::Failed;
        }
        std::wstring_view raw = t.text;
        if (declaration && t.kind == Kind::Text && !raw.empty() && raw.back() == L'?')
          raw.remove_suffix(1);
        // Values, quoted or not, go through entity decoding; an unknown entity fails the whole
        // parse.
        auto value = XmlNode::decodeEntities(raw);
        if (!value) {
          fail(XmlNode::UnknownCharacterEntity);
          return StartTag::Failed;
        }
        element->attributes.push_back({std::wstring(pending), std::move(*value)});
        state = WaitName;
        break;
      }
    }
  }
}

// Trims XML blanks from both ends of the span and stores nothing if only blanks remain. Example: "
// a  b \n" is stored as "a  b".
bool XmlParser::storeText(XmlNode::Record* element, std::size_t end) {
  std::size_t first = textStart_;
  std::size_t last = end;
  while (first < last && isBlank(s_[first])) ++first;
  while (last > first && isBlank(s_[last - 1])) --last;
  if (first == last) return true;
  auto text = XmlNode::decodeEntities(s_.substr(first, last - first));
  if (!text) return fail(XmlNode::UnknownCharacterEntity);
  element->appendText(std::move(*text));
  return true;
}

// The content between the markers is stored undecoded. The entry points at static marker texts, so
// no copies of the markers are made.
bool XmlParser::readClear(XmlNode::Record* element, std::size_t marker) {
  std::wstring_view closing = kClearMarkers[marker].closing;
  if (marker == kDoctype) {
    // An internal subset ("<" before the first ">") ends with "]>".
    const std::size_t first = s_.find_first_of(L"<>", pos_);
    // Example: `<!DOCTYPE a>` closes at the first '>', while `<!DOCTYPE a [<!ELEMENT a ANY>]>`
    // closes at "]>".
    if (first != std::wstring_view::npos && s_[first] == L'<') closing = L"]>";
  }
  const std::size_t end = s_.find(closing, pos_);
  // A clear section without its closing marker fails the whole parse.
  if (end == std::wstring_view::npos) return fail(XmlNode::UnmatchedClearTagEnd);
  element->appendClear(
      {std::wstring(s_.substr(pos_, end - pos_)), kClearMarkers[marker].opening, closing.data()});
  pos_ = end + closing.size();
  return true;
}

bool XmlParser::parseElement(XmlNode::Record* element, int depth) {
  const bool document = !element->name;
  if (!document) {
    const StartTag tag = parseStartTag(element);
    // A "/>" start tag completes the element with no content; a failed start tag returns false.
    if (tag != StartTag::Content) return tag == StartTag::Complete;
  }
  textStart_ = pos_;
  for (;;) {
    const Token t = next();
    switch (t.kind) {
      case Kind::End:
        return atEnd(element);
      case Kind::TagOpen:
      case Kind::DeclOpen: {
        // Text before the tag is stored first, so the order of content entries matches the input.
        if (!storeText(element, t.start)) return false;
        const Token name = next();
        if (name.kind == Kind::End) return atEnd(element);
        if (name.kind != Kind::Text) return fail(XmlNode::MissingStartTagName);
        // Nesting beyond kMaxDepth fails with UnexpectedToken instead of recursing further.
        if (depth >= kMaxDepth) return fail(XmlNode::UnexpectedToken);
        XmlNode::Record* child =
            element->appendChild(std::wstring(name.text), t.kind == Kind::DeclOpen);
        if (!parseElement(child, depth + 1)) return false;
        // The child ended at an end tag it did not match. If the tag closes this element,
        // unwinding stops and this element is complete; otherwise this element returns too and
        // leaves the tag for its parents. Example: in "<a><b></a>", b leaves "a" pending and a
        // consumes it. At the document node the tag is an error.
        if (pendingEndTag_) {
          if (document) return fail(XmlNode::UnmatchedEndTag);
          if (closes(*pendingEndTag_, *element->name)) pendingEndTag_.reset();
          return true;
        }
        textStart_ = pos_;
        break;
      }
      case Kind::EndTagOpen: {
        if (!storeText(element, t.start)) return false;
        const Token name = next();
        if (name.kind == Kind::End) return atEnd(element);
        if (name.kind != Kind::Text) return fail(XmlNode::MissingEndTagName);
        const Token close = next();
        if (close.kind == Kind::End) return atEnd(element);
        if (close.kind != Kind::TagClose) return fail(XmlNode::MissingEndTagName);
        if (!document && closes(name.text, *element->name)) return true;
        // The warning stays in error_ even though parsing continues; a later fail() overwrites it.
        error_ = XmlNode::UnmatchedEndTagWarning;
        pendingEndTag_ = std::wstring(name.text);
        return true;
      }
      case Kind::Clear:
        if (!storeText(element, t.start) || !readClear(element, t.marker)) return false;
        textStart_ = pos_;
        break;
      default:
        break;  // content text is taken from the input itself
    }
  }
}

// ---- Handles ------------------------------------------------------------------

XmlNode::XmlNode(const XmlNode& other) noexcept : record_(other.record_) {
  // Relaxed order is enough because taking a reference needs no ordering; the acq_rel decrement in
  // release() orders the final delete.
  if (record_ != nullptr) record_->references.fetch_add(1, std::memory_order_relaxed);
}

XmlNode::XmlNode(XmlNode&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}

// The parameter is a copy or a moved handle, so self-assignment works. The old record is released
// when `other` is destroyed.
XmlNode& XmlNode::operator=(XmlNode other) noexcept {
  std::swap(record_, other.record_);
  return *this;
}

void XmlNode::release() noexcept {
  Record* record = std::exchange(record_, nullptr);
  // Only the thread that drops the count from 1 to 0 deletes the record.
  if (record != nullptr && record->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete record;  // its children's handles drop their references in turn
}

XmlNode XmlNode::parseString(const wchar_t* text, int* error) {
  if (text == nullptr) {
    if (error != nullptr) *error = NoError;
    return {};
  }
  return parseString(std::wstring_view(text), error);
}

XmlNode XmlNode::parseString(std::wstring_view text, int* error) {
  // Everything after the first zero character is ignored.
  if (const std::size_t zero = text.find(L'\0'); zero != std::wstring_view::npos)
    text = text.substr(0, zero);
  // The document node has no name, so parseElement reads its content directly, with no start tag.
  XmlNode document(new Record);
  XmlParser parser(text);
  parser.parseElement(document.record_, 0);
  const int code = parser.error();
  if (error != nullptr) *error = code;
  // Any code other than 0 or 1 discards the partly built tree, which is freed with `document`.
  if (code != NoError && code != UnmatchedEndTagWarning) return {};
  const Record& d = *document.record_;
  // Example: "<plan>...</plan>" returns the plan element itself. With a leading "<?xml ...?>", the
  // single child is that declaration, which encloses the rest, so the declaration is returned.
  if (d.children.size() == 1 && d.texts.empty() && d.clears.empty() && d.attributes.empty())
    return d.children.front();
  return document;
}

namespace {

void writeNode(std::wstring& out, const XmlNode& node, int depth, bool indented);

// Walks `order` so that children, texts and clear sections come out as recorded. Texts are escaped
// as content, and clear sections are written verbatim between their markers.
void writeContent(std::wstring& out, const XmlNode& node, int depth, bool indented) {
  const std::wstring indent(indented ? static_cast<std::size_t>(depth) : 0, L'\t');
  const wchar_t* line_end = indented ? L"\n" : L"";
  for (int i = 0; i < node.contentCount(); ++i) {
    const auto [kind, index] = *node.content(i);
    if (kind == XmlNode::ChildElement) {
      writeNode(out, node.child(index), depth, indented);
    } else if (kind == XmlNode::TextEntry) {
      out += indent;
      appendEncoded(out, *node.text(index), false);
      out += line_end;
    } else {
      const XmlNode::ClearSectionEntry& clear = *node.clearSection(index);
      out += indent;
      out += clear.opening;
      out += clear.content;
      out += clear.closing;
      out += line_end;
    }
  }
}

void writeNode(std::wstring& out, const XmlNode& node, int depth, bool indented) {
  const std::wstring* name = node.name();
  if (name == nullptr) {
    // The document node has no tags of its own; its content is written at the same depth.
    writeContent(out, node, depth, indented);
    return;
  }
  const std::wstring indent(indented ? static_cast<std::size_t>(depth) : 0, L'\t');
  const wchar_t* line_end = indented ? L"\n" : L"";
  out += indent;
  out += L'<';
  if (node.isDeclaration()) out += L'?';
  out += *name;
  for (int i = 0; i < node.attributeCount(); ++i) {
    // Attributes with an empty name are left out of the output.
    if (node.attributeName(i)->empty()) continue;
    out += L' ';
    out += *node.attributeName(i);
    if (const std::wstring* value = node.attributeValue(i)) {
      out += L"=\"";
      appendEncoded(out, *value, true);
      out += L'"';
    }
  }
  // A declaration ends with "?>" and its content follows at the same depth with no end tag, the
  // way the parser lets it enclose what follows.
  if (node.isDeclaration()) {
    out += L"?>";
    out += line_end;
    writeContent(out, node, depth, indented);
  } else if (node.contentCount() == 0) {
    out += L"/>";
    out += line_end;
  } else {
    out += L'>';
    out += line_end;
    writeContent(out, node, depth + 1, indented);
    out += indent;
    out += L"</";
    out += *name;
    out += L'>';
    out += line_end;
  }
}

}  // namespace

std::wstring XmlNode::createXmlString(int format) const {
  std::wstring out;
  // Only format 0 indents; any other value writes everything on one line.
  if (record_ != nullptr) writeNode(out, *this, 0, format == 0);
  return out;
}

XmlNode XmlNode::getChildNodeWithAttribute(const wchar_t* category) const {
  if (record_ == nullptr) return {};
  // Only direct children are searched, in their stored order.
  for (const XmlNode& child : record_->children) {
    const Record& c = *child.record_;
    // Every child has a name, because only appendChild creates children.
    if (!vrl::nocase::iequals(*c.name, L"items")) continue;
    for (const Record::Attribute& attribute : c.attributes) {
      if (!vrl::nocase::iequals(attribute.name, L"category")) continue;
      if (category == nullptr) return child;
      // A "category" attribute without a value ends the search in this child, even if a later one
      // would match.
      if (!attribute.value) break;
      if (vrl::nocase::iequals(*attribute.value, category)) return child;
    }
  }
  return {};
}

XmlNode XmlNode::createElement(const wchar_t* element_name, bool declaration) {
  if (element_name == nullptr) return {};
  XmlNode element(new Record);
  element.record_->name = element_name;
  element.record_->declaration = declaration;
  return element;
}

XmlNode XmlNode::addChild(const wchar_t* child_name, bool declaration) {
  if (record_ == nullptr || child_name == nullptr) return {};
  // The returned handle is a second reference to the new child, which the parent also holds.
  record_->appendChild(child_name, declaration);
  return record_->children.back();
}

void XmlNode::addAttribute(const wchar_t* attribute_name, const wchar_t* value) {
  if (record_ == nullptr || attribute_name == nullptr) return;
  // Attributes are only appended, never replaced, so getAttribute sees the first of any
  // duplicates.
  record_->attributes.push_back(
      {attribute_name, value != nullptr ? std::optional<std::wstring>(value) : std::nullopt});
}

const std::wstring* XmlNode::name() const noexcept {
  return record_ != nullptr && record_->name ? &*record_->name : nullptr;
}

bool XmlNode::isDeclaration() const noexcept { return record_ != nullptr && record_->declaration; }

int XmlNode::childCount() const noexcept {
  return record_ != nullptr ? static_cast<int>(record_->children.size()) : 0;
}

XmlNode XmlNode::child(int index) const noexcept {
  if (index < 0 || index >= childCount()) return {};
  return record_->children[static_cast<std::size_t>(index)];
}

int XmlNode::textCount() const noexcept {
  return record_ != nullptr ? static_cast<int>(record_->texts.size()) : 0;
}

const std::wstring* XmlNode::text(int index) const noexcept {
  if (index < 0 || index >= textCount()) return nullptr;
  return &record_->texts[static_cast<std::size_t>(index)];
}

int XmlNode::clearCount() const noexcept {
  return record_ != nullptr ? static_cast<int>(record_->clears.size()) : 0;
}

const XmlNode::ClearSectionEntry* XmlNode::clearSection(int index) const noexcept {
  if (index < 0 || index >= clearCount()) return nullptr;
  return &record_->clears[static_cast<std::size_t>(index)];
}

int XmlNode::attributeCount() const noexcept {
  return record_ != nullptr ? static_cast<int>(record_->attributes.size()) : 0;
}

const std::wstring* XmlNode::attributeName(int index) const noexcept {
  if (index < 0 || index >= attributeCount()) return nullptr;
  return &record_->attributes[static_cast<std::size_t>(index)].name;
}

const std::wstring* XmlNode::attributeValue(int index) const noexcept {
  if (index < 0 || index >= attributeCount()) return nullptr;
  const auto& value = record_->attributes[static_cast<std::size_t>(index)].value;
  return value ? &*value : nullptr;
}

int XmlNode::contentCount() const noexcept {
  return record_ != nullptr ? static_cast<int>(record_->order.size()) : 0;
}

std::optional<std::pair<XmlNode::ContentKind, int>> XmlNode::content(int index) const noexcept {
  if (index < 0 || index >= contentCount()) return std::nullopt;
  const std::uint32_t entry = record_->order[static_cast<std::size_t>(index)];
  // The low two bits hold the kind and the rest hold the index, as addOrder packed them.
  return std::pair{static_cast<ContentKind>(entry & 3), static_cast<int>(entry >> 2)};
}

const std::wstring* XmlNode::getAttribute(std::wstring_view attribute_name) const noexcept {
  if (record_ == nullptr) return nullptr;
  for (const Record::Attribute& attribute : record_->attributes) {
    if (vrl::nocase::iequals(attribute.name, attribute_name))
      return attribute.value ? &*attribute.value : nullptr;
  }
  return nullptr;
}

const wchar_t* XmlNode::getErrorText(int code) noexcept {
  // Indexed by the code itself, so this table's order must follow the numbers in XmlNode::Error;
  // code 14 is the fifteenth entry.
  static constexpr const wchar_t* kTexts[] = {
      L"No error",
      L"Warning: Unmatched end tag",
      L"Error: No XML data",
      L"Error: First token not start tag",
      L"Error: Missing start tag name",
      L"Error: Missing end tag name",
      L"Error: Unmatched quote",
      L"Error: Unmatched end tag",
      L"Error: Unmatched clear tag end",
      L"Error: Unexpected token found",
      L"Error: Invalid tag found",
      L"Error: No elements found",
      L"Error: File not found",
      L"Error: First Tag not found",
      L"Error: Unknown character entity",
      L"Error: unable to convert between UNICODE and MultiByte chars",
      L"Error: unable to open file for writing",
      L"Error: cannot write into file",
      L"Warning: Base64-string length is not a multiple of 4",
      L"Error: Base64-string contains an illegal character",
      L"Warning: Base64-string is truncated",
      L"Error: Base64 decode output buffer is too small",
  };
  if (code < 0 || static_cast<std::size_t>(code) >= std::size(kTexts)) return L"Unknown";
  return kTexts[code];
}

std::wstring XmlNode::encodeEntities(std::wstring_view text, bool attribute_value) {
  std::wstring out;
  // The input size is the least the output can take, since escaping only lengthens it.
  out.reserve(text.size());
  appendEncoded(out, text, attribute_value);
  return out;
}

std::optional<std::wstring> XmlNode::decodeEntities(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'&') {
      out += text[i++];
      continue;
    }
    // Example: "&#65;" and "&#x41;" both give 'A'.
    if (i + 1 < text.size() && text[i + 1] == L'#') {
      std::size_t j = i + 2;
      int base = 10;
      if (j < text.size() && (text[j] == L'x' || text[j] == L'X')) {
        base = 16;
        ++j;
      }
      std::uint32_t value = 0;
      for (; j < text.size() && text[j] != L';'; ++j) {
        const int digit = digitValue(text[j], base);
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        // Checked after each digit, so the value never exceeds 0x10FFFF * 16 + 15 and cannot wrap
        // the 32-bit integer.
        if (value > 0x10FFFF) return std::nullopt;  // also stops any overflow
      }
      // A missing ';', a value of 0 or a surrogate fails; "&#;" gives 0 and fails too.
      if (j >= text.size() || value == 0 || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
      out += static_cast<wchar_t>(value);
      i = j + 1;
      continue;
    }
    // Any other '&' must start one of the five entities. Example: "a & b" fails, because "& b"
    // matches none of them.
    bool known = false;
    for (const Entity& entity : kEntities) {
      const std::size_t n = entity.text.size();
      if (text.size() - i >= n &&
          vrl::nocase::compare_n(text.data() + i, n, entity.text.data(), n) == 0) {
        out += entity.character;
        i += n;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

std::wstring XmlNode::encodeBase64(const void* bytes, std::size_t count) {
  // Base64 text is ASCII, so each character widens to one wchar_t unchanged.
  const std::string text = vrl::base64_encode(bytes, count);
  return std::wstring(text.begin(), text.end());
}
