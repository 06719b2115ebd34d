/*
 * Tests the item tree by building small trees through Add(), then checking several things: the
 * exact bytes and mode of a saved xmltree.xml, a read-back round trip, acceptance by Python's XML
 * parser, the save error codes, value sizes and DATA text, display formatting, depth-first search
 * and cloning. Written() turns one node's element into text, so two trees can be compared as
 * strings. ReadSaved() checks and strips the byte-order mark before decoding.
 */
#include "collection/engine/item_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/unicode.h"

namespace vrl::support_fwk {
namespace {

using testing::TempFolder;

// Comparisons go through UTF-8 so that a failed expectation prints readable text rather than wide
// units.
std::string Utf8(const std::wstring& text) { return to_utf8(text); }

// Creates a child of type T, sets its short description and status, and hands it to `parent`. The
// status defaults to 0, so the written element omits STATUS unless a test passes another value.
// The returned pointer is valid as long as the parent lives.
template <typename T>
T* Add(cNode& parent, const wchar_t* short_desc, std::int32_t status = 0) {
  auto node = std::make_unique<T>();
  T* raw = node.get();
  raw->SetShortDesc(short_desc);
  raw->SetStatus(status);
  parent.AddChild(std::move(node));
  return raw;
}

// The element a node writes, without indentation.
std::wstring Written(const cNode& node) {
  // WriteElement only appends to a parent, so a scratch element named R takes the node, and the
  // node's element is then R's first child.
  XmlNode parent = XmlNode::createElement(L"R");
  node.WriteElement(parent);
  return parent.child(0).createXmlString(-1);
}

// The file's text after its byte-order mark, which must be there.
std::wstring ReadSaved(const std::string& path) {
  const std::string bytes = testing::read_file(path);
  // EXPECT rather than ASSERT, because gtest's ASSERT needs a function returning void; a missing
  // mark still fails the test.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  return unicode::utf16le_to_wide(std::string_view(bytes).substr(2));
}

TEST(ItemTreeFile, SavesATreeByteForByte) {
  cNode root;
  root.SetShortDesc(L"MYPC");
  auto* folder = Add<cFolder>(root, L"Folder & <Things>");
  folder->SetFullDesc(L"say \"hi\" & 'bye'");
  Add<cLeaf>(*folder, L"u16")->SetUInt16(65535);
  Add<cLeaf>(*folder, L"yes")->SetText(L"YES");
  // Status -1 is written; only 0 is left out. The value is 'a', one surrogate pair and the zero
  // unit, 4 units in all, so VALUESIZE is 8, the same as "YES".
  Add<cLeaf>(*folder, L"wide", -1)->SetText(L"a\U0001F600");
  const char narrow[] = "abc";
  // sizeof counts the terminating zero, so the size is 4. Type 3 writes its type and size but
  // never DATA.
  Add<cLeaf>(*folder, L"narrow")->SetValue(NarrowTextValue, narrow, sizeof narrow);
  Add<cLeaf>(*folder, L"i32")->SetInt32(-42);
  Add<cLeaf>(*folder, L"i64")->SetInt64(-9000000000);
  const std::uint8_t bytes[] = {0x00, 0x01, 0x02, 0xFF};
  // The bytes 00 01 02 FF are written as the base64 text AAEC/w==.
  Add<cLeaf>(*folder, L"bytes")->SetBytes(bytes, sizeof bytes);
  Add<cLeaf>(*folder, L"u32")->SetUInt32(4294967295u);
  Add<cLeaf>(*folder, L"true")->SetBool(true);
  const std::uint16_t one = 1;
  // A bool stored as 1 rather than 0xFFFF writes DATA 0: only the full 0xFFFF pattern counts as
  // true.
  Add<cLeaf>(*folder, L"one")->SetValue(BoolValue, &one, 2);
  // No value was set, so only the description and STATUS 3 are written.
  Add<cLeaf>(*folder, L"keyboard", 3);
  // A bare leaf has no descriptions or value and keeps the default status, so it writes only
  // STATUS -1.
  folder->AddChild(std::make_unique<cLeaf>());

  TempFolder t;
  std::wstring error_text;
  ASSERT_TRUE(root.SaveToFile(t.path("xmltree.xml"), error_text));
  // Code 0 gives the text "No error".
  EXPECT_EQ(error_text, L"No error");

  // Attribute text escapes &, <, >, " and ' as entities, and each level of depth adds one tab. The
  // root shows STATUS -1 because its status was never set.
  const std::wstring expected =
      L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
      L"<Root>\n"
      L"\t<GeneralNode SHORTDESC=\"MYPC\" STATUS=\"-1\">\n"
      L"\t\t<FolderNode SHORTDESC=\"Folder &amp; &lt;Things&gt;\" "
      L"FULLDESC=\"say &quot;hi&quot; &amp; &apos;bye&apos;\">\n"
      L"\t\t\t<LeafNode SHORTDESC=\"u16\" DATA=\"65535\" VALUETYPE=\"1\" VALUESIZE=\"2\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"yes\" DATA=\"YES\" VALUETYPE=\"2\" VALUESIZE=\"8\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"wide\" STATUS=\"-1\" DATA=\"a\U0001F600\" VALUETYPE=\"2\" "
      L"VALUESIZE=\"8\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"narrow\" VALUETYPE=\"3\" VALUESIZE=\"4\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"i32\" DATA=\"-42\" VALUETYPE=\"4\" VALUESIZE=\"4\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"i64\" DATA=\"-9000000000\" VALUETYPE=\"5\" VALUESIZE=\"8\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"bytes\" DATA=\"AAEC/w==\" VALUETYPE=\"6\" VALUESIZE=\"4\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"u32\" DATA=\"4294967295\" VALUETYPE=\"7\" VALUESIZE=\"4\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"true\" DATA=\"1\" VALUETYPE=\"8\" VALUESIZE=\"2\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"one\" DATA=\"0\" VALUETYPE=\"8\" VALUESIZE=\"2\"/>\n"
      L"\t\t\t<LeafNode SHORTDESC=\"keyboard\" STATUS=\"3\"/>\n"
      L"\t\t\t<LeafNode STATUS=\"-1\"/>\n"
      L"\t\t</FolderNode>\n"
      L"\t</GeneralNode>\n"
      L"</Root>\n";
  const std::string file = testing::read_file(t.native("xmltree.xml"));
  // The whole file is compared, mark included, so any change in attribute order, indentation or
  // line endings fails here.
  EXPECT_EQ(file, "\xFF\xFE" + unicode::wide_to_utf16le(expected));
  // The character beyond U+FFFF is one surrogate pair, two UTF-16 units.
  EXPECT_NE(file.find(std::string("a\0\x3D\xD8\x00\xDE\"\0", 8)), std::string::npos);

  // The file was new, so it must carry mode 0600; the mask keeps only the permission bits.
  struct stat st {};
  ASSERT_EQ(::stat(t.native("xmltree.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ItemTreeFile, TheSavedFileReadsBackIntoTheSameTree) {
  cNode root;
  root.SetShortDesc(L"PC");
  auto* folder = Add<cFolder>(root, L"Tool output", 5);
  auto* output = Add<cLeaf>(*folder, L"ipconfig");
  // Carriage returns, line feeds and tabs must survive the file. The control character \x01 cannot
  // appear in XML.
  output->SetText(L"line 1\r\n\tline 2\r\n\x01 end ");
  // Empty text still holds one zero unit, so its value has size 2.
  Add<cLeaf>(*folder, L"empty")->SetText(L"");
  Add<cLeaf>(*folder, L"none", 2);
  Add<cFolder>(*folder, L"inner")->SetFullDesc(L"a\nb");

  TempFolder t;
  std::wstring error_text;
  ASSERT_TRUE(root.SaveToFile(t.path("x.xml"), error_text));
  int error = -1;
  // parseString returns the declaration, whose first child is Root; Root's first child is the
  // saved root node.
  const XmlNode declaration = XmlNode::parseString(ReadSaved(t.native("x.xml")), &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(*declaration.name(), L"xml");
  const XmlNode saved_root = declaration.child(0);
  ASSERT_EQ(*saved_root.name(), L"Root");
  cNode back;
  back.ReadElement(saved_root.child(0));
  // Only the control character became U+FFFD; the line breaks came through.
  output->SetText(L"line 1\r\n\tline 2\r\n\xFFFD end ");
  // Both trees are rendered the same way, so any lost description, status or value shows as a text
  // difference.
  EXPECT_EQ(Utf8(Written(back)), Utf8(Written(root)));
}

// A conforming reader (Python's expat) must take every file we write, with
// the characters it forbids replaced and line breaks kept.
TEST(ItemTreeFile, AConformingXmlParserReadsTheSavedFile) {
  if (testing::run_child("command -v python3 >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "python3 is not installed (scripts/install-deps.sh installs it); "
                    "the file is not checked against a conforming XML parser";
  std::wstring hostile;
  std::wstring expected;
  // Each C0 control except tab, line feed and carriage return is expected back as U+FFFD.
  for (wchar_t c = 1; c < 0x20; ++c) {
    hostile += c;
    expected += (c == L'\t' || c == L'\n' || c == L'\r') ? c : wchar_t{0xFFFD};
  }
  // Lone surrogates and the noncharacters U+FFFE and U+FFFF must also turn into U+FFFD, while &,
  // <, " and ' must come back as themselves after unescaping.
  hostile += {wchar_t(0xD800),
              L'x',
              wchar_t(0xDC00),
              wchar_t(0xFFFE),
              wchar_t(0xFFFF),
              L'&',
              L'<',
              L'"',
              L'\''};
  expected += {wchar_t(0xFFFD),
               L'x',
               wchar_t(0xFFFD),
               wchar_t(0xFFFD),
               wchar_t(0xFFFD),
               L'&',
               L'<',
               L'"',
               L'\''};
  // A conforming parser turns literal line breaks inside an attribute value into spaces. These
  // lines come back intact only if the file writes the breaks as character references.
  const std::wstring lines = L"first line\r\nsecond line\r\n\r\nlast";

  cNode root;
  root.SetShortDesc(hostile.c_str());
  auto* leaf = Add<cLeaf>(root, lines.c_str());
  leaf->SetFullDesc(hostile.c_str());
  leaf->SetText(lines);
  auto* other = Add<cLeaf>(root, L"text");
  other->SetText(hostile);

  TempFolder t;
  std::wstring error_text;
  ASSERT_TRUE(root.SaveToFile(t.path("xmltree.xml"), error_text));
  // Prints the tag, attribute name and UTF-8 hex of the value for each attribute, in document
  // order. Hex makes U+FFFD and the kept control characters comparable byte for byte.
  t.write("read.py",
          "import sys, xml.etree.ElementTree as ET\n"
          "for e in ET.parse(sys.argv[1]).getroot().iter():\n"
          "    for k, v in e.attrib.items():\n"
          "        print(e.tag, k, v.encode('utf-8').hex())\n");
  const auto result = testing::run_child("python3 " + t.native("read.py") + " " +
                                         t.native("xmltree.xml") + " 2>&1");
  ASSERT_EQ(result.status, 0) << ::testing::PrintToString(result.lines);

  // Builds a line in the same form the script prints, so the two line lists can be compared
  // directly.
  auto line = [](const char* tag, const char* attribute, const std::wstring& value) {
    const std::string utf8 = to_utf8(value);
    return std::string(tag) + " " + attribute + " " +
           Utf8(bytes_to_hex(utf8.data(), utf8.size(), true));
  };
  // lines contains only characters below U+10000, so its VALUESIZE is 2 bytes per character plus 2
  // for the zero unit.
  const std::vector<std::string> want = {
      line("GeneralNode", "SHORTDESC", expected),
      line("GeneralNode", "STATUS", L"-1"),
      line("LeafNode", "SHORTDESC", lines),
      line("LeafNode", "FULLDESC", expected),
      line("LeafNode", "DATA", lines),
      line("LeafNode", "VALUETYPE", L"2"),
      line("LeafNode", "VALUESIZE", std::to_wstring(2 * lines.size() + 2)),
      line("LeafNode", "SHORTDESC", L"text"),
      // The lone surrogates were U+FFFD already in the stored UTF-16.
      line("LeafNode", "DATA", expected),
      line("LeafNode", "VALUETYPE", L"2"),
      line("LeafNode", "VALUESIZE", std::to_wstring(2 * hostile.size() + 2)),
  };
  EXPECT_EQ(result.lines, want);
}

TEST(ItemTreeFile, SaveFailuresGiveTheirCodesText) {
  cNode root;
  TempFolder t;
  std::wstring error_text;
  // The parent folder does not exist, so the open fails with code 16.
  EXPECT_FALSE(root.SaveToFile(t.path("missing/xmltree.xml"), error_text));
  EXPECT_EQ(error_text, XmlNode::getErrorText(16));

  // A link at the path is not followed: its target stays as it was.
  t.write("target", "keep");
  // A symbolic link at the target path must make the open fail with code 16 rather than write
  // through it.
  ASSERT_EQ(::symlink(t.native("target").c_str(), t.native("link").c_str()), 0);
  EXPECT_FALSE(root.SaveToFile(t.path("link"), error_text));
  EXPECT_EQ(error_text, XmlNode::getErrorText(16));
  EXPECT_EQ(testing::read_file(t.native("target")), "keep");

  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  // /dev/full opens but fails every write with no space left, which gives code 17.
  EXPECT_FALSE(root.SaveToFile(L"/dev/full", error_text));
  EXPECT_EQ(error_text, XmlNode::getErrorText(17));
}

TEST(ItemTreeValues, TheTextSetterCountsUtf16Units) {
  // Sizes count UTF-16 units plus the zero unit: "" gives 1 unit, 2 bytes; U+00E9 gives 2 units,
  // 4; U+1F600 is a surrogate pair, 3 units, 6; a, the pair and b give 5 units, 10.
  const struct {
    std::wstring text;
    std::uint32_t size;
  } cases[] = {{L"", 2}, {L"YES", 8}, {L"\xE9", 4}, {L"\U0001F600", 6}, {L"a\U0001F600b", 10}};
  for (const auto& c : cases) {
    cLeaf leaf;
    leaf.SetText(c.text);
    EXPECT_EQ(leaf.ValueType(), 2u);
    EXPECT_EQ(leaf.ValueSize(), c.size) << Utf8(c.text);
    EXPECT_EQ(leaf.Value().size(), c.size);
    // For type 2 the display text is the stored text without its zero.
    EXPECT_EQ(leaf.FormatValue(), c.text);
  }
  cLeaf number;
  number.SetInt32(0x01020304);
  // 0x01020304 is stored little-endian, lowest byte first.
  EXPECT_EQ(number.Value(), (std::vector<std::uint8_t>{4, 3, 2, 1}));
}

TEST(ItemTreeValues, WritingAValueReadsOnlyItsOwnBytes) {
  // Text DATA stops at the first zero unit, and an odd trailing byte is ignored. So 'A',0,'B'
  // writes "A", and the 'B' after the zero unit in the second case is never written. Empty bytes
  // still write an empty DATA. Types 0 and 9 are not known, so they write no DATA.
  const struct {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    const wchar_t* written;
  } cases[] = {
      // Text without its zero ends at its last whole unit.
      {2, {'A', 0, 'B'}, L"<LeafNode DATA=\"A\" VALUETYPE=\"2\" VALUESIZE=\"3\"/>"},
      {2, {'A', 0, 0, 0, 'B', 0}, L"<LeafNode DATA=\"A\" VALUETYPE=\"2\" VALUESIZE=\"6\"/>"},
      // Numbers shorter than their type write no DATA.
      {4, {1, 2}, L"<LeafNode VALUETYPE=\"4\" VALUESIZE=\"2\"/>"},
      {5, {1, 2, 3, 4}, L"<LeafNode VALUETYPE=\"5\" VALUESIZE=\"4\"/>"},
      {1, {7}, L"<LeafNode VALUETYPE=\"1\" VALUESIZE=\"1\"/>"},
      {6, {}, L"<LeafNode DATA=\"\" VALUETYPE=\"6\" VALUESIZE=\"0\"/>"},
      {0, {1}, L"<LeafNode VALUETYPE=\"0\" VALUESIZE=\"1\"/>"},
      {9, {1}, L"<LeafNode VALUETYPE=\"9\" VALUESIZE=\"1\"/>"},
  };
  for (const auto& c : cases) {
    cLeaf leaf;
    // Status 0 keeps STATUS out of the expected text.
    leaf.SetStatus(0);
    leaf.SetValue(c.type, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    EXPECT_EQ(Utf8(Written(leaf)), Utf8(c.written));
  }
}

TEST(ItemTreeValues, FormatValueGivesTheDisplayText) {
  auto leaf_of = [](std::uint32_t type, std::vector<std::uint8_t> bytes) {
    auto leaf = std::make_unique<cLeaf>();
    leaf->SetValue(type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return leaf;
  };
  auto bytes_of = [](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Byte i is i*7 taken mod 256, which gives the known start 00 07 0e.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
  };
  cLeaf long_text;
  long_text.SetText(std::wstring(300, L'x'));
  // Text longer than 259 characters is cut to 259.
  EXPECT_EQ(long_text.FormatValue(), std::wstring(259, L'x'));

  // Narrow text stops at its first zero byte. Eight 0xFF bytes read as unsigned 64-bit give
  // 18446744073709551615. Bytes use lowercase hex, each followed by a space. 12345 has no system
  // message, and 0xFFFFFFFF prints as the signed -1. Only 0xFFFF is "Yes"; a stored 1 is "No".
  const struct {
    std::unique_ptr<cLeaf> leaf;
    std::optional<std::wstring> text;
  } cases[] = {
      {leaf_of(3, {'a', 'b', 'c', 0, 'd'}), L"abc"},
      {leaf_of(4, {0x45, 0x23, 0x01, 0x00}), L"9029"},  // low 16 bits of 0x12345
      {leaf_of(5, std::vector<std::uint8_t>(8, 0xFF)), L"18446744073709551615"},
      {leaf_of(6, {0xAB, 0x01}), L"ab 01 "},
      {leaf_of(7, {2, 0, 0, 0}), L"(2) The system cannot find the file specified."},
      {leaf_of(7, {183, 0, 0, 0}), L"(183) Cannot create a file when that file already exists."},
      {leaf_of(7, {0x39, 0x30, 0, 0}), L"(12345)"},
      {leaf_of(7, {0xFF, 0xFF, 0xFF, 0xFF}), L"(-1)"},
      {leaf_of(8, {0xFF, 0xFF}), L"Yes"},
      {leaf_of(8, {0x01, 0x00}), L"No"},
      // Types without a display text, and values too short for their type.
      {leaf_of(1, {1, 0}), std::nullopt},
      {leaf_of(0, {1}), std::nullopt},
      {leaf_of(4, {1, 0}), std::nullopt},
      {leaf_of(7, {1}), std::nullopt},
      {std::make_unique<cLeaf>(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.leaf->FormatValue(), c.text) << "type " << c.leaf->ValueType();
  }

  // Bytes: 86 fill the display, 87 are cut, 88 are refused.
  const auto full = leaf_of(6, bytes_of(86))->FormatValue();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 258u);
  EXPECT_EQ(full->substr(0, 9), L"00 07 0e ");
  const auto cut = leaf_of(6, bytes_of(87))->FormatValue();
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, *full + L"5");  // byte 86 is 0x5a (602 mod 256)
  EXPECT_FALSE(leaf_of(6, bytes_of(88))->FormatValue());
}

TEST(ItemTreeQueries, FindByTextGoesDepthFirst) {
  cNode root;
  root.SetShortDesc(L"Root");
  auto* first = Add<cFolder>(root, L"First");
  auto* nested = Add<cLeaf>(*first, L"My Folder item");
  Add<cFolder>(root, L"Folder");
  auto* data = Add<cLeaf>(root, L"DataFolder");
  // A null text leaves the description set by Add unchanged.
  Add<cLeaf>(root, L"no description")->SetShortDesc(nullptr);

  // "My Folder item" is found before the later sibling named "Folder", because First's subtree is
  // searched first.
  EXPECT_EQ(root.FindByText(L"Folder"), nested);
  EXPECT_EQ(root.FindByText(L"DataFolder"), data);
  // The root itself is checked before any child.
  EXPECT_EQ(root.FindByText(L"Root"), &root);
  EXPECT_EQ(root.FindByText(L"folder item"), nullptr);  // case counts
  EXPECT_EQ(root.FindByText(L"missing"), nullptr);
  EXPECT_EQ(root.FindByText(nullptr), nullptr);
}

TEST(ItemTreeQueries, CloneGivesAPlainNodeWithTheSameChildren) {
  cNode root;
  root.SetShortDesc(L"PC");
  root.SetFullDesc(L"full");
  root.SetStatus(3);
  auto* folder = Add<cFolder>(root, L"values", -1);
  Add<cLeaf>(*folder, L"1")->SetUInt16(65534);
  Add<cLeaf>(*folder, L"2")->SetText(L"text \U0001F600 & <more>\r\nline");
  Add<cLeaf>(*folder, L"4")->SetInt32(-2147483647 - 1);
  Add<cLeaf>(*folder, L"5")->SetInt64(-9223372036854775807 - 1);
  const std::uint8_t bytes[] = {0, 0xFF, 0x10, 0x20, 0x30};
  Add<cLeaf>(*folder, L"6")->SetBytes(bytes, sizeof bytes);
  Add<cLeaf>(*folder, L"7")->SetUInt32(4294967295u);
  Add<cLeaf>(*folder, L"8")->SetBool(true);
  Add<cLeaf>(*folder, L"8 false")->SetBool(false);
  Add<cLeaf>(*folder, L"no value", 5);
  Add<cNode>(root, L"general");

  // Clone reads the root back from its written form. The copy is a plain node, but its children
  // keep their folder and leaf classes and their values.
  const std::unique_ptr<cNode> clone = root.Clone();
  EXPECT_EQ(clone->GetKind(), 1);
  EXPECT_EQ(Utf8(Written(*clone)), Utf8(Written(root)));
  ASSERT_EQ(clone->GetChildCount(), 2u);
  EXPECT_EQ(clone->Children()[0]->GetKind(), 2);
  EXPECT_EQ(clone->Children()[1]->GetKind(), 1);
  const auto& original_leaves = folder->Children();
  const auto& cloned_leaves = clone->Children()[0]->Children();
  ASSERT_EQ(cloned_leaves.size(), original_leaves.size());
  for (std::size_t i = 0; i < cloned_leaves.size(); ++i) {
    // Every child of folder was added as a cLeaf, so the downcast matches the object.
    const auto& a = static_cast<const cLeaf&>(*original_leaves[i]);
    const auto& b = static_cast<const cLeaf&>(*cloned_leaves[i]);
    SCOPED_TRACE(Utf8(*a.ShortDesc()));
    EXPECT_EQ(b.GetKind(), 3);
    EXPECT_EQ(b.ValueType(), a.ValueType());
    EXPECT_EQ(b.ValueSize(), a.ValueSize());
    EXPECT_EQ(b.Value(), a.Value());
    EXPECT_EQ(b.Status(), a.Status());
  }

  // A leaf cloned on its own becomes a plain node without its value.
  const auto leaf_clone = original_leaves[0]->Clone();
  EXPECT_EQ(leaf_clone->GetKind(), 1);
  EXPECT_EQ(Utf8(Written(*leaf_clone)), "<GeneralNode SHORTDESC=\"1\"/>");
}

}  // namespace
}  // namespace vrl::support_fwk
