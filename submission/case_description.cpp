/*
 * Builds the text of a support-case description and reads such text back into ordered key and
 * value pairs. The writer pulls every fact from a set of source callbacks, whose defaults query
 * the installed product, the module's version, the OS, /proc/meminfo, the clock and a GUID
 * generator. It joins fixed header and body lines with CR LF. The reader opens the file without
 * following links, reads at most 1 MiB of a regular file, and hands the bytes to the parser. The
 * parser walks the text line by line, switching between the header block and the body block on
 * their tags.
 */
#include "submission/case_description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/process/os_version.h"
#include "core/random.h"
#include "core/text/text.h"
#include "core/text/time_text.h"
#include "platform/host_paths.h"
#include "platform/posix_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "product/product_info.h"
#include "product/product_versions.h"

namespace vrl {
namespace {

// The separator line above and below the body facts; the test's expected text uses the same 63
// dashes.
const std::string hyphens(63, '-');
// The reader takes no more of a file than a description can hold.
constexpr std::size_t max_description_size = 1 << 20;

std::string narrow(std::wstring_view text) { return unicode::wide_to_utf8(text); }

// Blanks for line breaks, so a value stays on its line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// Returns total and available memory in bytes, or nothing unless both lines were found.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_meminfo() {
  std::ifstream in(platform::current_host_paths()->proc + "/meminfo");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  std::optional<std::uint64_t> total, available;
  // Each line reads as a name, a number and the rest of the line. For example, "MemTotal: 16384
  // kB" gives 16384 * 1024 = 16777216 bytes. The loop stops at the first line whose second field
  // is not a number.
  while (in >> name >> kib) {
    // Consumes the unit and the line end, so the next pass starts at the next name.
    std::getline(in, unit);
    if (name == "MemTotal:") total = kib * 1024;
    if (name == "MemAvailable:") available = kib * 1024;
  }
  if (!total || !available) return std::nullopt;
  return std::make_pair(*total, *available);
}

std::string memory_line(const char* name, std::optional<std::uint64_t> bytes) {
  // Shifting by 30 gives whole gibibytes, rounded down: 5 GiB plus 99 bytes prints as "5 GB".
  return std::string(name) + (bytes ? std::to_string(*bytes >> 30) + " GB" : "N/A");
}

}  // namespace

