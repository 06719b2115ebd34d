// When the system last installed updates: the time of the last package
// dpkg installed, standing for the last successful Windows Update run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrl::systools {

// The last "status installed" line of <root>/var/log/dpkg.log, else of
// dpkg.log.1, as seconds since 1970 (dpkg logs local time). Raises
// vrl::registry::exceptions::key_not_exists when neither holds such a line
// (as a missing registry key would), and the errors of
// ParseLastUpdateTime.
std::int64_t GetLastWindowsUpdateTime(const std::string& root = {});

// "Y-M-D h:m:s" (decimal fields; leading zeros are no octal) as local time,
// in seconds since 1970: 0 for a time before 1970 or one that cannot be
// placed. Fewer than six fields raise "Invalid format of last success
// update time!".
std::int64_t ParseLastUpdateTime(std::string_view text);

}  // namespace vrl::systools
