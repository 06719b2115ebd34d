/*
 * Checks split_command_line against a table of quoting cases, including empty, whitespace-only and
 * null input. Also checks how command_line_parser sorts tokens into program path, options and
 * positional arguments. Finally, it confirms that parsing again and calling clear both drop
 * earlier results.
 */
#include "core/process/command_line.h"

#include <gtest/gtest.h>

namespace vrl {
namespace {

using V = std::vector<std::wstring>;

TEST(SplitCommandLine, QuotingRules) {
  struct Case {
    const wchar_t* line;
    V expected;
  };
  const Case cases[] = {
      {L"\"C:\\Program Files\\x.exe\" /a=1 x\"\"y",
       {L"C:\\Program Files\\x.exe", L"/a=1", L"x\"y"}},
      {L"  a\t b\r\nc  ", {L"a", L"b", L"c"}},
      {L"\"a b\"c d", {L"a bc", L"d"}},
      {L"\"\"", {L"\""}},
      {L"\"\" \"\"", {L"\"", L"\""}},
      {L"\"unclosed arg", {L"unclosed arg"}},
      {L"", {}},
      {L"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.expected) << c.line;
  EXPECT_EQ(split_command_line(nullptr), V{});
}

TEST(CommandLineParser, OptionsAndPositionals) {
  command_line_parser p;
  // Expected: "/mode:fast" and "-silent" are positional. level is set twice and keeps its first
  // slot with "3". name keeps "a=b" after its first ":". flag gets an empty value.
  p.parse(L"prog /mode:fast --level=2 -silent --name:a=b --flag --level=3");
  ASSERT_TRUE(p.program_path().has_value());
  EXPECT_EQ(*p.program_path(), L"prog");
  // A leading "/" is a path here, never an option.
  EXPECT_EQ(p.arguments(), (V{L"/mode:fast", L"-silent"}));
  ASSERT_EQ(p.options().size(), 3u);
  EXPECT_EQ(p.options()[0], (std::pair<std::wstring, std::wstring>{L"level", L"3"}));
  EXPECT_EQ(p.options()[1], (std::pair<std::wstring, std::wstring>{L"name", L"a=b"}));
  EXPECT_EQ(p.options()[2], (std::pair<std::wstring, std::wstring>{L"flag", L""}));
  ASSERT_NE(p.option(L"level"), nullptr);
  EXPECT_EQ(*p.option(L"level"), L"3");
  EXPECT_EQ(p.option(L"missing"), nullptr);

  // A whitespace-only line gives no tokens, so no program path is set and the earlier options and
  // arguments are gone.
  p.parse(L"   ");
  EXPECT_FALSE(p.program_path().has_value());
  EXPECT_TRUE(p.options().empty());
  EXPECT_TRUE(p.arguments().empty());

  // This leaves option x set, so the check below shows that clear alone empties the options.
  p.parse(L"prog --x");

  p.clear();
  EXPECT_TRUE(p.options().empty());
}

}  // namespace
}  // namespace vrl
