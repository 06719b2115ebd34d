#include "platform/shell_args.h"

#include <gtest/gtest.h>

#include "platform/loaded_module.h"
#include "platform/unicode.h"

namespace vrl::platform {
namespace {

using V = std::vector<std::wstring>;

TEST(CommandLineToArgv, ShellQuotingRules) {
  struct Case {
    const wchar_t* line;
    V expected;
  };
  const Case cases[] = {
      {L"prog a  b\tc ", {L"prog", L"a", L"b", L"c"}},
      {L"\"C:\\Program Files\\x.exe\" -email a@b",
       {L"C:\\Program Files\\x.exe", L"-email", L"a@b"}},
      // The program path takes backslashes and quotes as they stand.
      {L"C:\\dir\\\"x y", {L"C:\\dir\\\"x", L"y"}},
      {L"\"prog\"a b", {L"prog", L"a", L"b"}},
      {L"\"unclosed prog", {L"unclosed prog"}},
      {L" prog", {L"", L"prog"}},
      {L"p \"a b\" c\"d e\"f", {L"p", L"a b", L"cd ef"}},
      {L"p a\\\\b", {L"p", L"a\\\\b"}},        // backslashes alone are literal
      {L"p a\\\"b", {L"p", L"a\"b"}},          // \" is a quote
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},  // \\" is a backslash, then quoting
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},    // \\\" is a backslash and a quote
      {L"p \"\" x", {L"p", L"", L"x"}},
      {L"p \"a\"\"b\" c", {L"p", L"a\"b c"}},  // "" inside quotes: a quote, and quoting ends
      {L"p \"unclosed arg", {L"p", L"unclosed arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line_to_argv(c.line), c.expected) << c.line;
}

TEST(CommandLineToArgv, EmptyLineIsTheExecutable) {
  EXPECT_EQ(command_line_to_argv(L""), V{unicode::utf8_to_wide(executable_path())});
}

TEST(ArgvToCommandLine, SplitsBackIntoTheSameArguments) {
  const V cases[] = {
      {L"/usr/bin/caddiwex", L"-email", L"a@b.c"},
      {L"/opt/My Tools/prog", L"", L"two words", L"tab\there", L"q\"uote"},
      {L"p", L"trailing\\", L"trailing\\\\ space\\", L"\\\"", L"\"\"", L"a\\\\\"b"},
  };
  for (const auto& args : cases) {
    const std::wstring line = argv_to_command_line(args);
    EXPECT_EQ(command_line_to_argv(line), args) << line;
  }
  EXPECT_EQ(argv_to_command_line({L"pr\"og", L"x"}), L"prog x");
}

}  // namespace
}  // namespace vrl::platform
