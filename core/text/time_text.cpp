/*
 * Writes times as text in the "C" locale's "%x %X" form. utc_date_time_text breaks a time_t down
 * as UTC and formats it. FileTimeToLocalText first maps FILETIME ticks onto Unix seconds and then
 * reuses it.
 */
#include "core/text/time_text.h"

#include <clocale>
#include <cstdint>
#include <limits>

#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl {

std::string utc_date_time_text(std::time_t seconds) {
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return {};
  // The locale is created once and shared by every call. If it cannot be created, formatting falls
  // back to the process locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char text[256] = {};
  const std::size_t n = c_locale != nullptr
                            ? strftime_l(text, sizeof text, "%x %X", &parts, c_locale)
                            : std::strftime(text, sizeof text, "%x %X", &parts);
  return std::string(text, n);
}

std::wstring FileTimeToLocalText(std::uint64_t fileTime) {
  if (fileTime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  const std::int64_t ticks = static_cast<std::int64_t>(fileTime);
  // Whole seconds, floored, before the shift: no overflow for any value.
  const std::int64_t seconds = ticks / 10'000'000 - win::FILETIME_UNIX_EPOCH / 10'000'000;
  return unicode::utf8_to_wide(utc_date_time_text(static_cast<std::time_t>(seconds)));
}

}  // namespace vrl
