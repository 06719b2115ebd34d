/*
 * Converts stored decimal text to a signed 64-bit integer by hand. It skips leading blanks and one
 * sign, then accumulates the digits as an unsigned magnitude. A number with no digits or out of
 * range is reported as a settings property_error instead of a standard exception.
 */
#include "product/settings/stored_number.h"

#include <limits>

#include "platform/win32.h"
#include "product/settings/property_path.h"

namespace vrl::settings {

namespace {

bool is_blank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

std::int64_t ParseStoredInt64(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';

  // Accumulated as a magnitude, so that the most negative value fits.
  constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
  // A negative number may reach 2^63, one more than INT64_MAX.
  const std::uint64_t limit = negative ? max_positive + 1 : max_positive;
  std::uint64_t magnitude = 0;
  const std::size_t first_digit = i;
  bool overflow = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - L'0');
    // Tests magnitude*10+digit > limit without overflowing. For positive text ending in ...5807
    // followed by an 8, the magnitude 922337203685477580 exceeds (limit-8)/10 =
    // 922337203685477579, so overflow is set. Any later digits are still consumed.
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (i == first_digit)
    throw exceptions::property_error(static_cast<int>(win::ERROR_INVALID_DATA),
                                     "invalid stoll argument");
  if (overflow)
    throw exceptions::property_error(static_cast<int>(win::ERROR_ARITHMETIC_OVERFLOW),
                                     "stoll argument out of range");
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace vrl::settings
