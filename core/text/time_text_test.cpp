/*
 * Checks FileTimeToLocalText at both ends of its range and at the Unix epoch.
 */
#include "core/text/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/win32.h"

namespace vrl {
namespace {

TEST(FileTimeToLocalText, BreaksTheTimeDownAsUtcInTheCLocalesForm) {
  struct Case {
    std::uint64_t fileTime;
    const wchar_t* text;
  };
  const std::uint64_t last = std::numeric_limits<std::int64_t>::max();
  // The third value is 1'700'000'000 seconds plus 9'999'999 ticks, and the flooring drops those
  // ticks. 2^63 - 1 is the last accepted value, and one more gives empty text.
  const Case cases[] = {
      {0, L"01/01/01 00:00:00"},
      {win::FILETIME_UNIX_EPOCH, L"01/01/70 00:00:00"},
      {win::FILETIME_UNIX_EPOCH + 17'000'000'009'999'999ull, L"11/14/23 22:13:20"},
      {last, L"09/14/28 02:48:05"},
      {last + 1, L""},
      {std::numeric_limits<std::uint64_t>::max(), L""},
  };
  for (const Case& c : cases) EXPECT_EQ(FileTimeToLocalText(c.fileTime), c.text) << c.fileTime;
}

}  // namespace
}  // namespace vrl
