/*
 * Holds a tree of nodes, each with optional short and full descriptions, a status number and owned
 * children; leaves also carry one typed value kept as little-endian bytes. WriteElement and
 * WriteAttributes turn the tree into XML elements. ReadElement rebuilds it, choosing each child's
 * kind from its element name, and Clone is that round trip through a scratch Root element. XmlFile
 * and SaveToFile wrap the XML in UTF-16LE bytes with a byte-order mark and write them. DataText
 * gives a leaf's bytes as attribute text and FormatValue as display text.
 */
#include "collection/engine/item_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "core/files/file_handle.h"
#include "core/text/base64.h"
#include "core/text/text.h"
#include "platform/error_messages.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace vrl::support_fwk {

namespace {

// The display texts were made for a buffer of 260 characters.
constexpr std::size_t kDisplayLength = 259;

// "%d" as sscanf reads it: blanks, a sign, digits; none without a digit.
// Out-of-range values saturate.
std::optional<std::int64_t> ScanDecimal(const std::wstring* text) {
  // A missing attribute arrives as null and reads as no number.
  if (text == nullptr) return std::nullopt;
  const std::wstring_view t = *text;
  std::size_t i = 0;
  while (i < t.size() && std::wstring_view(L" \t\n\r\v\f").find(t[i]) != std::wstring_view::npos)
    ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == L'-' || t[i] == L'+')) negative = t[i++] == L'-';
  const std::size_t first_digit = i;
  std::uint64_t magnitude = 0;
  // The cap 2^63 is one past INT64_MAX and exactly INT64_MIN's size. The test magnitude > (kLimit
  // - digit) / 10 holds just when one more digit would pass it, and once capped the value stays
  // capped. E.g. "  -12x" reads -12, "+" alone reads nothing, and twenty 9s read INT64_MAX.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(t[i] - L'0');
    magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
  }
  if (i == first_digit) return std::nullopt;
  if (negative)
    return magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(magnitude);
}

// UTF-16LE bytes up to the first zero unit or the last whole unit.
std::wstring TextOfUtf16(const std::vector<std::uint8_t>& bytes) {
  std::size_t units = 0;
  while (2 * units + 1 < bytes.size() && (bytes[2 * units] | bytes[2 * units + 1]) != 0) ++units;
  return unicode::utf16le_to_wide(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), 2 * units));
}

std::wstring Cut(std::wstring text) {
  if (text.size() > kDisplayLength) text.resize(kDisplayLength);
  return text;
}

