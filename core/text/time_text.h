// Dates and times as the C library writes them, whatever locale the process
// runs in (the toolkit changes it): "%x %X" of the "C" locale, such as
// "12/31/23 23:59:59".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vrl {

// The time broken down as UTC; empty when it cannot be broken down.
std::string utc_date_time_text(std::time_t seconds);

// The same for a FILETIME (100-ns ticks since 1601-01-01 UTC): the time is
// broken down as UTC, not converted to local time. Empty for a value beyond
// the largest FILETIME (2^63 - 1). Any thread.
std::wstring FileTimeToLocalText(std::uint64_t fileTime);

}  // namespace vrl
