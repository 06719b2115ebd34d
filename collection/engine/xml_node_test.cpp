/*
 * Tests the XML node library through its public calls. parseString turns forgiving markup into a
 * tree and reports an error code. createXmlString writes the tree back, indented with tabs or on
 * one line with -1, and encodeEntities escapes text for attributes or content. Most cases compare
 * a tree's written form, so parser and writer check each other, and round trips parse what the
 * writer made. The handle tests cover the empty handle, a child that outlives its document, and
 * handles copied across threads.
 */
#include "collection/engine/xml_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/text/text.h"

namespace {

// Wide strings are compared through UTF-8 so that SCOPED_TRACE and failed EXPECT_EQ print readable
// text.
std::string Utf8(const std::wstring& text) { return vrl::to_utf8(text); }

struct ParseCase {
  const wchar_t* input;
  // The code parseString writes through its error pointer: a nonzero code can come with a kept
  // tree, as code 1 does, or with the empty result.
  int error;
  // The result written without indentation; null for the empty result.
  const wchar_t* tree;
};

// Each case is parsed on its own and checked twice: the error code must match, and either the
// result is empty or its one-line writing equals the expected tree.
TEST(XmlParser, ForgivingRulesGiveTheirTreeOrTheEmptyResult) {
  // Character references outside Unicode scalar values, such as a lone surrogate, a value past
  // 0x10FFFF or an over-long decimal, and named entities beyond the XML ones all give code 14 and
  // no tree.
  const ParseCase cases[] = {
      // An end tag closes every inner element up to its own.
      {L"<a><b><c></a>", 1, L"<a><b><c/></b></a>"},
      // An end tag that names no open element.
      {L"<a><b></c></b></a>", 7, nullptr},
      // A stray end tag at the top level ends the parse there.
      {L"<a/></x><b/>", 1, L"<a/>"},
      // Left open at the end: kept, its trailing text lost.
      {L"<a><b>lost text", 1, L"<a><b/></a>"},
      {L"<a>", 1, L"<a/>"},
      // Attributes without quotes or without a value.
      {L"<a x y=1 z=\"2\" w='3'/>", 0, L"<a x y=\"1\" z=\"2\" w=\"3\"/>"},
      {L"<a y=1/>", 0, L"<a y=\"1\"/>"},
      {L"<a y=\"\"/>", 0, L"<a y=\"\"/>"},
      {L"<a b='it\"s'/>", 0, L"<a b=\"it&quot;s\"/>"},
      {L"<a y=\"x<y\"/>", 9, nullptr},
      {L"<a = b/>", 9, nullptr},
      // End tags match without case; the start tag's case is kept.
      {L"<Plan><Items></ITEMS></plan>", 0, L"<Plan><Items/></Plan>"},
      // Content is trimmed and decoded; inner whitespace stays.
      {L"<a>\r\n\t x &amp;  y \t</a>", 0, L"<a>x &amp;  y</a>"},
      {L"<a>&#x41;&#66;&AMP;</a>", 0, L"<a>AB&amp;</a>"},
      {L"<a>&#x1F600;</a>", 0, L"<a>\U0001F600</a>"},
      {L"<a>&nbsp;</a>", 14, nullptr},
      {L"<a b=\"&bogus;\"/>", 14, nullptr},
      {L"<a>& b</a>", 14, nullptr},
      {L"<a>&#65</a>", 14, nullptr},
      {L"<a>&#6x;</a>", 14, nullptr},
      {L"<a>&#;</a>", 14, nullptr},
      {L"<a>&#0;</a>", 14, nullptr},
      {L"<a>&#xD800;</a>", 14, nullptr},
      {L"<a>&#x110000;</a>", 14, nullptr},
      {L"<a>&#99999999999999999999;</a>", 14, nullptr},
      // Clear sections are opaque; "<pre>" ends only at "</PRE>".
      {L"<a><!-- <b></b> --></a>", 0, L"<a><!-- <b></b> --></a>"},
      {L"<a>x<![CDATA[<&>]]>y</a>", 0, L"<a>x<![CDATA[<&>]]>y</a>"},
      {L"<a><PRE> <b> </PRE></a>", 0, L"<a><PRE> <b> </PRE></a>"},
      {L"<a><pre>x</pre></a>", 8, nullptr},
      {L"<a><![CDATA[x]]</a>", 8, nullptr},
      {L"<!DOCTYPE a><a/>", 0, L"<!DOCTYPE a><a/>"},
      {L"<!DOCTYPE a [<!ENTITY e \"v\">]><a/>", 0, L"<!DOCTYPE a [<!ENTITY e \"v\">]><a/>"},
      // A declaration encloses what follows it inside its parent.
      {L"<?xml version=\"1.0\"?>\n<plan><items/></plan>", 0,
       L"<?xml version=\"1.0\"?><plan><items/></plan>"},
      {L"<?xml version=1.0?><plan/>", 0, L"<?xml version=\"1.0\"?><plan/>"},
      {L"<r><?d a?><x/></r>", 1, L"<r><?d a?><x/></r>"},
      // Missing names.
      {L"<>", 4, nullptr},
      {L"<a></>", 5, nullptr},
      {L"<a></a x>", 5, nullptr},
      // Text outside the top element is dropped at the end of the input.
      {L"<a/>trailing", 0, L"<a/>"},
      {L"", 0, L""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Utf8(c.input));
    // Starting at -1 makes a parse that never writes the code fail the comparison, instead of
    // passing on an expected 0.
    int error = -1;
    const XmlNode node = XmlNode::parseString(c.input, &error);
    EXPECT_EQ(error, c.error);
    if (c.tree == nullptr) {
      EXPECT_TRUE(node.isEmpty());
    } else {
      // The empty input expects a non-empty node that writes as nothing, which is not the empty
      // handle; the ASSERT keeps those two apart.
      ASSERT_FALSE(node.isEmpty());
      EXPECT_EQ(Utf8(node.createXmlString(-1)), Utf8(c.tree));
    }
  }
}

// With no element at all, the stray end tag stops the parse with code 1, yet the result is still
// an unnamed document with no content. A null input pointer gives the empty handle instead.
TEST(XmlParser, OneEndTagAloneGivesAnEmptyUnnamedDocument) {
  int error = -1;
  const XmlNode node = XmlNode::parseString(L"</only>", &error);
  EXPECT_EQ(error, 1);
  ASSERT_FALSE(node.isEmpty());
  EXPECT_EQ(node.name(), nullptr);
  EXPECT_EQ(node.contentCount(), 0);
  EXPECT_TRUE(XmlNode::parseString(static_cast<const wchar_t*>(nullptr)).isEmpty());
}

// Every attribute is kept, duplicates included, so the count is 3. A value-less attribute answers
// getAttribute with null, the same as a missing one; only attributeName tells them apart.
TEST(XmlParser, KeepsAttributesTextsAndClearSectionsInDocumentOrder) {
  const XmlNode a = XmlNode::parseString(L"<a k=\"1\" K=\"2\" flag>one<b/><!--c-->two</a>");
  ASSERT_FALSE(a.isEmpty());
  ASSERT_EQ(a.attributeCount(), 3);
  EXPECT_EQ(*a.getAttribute(L"k"), L"1");  // the first of the duplicates
  EXPECT_EQ(*a.attributeValue(1), L"2");
  EXPECT_EQ(a.getAttribute(L"flag"), nullptr);  // value-less
  EXPECT_EQ(*a.attributeName(2), L"flag");
  EXPECT_EQ(a.getAttribute(L"missing"), nullptr);

  // content(i) pairs a kind with an index within that kind, so the closing "two" is TextEntry 1. A
  // clear section stores its opening marker and its inner text apart.
  ASSERT_EQ(a.contentCount(), 4);
  const std::pair<XmlNode::ContentKind, int> order[] = {{XmlNode::TextEntry, 0},
                                                        {XmlNode::ChildElement, 0},
                                                        {XmlNode::ClearSection, 0},
                                                        {XmlNode::TextEntry, 1}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*a.content(i), order[i]) << i;
  EXPECT_EQ(*a.text(1), L"two");
  EXPECT_EQ(a.clearSection(0)->content, L"c");
  EXPECT_EQ(std::wstring(a.clearSection(0)->opening), L"<!--");
  EXPECT_EQ(*a.child(0).name(), L"b");
  // Indices out of range, above or below, give the empty handle rather than failing.
  EXPECT_TRUE(a.child(1).isEmpty());
  EXPECT_TRUE(a.child(-1).isEmpty());
}

// The test parses, writes with indentation, reparses and writes again; the two writings must
// agree, so the indented form reads back to the same tree despite content trimming.
TEST(XmlParser, APlanLikeDocumentWrittenBackReadsTheSame) {
  const wchar_t* plan =
      L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      L"<!-- collection plan -->\n"
      L"<plan version=\"2\">\n"
      L"  <variables>\n"
      L"    <var name=\"DataDir\" reg=\"HKLM\\SOFTWARE\\Vorel\" default=\"%ProgramData%\"/>\n"
      L"  </variables>\n"
      L"  <items category=\"info\">\n"
      L"    <item name=\"System\" action=\"custom\" job=\"systemInfo\" includeSubfolders/>\n"
      L"    <item name=\"Tools &amp; &lt;output&gt;\" note='two&#10;lines&#9;tab&#13;'>\n"
      L"      <cmd>ipconfig.exe /all</cmd>\n"
      L"    </item>\n"
      L"  </items>\n"
      L"  <items category=logs><item name=x/></items>\n"
      L"</plan>\n";
  int error = -1;
  const XmlNode first = XmlNode::parseString(plan, &error);
  EXPECT_EQ(error, 0);
  ASSERT_FALSE(first.isEmpty());
  const std::wstring written = first.createXmlString(0);
  const XmlNode second = XmlNode::parseString(written, &error);
  EXPECT_EQ(error, 0);
  ASSERT_FALSE(second.isEmpty());
  EXPECT_EQ(Utf8(second.createXmlString(0)), Utf8(written));

  // parseString yields the top element, here the declaration, which encloses the rest. Its
  // child(0) is plan, where the items of category info are found, and child(1) is that list's
  // second item.
  const XmlNode item = second.child(0).getChildNodeWithAttribute(L"info").child(1);
  EXPECT_EQ(*item.getAttribute(L"name"), L"Tools & <output>");
  // The character references decode to line feed, tab and carriage return; the writer turns them
  // back into references in attributes, so they survive the round trip above.
  EXPECT_EQ(*item.getAttribute(L"note"), L"two\nlines\ttab\r");
  EXPECT_EQ(*item.child(0).text(0), L"ipconfig.exe /all");
}

// Each level is indented with one tab and each line ends in a newline. A childless element closes
// as <x/>. A declaration made with addChild(name, true) writes as <?name ...?>, and its children
// follow it at the same depth.
TEST(XmlWriter, IndentsWithTabsAndClosesEmptyElements) {
  XmlNode root = XmlNode::createElement(L"Root");
  XmlNode decl = root.addChild(L"xml", true);
  decl.addAttribute(L"version", L"1.0");
  XmlNode a = decl.addChild(L"a");
  a.addAttribute(L"empty", L"");
  // A null value writes the bare name, while the empty value above writes ="". The next two
  // attributes, with an empty or null name, are left out of the output.
  a.addAttribute(L"bare", nullptr);
  a.addAttribute(L"", L"unnamed attributes are not written");
  a.addAttribute(nullptr, L"ignored");
  XmlNode b = a.addChild(L"b");
  b.addAttribute(L"v", L"&<>\"'");
  a.addChild(L"c").addChild(L"d");
  // A null name adds nothing and gives the empty handle, which is why a has only b and c as
  // children.
  EXPECT_TRUE(a.addChild(nullptr).isEmpty());
  EXPECT_EQ(a.childCount(), 2);

  EXPECT_EQ(Utf8(root.createXmlString(0)),
            "<Root>\n"
            "\t<?xml version=\"1.0\"?>\n"
            "\t<a empty=\"\" bare>\n"
            "\t\t<b v=\"&amp;&lt;&gt;&quot;&apos;\"/>\n"
            "\t\t<c>\n"
            "\t\t\t<d/>\n"
            "\t\t</c>\n"
            "\t</a>\n"
            "</Root>\n");
  // Writing from an inner node starts at depth 0 there, whatever its place in the tree.
  EXPECT_EQ(Utf8(b.createXmlString(0)), "<b v=\"&amp;&lt;&gt;&quot;&apos;\"/>\n");
}

// Control characters other than tab, LF and CR become U+FFFD, as do lone surrogates and
// U+FFFE/U+FFFF, since XML 1.0 forbids them; DEL is allowed and kept. Attributes encode CR, LF and
// tab as references so that attribute-value normalization keeps them. Content encodes only CR,
// since readers fold CR LF into LF.
TEST(XmlWriter, WritesOnlyWhatAConformingReaderAccepts) {
  const struct {
    std::wstring text;
    std::wstring attribute;
    std::wstring content;
  } cases[] = {
      {L"plain text", L"plain text", L"plain text"},
      {std::wstring(L"a\x01"
                    L"b\x1F"
                    L"c\x7F",
                    6),
       L"a\xFFFD"
       L"b\xFFFD"
       L"c\x7F",
       L"a\xFFFD"
       L"b\xFFFD"
       L"c\x7F"},
      {L"l1\r\nl2\tt", L"l1&#13;&#10;l2&#9;t", L"l1&#13;\nl2\tt"},
      {std::wstring{L'x', wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0xFFFE), wchar_t(0xFFFF)},
       L"x\xFFFD\xFFFD\xFFFD\xFFFD", L"x\xFFFD\xFFFD\xFFFD\xFFFD"},
      {L"\U0001F600\xE9", L"\U0001F600\xE9", L"\U0001F600\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    EXPECT_EQ(XmlNode::encodeEntities(c.text, true), c.attribute);
    EXPECT_EQ(XmlNode::encodeEntities(c.text, false), c.content);
  }
  // What the writer makes, the parser reads back.
  XmlNode e = XmlNode::createElement(L"e");
  // CR LF and a tab inside an attribute come back exactly only because the writer emitted them as
  // character references.
  e.addAttribute(L"v", L"one\r\ntwo\tthree");
  const XmlNode back = XmlNode::parseString(e.createXmlString(0));
  ASSERT_FALSE(back.isEmpty());
  EXPECT_EQ(*back.getAttribute(L"v"), L"one\r\ntwo\tthree");
}

// Expected indices count all children of plan. Only children named items qualify, so the item
// child with category info never answers. The value compares without case, so LOGS finds logs.
TEST(XmlNodeQueries, FindsTheItemsChildOfACategory) {
  const XmlNode plan = XmlNode::parseString(
      L"<plan><item category=\"info\"/><items/><items CATEGORY=\"Info\" category=\"logs\"/>"
      L"<items category category=\"minidumps\"/><items category=\"minidumps\"/></plan>");
  ASSERT_FALSE(plan.isEmpty());
  const struct {
    const wchar_t* category;
    int child;  // -1: none
  } cases[] = {{L"info", 2}, {L"LOGS", 2}, {L"minidumps", 4}, {L"other", -1}, {nullptr, 2}};
  for (const auto& c : cases) {
    const XmlNode found = plan.getChildNodeWithAttribute(c.category);
    if (c.child < 0)
      EXPECT_TRUE(found.isEmpty());
    else
      EXPECT_TRUE(found.sameNode(plan.child(c.child)));
  }
  // A query on the empty handle gives the empty handle, as does a category with no match.
  EXPECT_TRUE(XmlNode().getChildNodeWithAttribute(L"info").isEmpty());
}

// Every query on the default handle gives null, zero or another empty handle. Changes made through
// it are dropped, and releasing it is allowed.
TEST(XmlNodeHandles, TheEmptyHandleAnswersNothing) {
  XmlNode empty;
  EXPECT_EQ(empty.name(), nullptr);
  EXPECT_EQ(empty.childCount(), 0);
  EXPECT_EQ(empty.attributeCount(), 0);
  EXPECT_EQ(empty.contentCount(), 0);
  EXPECT_EQ(empty.getAttribute(L"a"), nullptr);
  EXPECT_TRUE(empty.child(0).isEmpty());
  EXPECT_EQ(empty.createXmlString(0), L"");
  EXPECT_TRUE(empty.addChild(L"a").isEmpty());
  empty.addAttribute(L"a", L"b");
  EXPECT_EQ(empty.attributeCount(), 0);
  empty.release();
  EXPECT_TRUE(empty.isEmpty());
}

// The child handle alone keeps its subtree readable after the document's handle is released,
// attributes and grandchildren included.
TEST(XmlNodeHandles, AChildOutlivesItsDocument) {
  XmlNode child;
  {
    XmlNode document = XmlNode::parseString(L"<a><b x=\"1\"><c/></b></a>");
    child = document.child(0);
    document.release();
  }
  ASSERT_FALSE(child.isEmpty());
  EXPECT_EQ(*child.getAttribute(L"x"), L"1");
  EXPECT_EQ(*child.child(0).name(), L"c");
}

// Item threads copy and drop handles of the plan while the interpreter walks
// it; the count must stay exact (the sanitizers see a lost or doubled count).
TEST(XmlNodeHandles, HandlesAreCopiedAndDroppedOnManyThreadsAtOnce) {
  std::wstring text = L"<plan>";
  for (int i = 0; i < 20; ++i) text += L"<item n=\"" + std::to_wstring(i) + L"\"><cmd/></item>";
  text += L"</plan>";
  XmlNode plan = XmlNode::parseString(text);
  ASSERT_EQ(plan.childCount(), 20);

  std::atomic<int> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of one item's handle, so that item stays alive after
    // plan.release(), while the main thread walks the same items meanwhile.
    threads.emplace_back([item = plan.child(t), &seen] {
      for (int round = 0; round < 2000; ++round) {
        XmlNode copy = item;
        XmlNode inner = copy.child(0);
        if (inner.name() != nullptr && copy.getAttribute(L"n") != nullptr) ++seen;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < plan.childCount(); ++i) {
      XmlNode item = plan.child(i);
      ASSERT_NE(item.getAttribute(L"n"), nullptr);
    }
  }
  plan.release();  // the threads' handles keep their items alive
  for (auto& thread : threads) thread.join();
  // Every round of every thread must see its item whole: 4 threads times 2000 rounds.
  EXPECT_EQ(seen.load(), 4 * 2000);
}

// Code 21 still has a text; 22 and -1, past either end, fall back to Unknown.
TEST(XmlNodeTexts, NameEveryCode) {
  EXPECT_STREQ(XmlNode::getErrorText(0), L"No error");
  EXPECT_STREQ(XmlNode::getErrorText(7), L"Error: Unmatched end tag");
  EXPECT_STREQ(XmlNode::getErrorText(16), L"Error: unable to open file for writing");
  EXPECT_STREQ(XmlNode::getErrorText(21), L"Error: Base64 decode output buffer is too small");
  EXPECT_STREQ(XmlNode::getErrorText(22), L"Unknown");
  EXPECT_STREQ(XmlNode::getErrorText(-1), L"Unknown");
}

}  // namespace