// The file's bytes around `body`: the byte-order mark and the declaration.
std::string XmlFileBytes(std::wstring_view body) {
  std::string bytes("\xFF\xFE", 2);
  unicode::append_utf16le(bytes, L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n");
  unicode::append_utf16le(bytes, body);
  return bytes;
}

// Writes every byte to `path`: 0, or the writer's codes 16 and 17.
int WriteXmlFile(const std::wstring& path, const std::string& bytes) {
  // Non-blocking only for the open, so a FIFO at the path cannot hold the
  // job waiting for a reader.
  platform::unique_fd file(
      ::open(files::native_path(path).c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  const int fd = file.get();
  // O_NOFOLLOW makes the open fail when the path is a symbolic link; 0600 applies only to a file
  // created here.
  if (fd < 0) {
    win::set_last_error_from_errno();
    return XmlNode::CannotOpenFile;
  }
  // Clearing O_NONBLOCK again lets write_all block as a plain write does.
  const int flags = ::fcntl(fd, F_GETFL);
  bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
            platform::write_all(fd, bytes.data(), bytes.size());
  if (!ok) win::set_last_error_from_errno();
  // A close error counts only when the writes went well, so the last error keeps the first
  // failure's errno.
  if (file.close() != 0 && ok) {
    win::set_last_error_from_errno();
    ok = false;
  }
  return ok ? XmlNode::NoError : XmlNode::CannotWriteFile;
}

}  // namespace

// ---- cNode --------------------------------------------------------------------

void cNode::Clear() {
  shortDesc_.reset();
  fullDesc_.reset();
  children_.clear();
}

// A null text keeps the description already set; SetFullDesc does the same.
void cNode::SetShortDesc(const wchar_t* text) {
  if (text != nullptr) shortDesc_ = text;
}

void cNode::SetFullDesc(const wchar_t* text) {
  if (text != nullptr) fullDesc_ = text;
}

void cNode::AddChild(std::unique_ptr<cNode> child) {
  if (child) children_.push_back(std::move(child));
}

int cNode::WriteElement(XmlNode& parent) const {
  // The element's name comes from ElementName; ReadElement rebuilds only children named
  // GeneralNode, FolderNode or LeafNode.
  XmlNode element = parent.addChild(ElementName());
  return WriteAttributes(element);
}

int cNode::WriteAttributes(XmlNode& element) const {
  // 0 tells the caller nothing was written; a child's own result is not checked.
  if (element.isEmpty()) return 0;
  if (shortDesc_) element.addAttribute(L"SHORTDESC", shortDesc_->c_str());
  if (fullDesc_) element.addAttribute(L"FULLDESC", fullDesc_->c_str());
  // STATUS is left out when it is 0, the value ReadElement assumes when it is missing, so the
  // round trip keeps it.
  if (status_ != 0) element.addAttribute(L"STATUS", std::to_wstring(status_).c_str());
  for (const auto& child : children_) child->WriteElement(element);
  return 1;
}

void cNode::ReadElement(const XmlNode& element) {
  // Everything is reset first, so attributes absent from the element leave nothing of the old
  // state behind.
  shortDesc_.reset();
  fullDesc_.reset();
  children_.clear();
  if (const std::wstring* text = element.getAttribute(L"FULLDESC")) fullDesc_ = *text;
  if (const std::wstring* text = element.getAttribute(L"SHORTDESC")) shortDesc_ = *text;
  // A STATUS beyond 64 bits saturates in ScanDecimal and is then cut to its low 32 bits by the
  // cast.
  status_ = static_cast<std::int32_t>(ScanDecimal(element.getAttribute(L"STATUS")).value_or(0));
  for (int i = 0; i < element.childCount(); ++i) {
    const XmlNode child = element.child(i);
    std::unique_ptr<cNode> node;
    // Names match without case, and any other element is skipped. ReadElement is virtual, so a
    // leaf child also reads its value.
    if (nocase::iequals(*child.name(), L"GeneralNode"))
      node = std::make_unique<cNode>();
    else if (nocase::iequals(*child.name(), L"FolderNode"))
      node = std::make_unique<cFolder>();
    else if (nocase::iequals(*child.name(), L"LeafNode"))
      node = std::make_unique<cLeaf>();
    else
      continue;
    node->ReadElement(child);
    children_.push_back(std::move(node));
  }
}

std::unique_ptr<cNode> cNode::Clone() const {
  // This node's attributes and children go straight onto a scratch Root element and are read back
  // into a new cNode. The copy is a plain cNode, while its children keep their kinds through their
  // element names.
  XmlNode root = XmlNode::createElement(L"Root");
  WriteAttributes(root);
  auto clone = std::make_unique<cNode>();
  clone->ReadElement(root);
  return clone;
}

std::string cNode::XmlFile() const {
  XmlNode root = XmlNode::createElement(L"Root");
  // Anything but 1 means the element was not written, and the empty string reports that.
  if (WriteElement(root) != 1) return {};
  return XmlFileBytes(root.createXmlString(0));
}

bool cNode::SaveToFile(const std::wstring& path, std::wstring& error_text) const {
  const std::string bytes = XmlFile();
  // When XmlFile gives nothing, no file is written and NoError is reported.
  const int code = bytes.empty() ? XmlNode::NoError : WriteXmlFile(path, bytes);
  error_text = XmlNode::getErrorText(code);
  return code == XmlNode::NoError;
}

const cNode* cNode::FindByText(const wchar_t* text) const {
  if (text == nullptr) return nullptr;
  // Pre-order, so the first match wins; a match is a case-sensitive substring of the short
  // description only, e.g. L"log" finds "Syslog" but L"sys" does not.
  if (shortDesc_ && shortDesc_->find(text) != std::wstring::npos) return this;
  for (const auto& child : children_)
    if (const cNode* found = child->FindByText(text)) return found;
  return nullptr;
}

// ---- cLeaf --------------------------------------------------------------------

void cLeaf::Clear() {
  value_.reset();
  valueSize_ = 0;
}

void cLeaf::SetValue(std::uint32_t type, const void* data, std::uint32_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // data must hold size bytes, and they are copied; a size of 0 still leaves a value, an empty
  // one.
  value_.emplace(bytes, bytes + size);
  valueType_ = type;
  valueSize_ = size;
}

void cLeaf::SetLittleEndian(std::uint32_t type, std::uint64_t value, std::uint32_t size) {
  std::uint8_t bytes[8];
  // Lowest byte first, and size must be at most 8; e.g. SetUInt16(0x1234) stores 34 12.
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  SetValue(type, bytes, size);
}

void cLeaf::SetText(std::wstring_view text) {
  std::string bytes = unicode::wide_to_utf16le(text);
  // A zero unit ends the text and counts in the size; e.g. L"ab" is stored as 6 bytes.
  bytes.append(2, '\0');
  SetValue(TextValue, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void cLeaf::SetUInt16(std::uint16_t value) { SetLittleEndian(UInt16Value, value, 2); }
void cLeaf::SetInt32(std::int32_t value) {
  SetLittleEndian(Int32Value, static_cast<std::uint32_t>(value), 4);
}
void cLeaf::SetInt64(std::int64_t value) {
  SetLittleEndian(Int64Value, static_cast<std::uint64_t>(value), 8);
}
void cLeaf::SetUInt32(std::uint32_t value) { SetLittleEndian(UInt32Value, value, 4); }
// true is stored as FF FF, the only pattern DataText and FormatValue read back as true.
void cLeaf::SetBool(bool value) { SetLittleEndian(BoolValue, value ? 0xFFFF : 0, 2); }
void cLeaf::SetBytes(const void* data, std::uint32_t size) { SetValue(BytesValue, data, size); }

const std::vector<std::uint8_t>& cLeaf::Value() const {
  static const std::vector<std::uint8_t> none;
  return value_ ? *value_ : none;
}

std::optional<std::uint64_t> cLeaf::LittleEndian(std::size_t size) const {
  // Too few bytes give nothing rather than a read past the value; extra bytes are ignored.
  if (!value_ || value_->size() < size) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{(*value_)[i]} << (8 * i);
  return value;
}

std::optional<std::wstring> cLeaf::DataText() const {
  if (!value_) return std::nullopt;
  // Numbers come out in decimal, the signed types through their signed cast, text up to its zero
  // unit, bytes as base64 and a Boolean as 1 or 0. A type not listed, or too few bytes, gives
  // nothing.
  switch (valueType_) {
    case UInt16Value:
      if (auto v = LittleEndian(2)) return std::to_wstring(*v);
      break;
    case TextValue:
      return TextOfUtf16(*value_);
    case Int32Value:
      if (auto v = LittleEndian(4)) return std::to_wstring(static_cast<std::int32_t>(*v));
      break;
    case Int64Value:
      if (auto v = LittleEndian(8)) return std::to_wstring(static_cast<std::int64_t>(*v));
      break;
    case BytesValue:
      return XmlNode::encodeBase64(value_->data(), value_->size());
    case UInt32Value:
      if (auto v = LittleEndian(4)) return std::to_wstring(*v);
      break;
    case BoolValue:
      if (auto v = LittleEndian(2)) return *v == 0xFFFF ? L"1" : L"0";
      break;
    default:
      break;
  }
  return std::nullopt;
}

int cLeaf::WriteAttributes(XmlNode& element) const {
  const int written = cNode::WriteAttributes(element);
  if (written != 1 || !value_) return written;
  // Without DATA text, VALUETYPE and VALUESIZE are still written, and ReadElement then sets no
  // value.
  if (const auto data = DataText()) element.addAttribute(L"DATA", data->c_str());
  element.addAttribute(L"VALUETYPE", std::to_wstring(valueType_).c_str());
  element.addAttribute(L"VALUESIZE", std::to_wstring(valueSize_).c_str());
  return 1;
}

void cLeaf::ReadElement(const XmlNode& element) {
  cNode::ReadElement(element);
  value_.reset();
  valueSize_ = 0;
  valueType_ =
      static_cast<std::uint32_t>(ScanDecimal(element.getAttribute(L"VALUETYPE")).value_or(0));
  const std::wstring* data = element.getAttribute(L"DATA");
  if (data == nullptr) return;
  // The number is read for every type but used only by the numeric ones. The casts keep its low
  // bytes: e.g. DATA "-1" with UInt32Value gives 0xFFFFFFFF, and "70000" with UInt16Value gives
  // 4464. The size comes from the setter, not from VALUESIZE.
  const auto number = static_cast<std::uint64_t>(ScanDecimal(data).value_or(0));
  switch (valueType_) {
    case UInt16Value:
      SetUInt16(static_cast<std::uint16_t>(number));
      break;
    case TextValue:
      SetText(*data);
      break;
    case NarrowTextValue: {
      const std::string narrow = to_utf8(*data);
      // The zero byte after the UTF-8 text is stored and counted in the size.
      SetValue(NarrowTextValue, narrow.c_str(), static_cast<std::uint32_t>(narrow.size() + 1));
      break;
    }
    case Int32Value:
      SetInt32(static_cast<std::int32_t>(number));
      break;
    case Int64Value:
      SetInt64(static_cast<std::int64_t>(number));
      break;
    case BytesValue:
      if (const auto bytes = base64_decode(*data))
        SetBytes(bytes->data(), static_cast<std::uint32_t>(bytes->size()));
      break;
    case UInt32Value:
      SetUInt32(static_cast<std::uint32_t>(number));
      break;
    case BoolValue:
      // Only text starting with 1 reads as true.
      SetBool(!data->empty() && data->front() == L'1');
      break;
    default:
      break;
  }
}

std::optional<std::wstring> cLeaf::FormatValue() const {
  if (!value_) return std::nullopt;
  switch (valueType_) {
    case TextValue:
      // Display texts are cut to 259 characters.
      return Cut(TextOfUtf16(*value_));
    case NarrowTextValue: {
      const auto* bytes = reinterpret_cast<const char*>(value_->data());
      // strnlen bounds the search by the value's size, so bytes without a zero end at the value's
      // end.
      return Cut(to_wide_utf8(std::string_view(bytes, strnlen(bytes, value_->size()))));
    }
    case Int32Value:
      // Only the low 16 bits are shown; e.g. 0x00012345 shows as 9029.
      if (auto v = LittleEndian(4)) return std::to_wstring(*v & 0xFFFF);
      break;
    case Int64Value:
      // Shown unsigned, so -1 stored as eight FF bytes shows as 18446744073709551615.
      if (auto v = LittleEndian(8)) return std::to_wstring(*v);
      break;
    case BytesValue: {
      // 86 bytes fill the display; one more is cut, two more are refused.
      if (value_->size() >= 88) break;
      std::wstring text = bytes_to_hex(value_->data(), value_->size(), true, L" ");
      if (!value_->empty()) text += L' ';
      return Cut(std::move(text));
    }
    case UInt32Value:
      if (auto v = LittleEndian(4)) {
        // The code is shown as a signed number in parentheses, e.g. 0xFFFFFFFF as (-1). The
        // system's message for it follows, without its trailing line breaks.
        std::wstring text = L"(" + std::to_wstring(static_cast<std::int32_t>(*v)) + L")";
        if (const char* message = win::error_message_text(static_cast<win::DWORD>(*v))) {
          text += L' ';
          text += to_wide_utf8(message);
          while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
        }
        return Cut(std::move(text));
      }
      break;
    case BoolValue:
      // Yes only for exactly FF FF; any other pair is No.
      if (auto v = LittleEndian(2)) return std::wstring(*v == 0xFFFF ? L"Yes" : L"No");
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace vrl::support_fwk
