// Test helpers for the plan interpreter: a category parsed from a fixture
// text, and the item tree as the text of its xmltree.xml.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "collection/engine/item_tree.h"
#include "collection/engine/xml_node.h"
#include "core/testing/temp_folder.h"
#include "platform/unicode.h"

namespace vrl::testing {

// The "items" element of `children`, in the category given.
inline XmlNode category_of(const std::wstring& category, const std::wstring& children) {
  XmlNode element =
      XmlNode::parseString(L"<items category=\"" + category + L"\">" + children + L"</items>");
  EXPECT_FALSE(element.isEmpty());
  return element;
}

// The tree saved as xmltree.xml, decoded; "<bad ...>" when that fails.
inline std::wstring tree_text(const support_fwk::cNode& root) {
  TempFolder folder;
  std::wstring error_text;
  if (!root.SaveToFile(folder.path("xmltree.xml"), error_text)) return L"<bad save>";
  const std::string bytes = read_file(folder.native("xmltree.xml"));
  if (bytes.substr(0, 2) != "\xFF\xFE") return L"<bad mark>";
  return unicode::utf16le_to_wide(bytes.substr(2));
}

// The xmltree.xml text of a root (status -1, no description) holding
// `folders`, each line of which is indented one more level.
inline std::wstring tree_of(const std::wstring& folders) {
  std::wstring text = L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<Root>\n";
  if (folders.empty()) return text + L"\t<GeneralNode STATUS=\"-1\"/>\n</Root>\n";
  text += L"\t<GeneralNode STATUS=\"-1\">\n";
  std::size_t start = 0;
  while (start < folders.size()) {
    std::size_t end = folders.find(L'\n', start);
    if (end == std::wstring::npos) end = folders.size();
    text += L"\t\t" + folders.substr(start, end - start) + L"\n";
    start = end + 1;
  }
  return text + L"\t</GeneralNode>\n</Root>\n";
}

}  // namespace vrl::testing
