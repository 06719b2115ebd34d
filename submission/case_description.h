// The case description: a short text naming the sender, the product and the
// machine, written to a temporary file and read back into the (key, value)
// pairs of the support-case metadata. The format is a contract between the
// writer and the reader below; the service sees only the pairs.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace vrl {

using case_fields = std::vector<std::pair<std::string, std::string>>;

// Where the description's facts come from; tests replace them.
struct case_description_sources {
  std::function<std::string()> brand;                             // UTF-8
  std::function<std::optional<std::uint32_t>()> product_version;  // packed; none: "N/A"
  std::function<std::optional<std::uint32_t>()> definitions_version;
  std::function<std::wstring()> own_version;  // "a.b.c.d"; throws when unreadable
  std::function<std::wstring()> os_name;
  // Total and available memory in bytes; none: "N/A".
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> memory;
  std::function<std::time_t()> now;
  std::function<win::GUID()> new_guid;
};

// The installed product, this program's version block, /proc/meminfo, the
// clock and the random pool.
const case_description_sources& default_case_description_sources();

// The description text: CR LF between lines, none after the last
// ("</body>"). CR and LF inside the e-mail or the case id become blanks, so
// neither can add lines. `case_id` may be null.
std::string write_case_description(
    const std::wstring& email, const std::string& package_id, const wchar_t* case_id,
    const case_description_sources& sources = default_case_description_sources());

// Appends the pairs of the description file at `path` (UTF-8) to `fields`:
// its headers, then "case_id" when the body has a "CaseID:" line, then
// "desc" (the body lines, each ended by "\n"). A missing or unreadable file
// gives only ("desc", ""). Raises nothing.
void read_case_description(const std::string& path, case_fields& fields);
// The same rules over text already read.
void parse_case_description(std::string_view content, case_fields& fields);

// "%lu.%lu.%lu" of a packed product version.
std::string product_version_text(std::uint32_t packed);

}  // namespace vrl
