// The XML document model against arbitrary text: parsing ends without a
// fault, every node of the result answers its queries, and what the writer
// makes of a tree parses again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collection/engine/xml_node.h"
#include "core/text/text.h"

namespace {

void visit(const XmlNode& node) {
  for (int i = 0; i < node.contentCount(); ++i) {
    const auto entry = node.content(i);
    if (!entry) std::abort();
    if (entry->first == XmlNode::ChildElement && node.child(entry->second).isEmpty()) std::abort();
    if (entry->first == XmlNode::TextEntry && node.text(entry->second) == nullptr) std::abort();
  }
  for (int i = 0; i < node.attributeCount(); ++i) node.getAttribute(*node.attributeName(i));
  for (int i = 0; i < node.childCount(); ++i) visit(node.child(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text =
      vrl::to_wide_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  int error = 0;
  const XmlNode node = XmlNode::parseString(text, &error);
  if (node.isEmpty()) return 0;
  visit(node);
  node.getChildNodeWithAttribute(L"info");
  const std::wstring written = node.createXmlString(0);
  if (node.createXmlString(0) != written) std::abort();
  XmlNode::parseString(written, &error);
  return 0;
}
