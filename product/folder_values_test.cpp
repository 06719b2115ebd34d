/*
 * A table test: for every value, the root and relative answers must equal the expected unwrapped
 * text, and each is_safe_* must agree with whether that answer exists.
 */
#include "product/folder_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrl::product {
namespace {

TEST(FolderValuesTest, TheValueAnsweredIsTheOneThatWasChecked) {
  struct Case {
    const wchar_t* value;
    std::optional<std::wstring> root;
    std::optional<std::wstring> relative;
  } cases[] = {
      {L"/opt/Vorel", L"/opt/Vorel", std::nullopt},
      {L"\"/opt/Vorel Software/Vorel\"", L"/opt/Vorel Software/Vorel", std::nullopt},
      {L" \t/opt/x \t", L"/opt/x", std::nullopt},
      {L"  \"/opt/x\"  ", L"/opt/x", std::nullopt},
      {L"\"/opt/x", std::nullopt, L"\"/opt/x"},  // one quote is part of the name
      {L"\"\"", std::nullopt, std::nullopt},
      {L"   ", std::nullopt, std::nullopt},
      {L"/opt/../etc", std::nullopt, std::nullopt},
      {L"\" /opt/x\"", std::nullopt, L" /opt/x"},  // blanks inside the quotes stay
      {L"Lunet Data", std::nullopt, L"Lunet Data"},
      {L" \"Lunet Data\" ", std::nullopt, L"Lunet Data"},
      {L"a\\..\\b", std::nullopt, std::nullopt},
      {L"C:\\Data", std::nullopt, std::nullopt},
      {L"\\Data", std::nullopt, std::nullopt},
  };
  // Unwrapping happens once, so the blanks inside quotes stay. " /opt/x" then fails as a root,
  // because it does not start with "/", but passes as a relative part, because it does not start
  // with a slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.value)));
    EXPECT_EQ(safe_root_folder(c.value), c.root);
    EXPECT_EQ(is_safe_root_folder(c.value), c.root.has_value());
    EXPECT_EQ(safe_relative_folder(c.value), c.relative);
    EXPECT_EQ(is_safe_relative_folder(c.value), c.relative.has_value());
  }
}

}  // namespace
}  // namespace vrl::product
