/*
 * Finds the time of the last "status installed" line in dpkg's log under a root and turns it into
 * seconds since 1970, read as local time. The current log is tried before its rotated copy.
 * GetLastWindowsUpdateTime drives the search through last_installed and hands the first non-empty
 * time text to ParseLastUpdateTime. A line that is found but malformed raises an error rather than
 * falling back to the older log.
 */
#include "collection/collectors/update_time.h"

#include <charconv>
#include <ctime>
#include <fstream>

#include "core/exceptions.h"
#include "core/registry/registry.h"

namespace vrl::systools {
namespace {

constexpr std::string_view installed = " status installed ";

// The time text of the last "status installed" line; empty when none.
std::string last_installed(const std::string& path) {
  std::ifstream log(path, std::ios::binary);
  std::string line, found;
  while (std::getline(log, line)) {
    const std::size_t at = line.find(installed);
    // Each later match overwrites the earlier one, so the last installed line wins. A missing file
    // gives no lines and therefore an empty result.
    if (at != std::string::npos) found = line.substr(0, at);
  }
  return found;
}

}  // namespace

std::int64_t ParseLastUpdateTime(std::string_view text) {
  int fields[6] = {};
  int count = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  constexpr char separators[] = {'-', '-', ' ', ':', ':'};
  while (count < 6) {
    while (count > 0 && p < end && *p == ' ' && separators[count - 1] == ' ') ++p;
    // Base 10 with from_chars, so "08" reads as 8, and whitespace or '+' before a field stops the
    // parse.
    const auto [next, ec] = std::from_chars(p, end, fields[count], 10);
    if (ec != std::errc()) break;
    p = next;
    ++count;
    if (count == 6) break;
    if (p >= end || *p != separators[count - 1]) break;
    ++p;
  }
  if (count < 6) throw exceptions::error("Invalid format of last success update time!");
  std::tm local{};
  local.tm_year = fields[0] - 1900;
  local.tm_mon = fields[1] - 1;
  local.tm_mday = fields[2];
  local.tm_hour = fields[3];
  local.tm_min = fields[4];
  local.tm_sec = fields[5];
  // -1 lets mktime decide whether daylight saving applies at that local time; out-of-range fields
  // are normalised by mktime.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  // mktime's -1 for a time it cannot place and any time before 1970 both become 0: "1969-12-31
  // 23:59:59" in UTC gives -1, so 0.
  return seconds <= 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t GetLastWindowsUpdateTime(const std::string& root) {
  for (const char* name : {"/var/log/dpkg.log", "/var/log/dpkg.log.1"}) {
    const std::string text = last_installed(root + name);
    // Only an empty result moves on to the rotated log; any text found is parsed even if
    // malformed.
    if (!text.empty()) return ParseLastUpdateTime(text);
  }
  throw registry::exceptions::key_not_exists();
}

}  // namespace vrl::systools
