/*
 * Unit tests for the text.h helpers, the format wrappers and EnumStringizer. Each TEST stands
 * alone with no shared state, and most walk a table, so a new case is one more row.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

#include <gsl/narrow>
#include <stdexcept>

#include "core/text/enum_stringizer.h"
#include "core/text/format.h"

namespace vrl {
namespace {

// Null with length -1 or 0 gives empty text, but with a positive length it throws invalid_argument
// naming the specialization. Other negative lengths fail a gsl narrowing check, and code page 1252
// is not one of the UTF-8 pages.
TEST(Conversion, EmptyNullAndInvalidArguments) {
  EXPECT_EQ(to_narrow<wchar_t>(L"", -1, win::CP_UTF8), "");
  EXPECT_EQ(to_narrow<wchar_t>(nullptr, -1, win::CP_UTF8), "");
  EXPECT_EQ(to_wide<char>(nullptr, 0, win::CP_UTF8), L"");
  try {
    to_narrow<wchar_t>(nullptr, 3, win::CP_UTF8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "to_narrow<wchar_t> invalid arguments");
  }
  try {
    to_wide<char>(nullptr, 3, win::CP_UTF8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "to_wide<char> invalid arguments");
  }
  EXPECT_THROW(to_wide<char>("abc", -2, win::CP_UTF8), gsl::narrowing_error);
  EXPECT_THROW(to_narrow<wchar_t>(L"abc", 3, 1252), std::runtime_error);
}

TEST(Conversion, LengthsAndInvalidInput) {
  // Lengths count source units: 3 keeps "abc", and 1 keeps one wide character, which becomes two
  // bytes.
  EXPECT_EQ(to_wide<char>("abcdef", 3, win::CP_UTF8), L"abc");
  EXPECT_EQ(to_narrow<wchar_t>(L"\u00e9x", 1, win::CP_UTF8), "\xC3\xA9");
  // Outside data never throws: invalid bytes become U+FFFD.
  EXPECT_EQ(to_wide_utf8("a\xFF"), L"a\uFFFD");
  EXPECT_EQ(to_utf8(L"\u20ac"), "\xE2\x82\xAC");
}

TEST(NoCase, CompareTable) {
  struct Case {
    const wchar_t* l;
    const wchar_t* r;
    std::size_t max;
    int expected;
  };
  // "ABC" and "abd" with limit 2 compare only "ab" and reach the limit, giving 0. "ab" and "abc"
  // give -1 with limit 5, because the shorter side is the smaller, but 0 with limit 2.
  const Case cases[] = {
      {L"ABC", L"abd", 2, 0},
      {L"ab", L"abc", 5, -1},
      {L"abc", L"ab", 5, 1},
      {L"ABC", L"abc", 10, 0},
      {L"abc", L"abd", 10, -1},
      {L"b", L"A", 10, 1},
      {L"\u00C9T\u00C9", L"\u00e9t\u00e9", 10, 0},
      {L"", L"", 10, 0},
      {L"ab", L"abc", 2, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nocase::compare(c.l, c.r, -1, -1, c.max), c.expected) << c.l << " " << c.r;
  EXPECT_THROW(nocase::compare(nullptr, L"a"), std::invalid_argument);
  EXPECT_THROW(nocase::compare(L"a", nullptr), std::invalid_argument);
}

TEST(NoCase, Find) {
  EXPECT_EQ(nocase::find(L"Hello World", L"WORLD"), 6);
  EXPECT_EQ(nocase::find(L"Hello", L""), 0);
  EXPECT_EQ(nocase::find(L"", L"a"), -1);
  EXPECT_EQ(nocase::find(L"ab", L"abc"), -1);
  // "aaAB" finds "ab" at 2 after the candidate at 1 fails on its second unit.
  EXPECT_EQ(nocase::find(L"aaAB", L"ab"), 2);
  EXPECT_TRUE(nocase::iequals(L"\\Device\\Mup\\", L"\\DEVICE\\mup\\"));
  EXPECT_TRUE(nocase::istarts_with(L"\\SystemRoot\\x", L"\\systemroot\\"));
  EXPECT_FALSE(nocase::istarts_with(L"\\Sys", L"\\systemroot\\"));
}

TEST(ReplaceAll, Table) {
  struct Case {
    std::wstring text, from, to, expected;
  };
  // Scanning resumes after each insertion, so "aaa" grows once to six a's. Matches never overlap,
  // so "aaaa" with aa to b yields "bb".
  const Case cases[] = {
      {L"aaa", L"a", L"aa", L"aaaaaa"},  // replacements are not searched again
      {L"abcabc", L"bc", L"", L"aa"},   {L"abc", L"", L"x", L"abc"},
      {L"xyz", L"q", L"r", L"xyz"},     {L"aXbXc", L"X", L"--", L"a--b--c"},
      {L"aaaa", L"aa", L"b", L"bb"},
  };
  for (auto c : cases) {
    replace_all_w(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Split, KeepEmptyUniqueAndEnclose) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(split_string(L",a,,b,", L",", false, true), (V{L"a", L"b"}));
  // With keep_empty, four commas give five pieces, including the empty ones at both ends.
  EXPECT_EQ(split_string(L",a,,b,", L",", true, false), (V{L"", L"a", L"", L"b", L""}));
  EXPECT_EQ(split_string(L"a;b,a", L";,", false, true), (V{L"a", L"b"}));
  EXPECT_EQ(split_string(L"", L",", false, false), V{});

  V out;
  // The quoted comma does not split, and the quotes stay in the piece.
  split(L"\"x,y\",z", split_options{false, false, L'"', L","}, out);
  EXPECT_EQ(out, (V{L"\"x,y\"", L"z"}));

  // An enclose character that is never closed ends the splitting.
  out.clear();
  split(L"a,\"b,c", split_options{false, false, L'"', L","}, out);
  EXPECT_EQ(out, (V{L"a", L"\"b,c"}));
  out.clear();
  split(L"\"", split_options{true, false, L'"', L","}, out);
  EXPECT_EQ(out, (V{L"\""}));

  EXPECT_THROW(split(L"a", split_options{false, false, L',', L","}, out), std::invalid_argument);
}

TEST(Join, StringsAndPaths) {
  EXPECT_EQ(join_strings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join_strings({}, ", "), "");
  EXPECT_EQ(join_strings({"a"}, ";"), "a");

  // Separators on either side or both collapse to one "/". An empty side returns the other side
  // unchanged.
  EXPECT_EQ(join_path(L"/dir/", L"/file"), L"/dir/file");
  EXPECT_EQ(join_path(L"/dir", L"file"), L"/dir/file");
  EXPECT_EQ(join_path(L"/dir", L""), L"/dir");
  EXPECT_EQ(join_path(L"", L"file"), L"file");
  EXPECT_EQ(join_path(L"/dir", L"/file"), L"/dir/file");
}

TEST(Hex, BytesAndGuid) {
  const unsigned char bytes[] = {0x0a, 0xff};
  // 0x0a keeps its leading zero, and the separator goes only between bytes.
  EXPECT_EQ(bytes_to_hex(bytes, 2, true, L":"), L"0a:ff");
  EXPECT_EQ(bytes_to_hex(bytes, 2, false), L"0AFF");
  EXPECT_EQ(bytes_to_hex(bytes, 0, true, L":"), L"");

  const win::GUID g{0x9C7565A2, 0x47C2, 0x4869, {0xB3, 0x88, 0x8C, 0x7F, 0x9A, 0xD8, 0xE5, 0x77}};
  EXPECT_EQ(guid_to_string(g), L"9c7565a2-47c2-4869-b388-8c7f9ad8e577");
}

TEST(FileVersion, FromDwordsAndText) {
  // 0x00050001 gives major 5 and minor 1, and 0x0A280003 gives build 0x0A28 = 2600 and revision 3.
  // Comparison goes part by part, so 5.1 is below 5.2.
  const auto v = files::file_version::from_dwords(0x00050001, 0x0A280003);
  EXPECT_EQ(v.to_string(), L"5.1.2600.3");
  EXPECT_LT(v, (files::file_version{5, 2, 0, 0}));
}

TEST(Format, WideAndNarrowArgumentsCross) {
  const std::wstring w = L"caf\u00e9";
  // Wide arguments to a narrow format come out as UTF-8 and take width specs. wformat converts
  // narrow arguments the other way.
  EXPECT_EQ(vrl::format("[{}]", w), "[caf\xC3\xA9]");
  EXPECT_EQ(vrl::format("[{:>6}]", L"ab"), "[    ab]");
  EXPECT_EQ(vrl::format("{}", static_cast<const wchar_t*>(nullptr)), "(null)");
  EXPECT_EQ(vrl::wformat(L"<{}>", std::string("\xC3\xA9")), L"<\u00e9>");
  EXPECT_EQ(vrl::wformat(L"{}-{}", "a", 7), L"a-7");
  EXPECT_THROW((void)vrl::format_runtime("{", 1), fmt::format_error);
}

TEST(EnumStringizer, BothDirectionsAndOverwrite) {
  enum class os { xp = 1, win10 = 6 };
  EnumStringizer<std::string, os> table;
  table.add(os::xp, "xp");
  table.add(os::win10, "win10");
  EXPECT_EQ(table.name(os::xp), "xp");
  EXPECT_EQ(table.value("win10"), os::win10);
  EXPECT_FALSE(table.value("vista").has_value());
  // Adding a value again replaces its name, and the new name looks the value up.
  table.add(os::xp, "windows-xp");
  EXPECT_EQ(table.name(os::xp), "windows-xp");
  EXPECT_EQ(table.value("windows-xp"), os::xp);
}

}  // namespace
}  // namespace vrl
