#include "platform/environment_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vrl::win {
namespace {

TEST(ExpandEnvironmentStrings, ReplacesKnownNamesAndKeepsTheRest) {
  ::setenv("VRL_EXPAND_A", "alpha", 1);
  ::setenv("VRL_EXPAND_E", "\xC3\xA9", 1);
  ::unsetenv("VRL_EXPAND_MISSING");
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  const Case cases[] = {
      {L"%VRL_EXPAND_A%\\x", L"alpha\\x"},
      {L"%vrl_expand_a%", L"alpha"},  // names ignore case
      {L"%VRL_EXPAND_E%", L"\u00e9"},
      {L"%VRL_EXPAND_MISSING%", L"%VRL_EXPAND_MISSING%"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"50% %VRL_EXPAND_A%", L"50% alpha"},  // "% " names nothing set
      {L"%x%VRL_EXPAND_A%", L"%xalpha"},      // an unknown name's closing % opens the next
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_environment_strings(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vrl::win
