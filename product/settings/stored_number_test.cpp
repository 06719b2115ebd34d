/*
 * Table-driven test of ParseStoredInt64. Each case names either the expected value or the expected
 * property_error code, and the loop checks the value, the code and the matching message.
 */
#include "product/settings/stored_number.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/text/text.h"
#include "product/settings/property_path.h"

namespace vrl::settings {
namespace {

TEST(StoredNumber, ParsesDecimalTextOrRaisesASettingsError) {
  struct Case {
    const wchar_t* text;
    std::int64_t value;
    int error;  // 0: parsed
  };
  const Case cases[] = {
      {L"0", 0, 0},
      {L"42", 42, 0},
      {L"  \t-17", -17, 0},
      {L"+5", 5, 0},
      {L"12abc", 12, 0},
      {L"12345678901", 12345678901, 0},
      {L"130000000000000000", 130000000000000000, 0},
      {L"9223372036854775807", INT64_MAX, 0},
      {L"-9223372036854775808", INT64_MIN, 0},
      {L"9223372036854775808", 0, 534},
      {L"-9223372036854775809", 0, 534},
      {L"18446744073709551615", 0, 534},
      {L"99999999999999999999999", 0, 534},
      {L"", 0, 13},
      {L"abc", 0, 13},
      {L"-", 0, 13},
      {L" +x", 0, 13},
      {L"--1", 0, 13},
      {L"\x0663", 0, 13},  // digits of other scripts are not decimal digits here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8(c.text));
    try {
      EXPECT_EQ(ParseStoredInt64(c.text), c.value);
      // Fails when a case that should throw was parsed instead.
      EXPECT_EQ(c.error, 0);
    } catch (const exceptions::property_error& e) {
      // A case that expects success but throws fails here, because its code is compared with 0.
      // The message must match the fixed text for the code.
      EXPECT_EQ(e.code(), c.error);
      EXPECT_STREQ(e.what(),
                   c.error == 13 ? "invalid stoll argument" : "stoll argument out of range");
    }
  }
}

}  // namespace
}  // namespace vrl::settings