// The usual layout is major in the top byte, minor in the next byte and build in the low 16 bits,
// so 0x05020100 gives "5.2.256". When the top bit is set, bits 16 to 30 hold the major and the
// minor is 0, so 0x80050100 gives "5.0.256".
std::string product_version_text(std::uint32_t packed) {
  // All ones is printed as three copies of its decimal value; the top-bit layout would otherwise
  // give "32767.0.65535".
  if (packed == 0xFFFFFFFFu) return "4294967295.4294967295.4294967295";
  const std::uint32_t build = packed & 0xFFFFu;
  std::uint32_t major = packed >> 24;
  std::uint32_t minor = (packed >> 16) & 0xFFu;
  if ((packed & 0x80000000u) != 0) {
    major = (packed >> 16) & 0x7FFFu;
    minor = 0;
  }
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

const case_description_sources& default_case_description_sources() {
  // A function-local static is built once, on first use, and every caller shares it. Apart from
  // the brand, each callback queries its source again on every call.
  static const case_description_sources sources{
      [] {
        // Converted once per process, as the brand never changes.
        static const std::string brand = narrow(get_product_info().brand_name);
        return brand;
      },
      []() -> std::optional<std::uint32_t> {
        // A failed product query becomes no value, which the writer prints as "N/A"; the
        // definitions query below works the same way.
        std::uint32_t running = 0;
        if (!get_product_running_version(nullptr, &running)) return std::nullopt;
        return running;
      },
      []() -> std::optional<std::uint32_t> {
        std::uint32_t definitions = 0;
        if (!get_product_inner_version(&definitions)) return std::nullopt;
        return definitions;
      },
      [] { return files::get_file_version(files::get_module_path()).to_string(); },
      [] { return environment::os_version::display_name(); },
      &read_meminfo,
      [] { return std::time(nullptr); },
      &random::make_guid,
  };
  return sources;
}

std::string write_case_description(const std::wstring& email, const std::string& package_id,
                                   const wchar_t* case_id,
                                   const case_description_sources& sources) {
  // Every source is called before the lines are built, and each is called once, except that the
  // formatted version text is used twice.
  const std::optional<std::uint32_t> product = sources.product_version();
  const std::string version = product ? product_version_text(*product) : "N/A";
  const std::string brand = sources.brand();
  const std::string own = narrow(sources.own_version());
  const std::optional<std::uint32_t> definitions = sources.definitions_version();
  char definitions_text[32] = "N/A";
  // The upper 24 bits are printed as six hex digits with zero padding and the low byte in hex
  // after a hyphen: 0x123456AB gives "123456-ab". The 32-byte buffer fits the longest result.
  if (definitions) {
    std::snprintf(definitions_text, sizeof definitions_text, "%06x-%x", *definitions >> 8,
                  *definitions & 0xFFu);
  }
  const auto memory = sources.memory();

  // The e-mail, the package id and the case id pass through `one_line`, so no value can break the
  // header or body structure.
  std::vector<std::string> lines = {
      "<headers>",
      "FROM:" + one_line(narrow(email)),
      "X-" + brand + "-Version: " + version,
      "Brand:" + brand,
      "package_id:" + one_line(package_id),
      "",
      "</headers>",
      "",
      "<body>",
      "This is automatically generated text. Please, do not change it.",
      hyphens,
      brand + "DIAG-GUID=" + narrow(guid_to_string(sources.new_guid())),
      brand + " Version: " + version,
      brand + "DIAG Version: " + own,
      std::string("Virus DB version: ") + definitions_text,
      "Computer ID:",
      "OS Version: " + narrow(sources.os_name()),
      memory_line("Full Memory: ", memory ? std::optional(memory->first) : std::nullopt),
      memory_line("Free Memory: ", memory ? std::optional(memory->second) : std::nullopt),
      "System date: " + utc_date_time_text(sources.now()),
      "",
      "Components in error/warning state: N/A",
      hyphens,
      "",
  };
  // A null or empty case id adds no line; otherwise its line goes just before the closing body
  // tag.
  if (case_id != nullptr && *case_id != L'\0')
    lines.push_back("CaseID:" + one_line(narrow(case_id)));
  lines.push_back("</body>");

  std::string text;
  // A separator goes before every line but the first, so the text ends with "</body>" and has no
  // line break after it.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

void read_case_description(const std::string& path, case_fields& fields) {
  std::string content;
  // O_NOFOLLOW makes the open fail when `path` is a symbolic link. O_NONBLOCK keeps the open from
  // blocking when `path` is a FIFO.
  const platform::unique_fd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat st {};
  // Only a regular file is read; a folder, a device or a failed open leaves the content empty.
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The buffer holds the file's size, capped at max_description_size.
    content.resize(
        std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_description_size));
    const std::ptrdiff_t n = platform::read_at(fd.get(), 0, content.data(), content.size());
    // A failed read gives empty content, and a short read keeps only the bytes that came.
    content.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  // The parser runs even on empty content, so every call appends at least ("desc", "").
  parse_case_description(content, fields);
}

// A line-driven state machine with three states: outside any block, inside the headers, or inside
// the body. Tags match only when a line is exactly "<headers>", "</headers>", "<body>" or
// "</body>". Text outside both blocks is ignored.
void parse_case_description(std::string_view content, case_fields& fields) {
  bool in_headers = false;
  bool in_body = false;
  std::string desc;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Lines split on LF with a CR stripped off the end, so CR LF text and LF text parse the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A UTF-8 byte order mark is stripped from the start of any line, not only the first.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (in_body) {
      if (line == "</body>") {
        in_body = false;
        continue;
      }
      // Every body line, including a CaseID line, goes into the description followed by "\n".
      // Later body blocks add to the same description.
      desc.append(line).push_back('\n');
      // Each CaseID line also adds its own ("case_id", rest) pair right away, so that pair comes
      // before "desc".
      if (line.substr(0, 7) == "CaseID:")
        fields.emplace_back("case_id", std::string(line.substr(7)));
    } else if (in_headers) {
      if (line == "</headers>") {
        in_headers = false;
        continue;
      }
      // A header splits at its first colon, and the value keeps any leading blank: "Time: 10:15"
      // gives ("Time", " 10:15"). Lines with no colon, blank lines among them, are dropped.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(line.substr(colon + 1)));
      }
    } else if (line == "<body>") {
      // A body opened and never closed is still kept; the end of the text ends it.
      in_body = true;
    } else if (line == "<headers>") {
      in_headers = true;
    }
  }
  // The description always comes last and appears exactly once, even when it is empty.
  fields.emplace_back("desc", std::move(desc));
}

}  // namespace vrl
