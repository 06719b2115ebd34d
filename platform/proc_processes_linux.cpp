/*
 * Reads what the process list needs from a /proc tree and a passwd file. list() names the numeric
 * /proc entries, and read() parses one process's stat, status and exe link into a process_record.
 * The other members read the boot time, the clock rate, the host name and account names. Every
 * path starts at host_paths_of_machine(root_) or root_, so a fake machine's tree takes the place
 * of the host's. Fields are parsed with parse_number and next_field, which accept only whole
 * decimal fields separated by blanks or tabs, and account lookups are cached under
 * accounts_mutex_, misses included.
 */
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/host_paths.h"
#include "platform/proc_processes.h"
#include "platform/small_file.h"

namespace vrl::platform {
namespace {

// Byte caps handed to read_small_file for a process's stat, its status and the passwd file.
constexpr std::size_t stat_limit = 4096;
constexpr std::size_t status_limit = 64 * 1024;
constexpr std::size_t passwd_limit = 4 * 1024 * 1024;

// Succeeds only when the whole text is one number that fits T. An empty text fails, and so do "12
// ", "+3", a "-1" read into an unsigned type and a value out of T's range.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fields are separated by blanks or tabs.
std::string_view next_field(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // When no separator follows, find gives npos and the min clamps it, so the rest of the text is
  // the field. Once only blanks remain the field is empty, which ends the callers' loops.
  const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// Only trailing newlines and blanks are cut, so "box\n" gives "box" and leading blanks stay.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// "1234 kB" as bytes; none when the number does not fit.
std::optional<std::uint64_t> kilobytes(std::string_view value) {
  std::uint64_t kb = 0;
  if (!parse_number(next_field(value), kb)) return std::nullopt;
  // Rejects values whose byte count would overflow 64 bits before multiplying, so no result wraps
  // around.
  if (kb > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kb * 1024;
}

}  // namespace

bool parse_proc_stat(std::string_view text, proc_stat& stat) {
  // The first "(" and the last ")" frame the name, so ")" inside a name such as "x) S 1" cannot
  // end it early. A text missing either one, or with ")" before "(", is rejected.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  // The fields are parsed into a local copy, so the caller's stat changes only when every required
  // field parses.
  proc_stat parsed;
  parsed.name = std::string(text.substr(open + 1, close - open - 1));
  // The numbered fields follow the last ")". Trailing newlines are stripped next because
  // next_field splits only at blanks and tabs, so a last field of "1000\n" would not parse.
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // Fields from 3 (state) on; 41 is the policy, absent on old kernels.
  std::vector<std::string_view> fields;
  for (std::string_view f = next_field(rest); !f.empty(); f = next_field(rest)) {
    fields.push_back(f);
  }
  // Maps the /proc numbering to an index: field 3 is fields[0] and field 22 is fields[19].
  const auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };
  // Twenty fields reach field 22, the last one required. A shorter text fails here, before any
  // index past the end is used. The state must be exactly one character, so "SS" fails.
  if (fields.size() < 20 || field(3).size() != 1) return false;
  parsed.state = field(3)[0];
  if (!parse_number(field(4), parsed.parent_id) || !parse_number(field(10), parsed.minor_faults) ||
      !parse_number(field(12), parsed.major_faults) ||
      !parse_number(field(14), parsed.user_ticks) ||
      !parse_number(field(15), parsed.system_ticks) || !parse_number(field(19), parsed.nice) ||
      !parse_number(field(20), parsed.threads) || !parse_number(field(22), parsed.start_ticks)) {
    return false;
  }
  // Thirty-nine fields reach field 41, which is fields[38]. A policy that is present but not
  // numeric fails the whole parse, while a shorter line leaves the policy empty.
  if (fields.size() >= 39) {
    std::uint64_t policy = 0;
    if (!parse_number(field(41), policy)) return false;
    parsed.policy = policy;
  }
  stat = std::move(parsed);
  return true;
}

// The status is not cleared first, so keys that are absent keep their earlier values. A repeated
// key takes the last line's value, and a malformed VmRSS or VmHWM resets that field to none.
void parse_proc_status(std::string_view text, proc_status& status) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Skips the newline when there is one. For a last line without one, the clamp empties the text
    // and the loop ends.
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "VmRSS") {
      status.resident_bytes = kilobytes(value);
    } else if (key == "VmHWM") {
      status.peak_resident_bytes = kilobytes(value);
    } else if (key == "Uid") {
      // Real, effective, saved, file-system.
      next_field(value);
      std::uint32_t uid = 0;
      if (parse_number(next_field(value), uid)) status.effective_uid = uid;
    }
  }
}

process_source::process_source(std::string root) : root_(std::move(root)) {}

std::string process_source::proc_folder() const { return host_paths_of_machine(root_)->proc; }

// Missing folders give an empty list. ".", ".." and "self" fail parse_number and are left out. The
// sort is needed because readdir gives entries in no fixed order.
std::vector<std::uint32_t> process_source::list() const {
  std::vector<std::uint32_t> ids;
  DIR* dir = ::opendir(proc_folder().c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t id = 0;
    if (parse_number(std::string_view(entry->d_name), id)) ids.push_back(id);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The record is filled locally and moved into `record` only on success, so a false result leaves
// the caller's record as it was. A missing or unreadable status leaves the status fields empty but
// still succeeds.
bool process_source::read(std::uint32_t id, process_record& record) const {
  const std::string dir = proc_folder() + "/" + std::to_string(id);
  std::string text;
  process_record read;
  read.id = id;
  if (read_small_file(dir + "/stat", stat_limit, text) != 0 || !parse_proc_stat(text, read.stat)) {
    return false;
  }
  if (read_small_file(dir + "/status", status_limit, text) == 0) {
    parse_proc_status(text, read.status);
  }
  // readlink cuts a long target without a word: grow until it fits.
  std::string target(256, '\0');
  // A result that fills the whole buffer may have been cut, so the buffer doubles: 256, 512 and so
  // on up to 1 MiB. A link that still fills 1 MiB, or any readlink failure, gives an empty path.
  for (;;) {
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target.data(), target.size());
    if (n < 0) {
      target.clear();
      break;
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() >= 1 << 20) {
      target.clear();
      break;
    }
    target.resize(target.size() * 2);
  }
  read.exe_path = std::move(target);
  record = std::move(read);
  return true;
}

std::optional<std::int64_t> process_source::boot_time() const {
  std::string text;
  // The key is searched as "\nbtime ", so it must start a line after the first. The offset 7 skips
  // those seven characters. In "intr 5\nbtime 1700000000\n" the rest is cut at the next newline
  // and gives 1700000000.
  if (read_small_file(proc_folder() + "/stat", 1 << 20, text) != 0) return std::nullopt;
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + 7);
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  std::int64_t seconds = 0;
  if (!parse_number(next_field(rest), seconds)) return std::nullopt;
  return seconds;
}

std::uint64_t process_source::ticks_per_second() const noexcept {
  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 when it cannot tell, and then 100 ticks per second are assumed.
  return hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

std::string process_source::host_name() const {
  std::string text;
  if (read_small_file(proc_folder() + "/sys/kernel/hostname", 256, text) != 0) return {};
  return trim(text);
}

std::optional<std::string> process_source::account_name(std::uint32_t uid) const {
  // The lock is held through the file read and the name-service call, so concurrent first lookups
  // wait for each other. Results, misses included, are cached for the life of the source, and
  // later changes to passwd are not seen.
  std::lock_guard lock(accounts_mutex_);
  if (const auto found = accounts_.find(uid); found != accounts_.end()) return found->second;
  std::optional<std::string> name;
  std::string passwd_text;
  if (read_small_file(root_ + "/etc/passwd", passwd_limit, passwd_text) == 0) {
    std::string_view rest = passwd_text;
    while (!rest.empty() && !name) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      // name:password:uid:...
      const std::size_t first = line.find(':');
      // The search for the second colon starts after the first. When there is no first colon, a
      // search from 0 still makes the check on the next line skip the line.
      const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos) continue;
      // With no third colon the uid runs to the end of the line.
      const std::size_t third = std::min(line.find(':', second + 1), line.size());
      std::uint32_t line_uid = 0;
      // first > 0 rejects lines with an empty name, such as ":x:7:7". The loop stops once a name
      // is set, so the first line with a uid wins.
      if (first > 0 && parse_number(line.substr(second + 1, third - second - 1), line_uid) &&
          line_uid == uid) {
        name = std::string(line.substr(0, first));
      }
    }
  }
  // The name service is asked only on the real system, so a fake root answers solely from its own
  // passwd.
  if (!name && root_.empty()) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // The lookup uses a fixed 16384-byte buffer. If an entry needs more, getpwuid_r fails with
    // ERANGE, and the name stays none and is cached as none.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
      name = result->pw_name;
    }
  }
  accounts_.emplace(uid, name);
  return name;
}

priority_mapping map_priority(std::uint64_t policy, std::int64_t nice) noexcept {
  constexpr std::uint64_t sched_fifo = 1, sched_rr = 2, sched_idle = 5, sched_deadline = 6;
  // Only FIFO, round-robin and deadline count as real time. Other policies, such as 0 or 3, fall
  // through to the nice table.
  if (policy == sched_fifo || policy == sched_rr || policy == sched_deadline) return {0x100, 24};
  if (policy == sched_idle) return {0x40, 4};
  // The checks run from the lowest nice up. Nice -5 fails -11, passes -1 and gives ABOVE_NORMAL
  // 10. Any nice above 10, including values past 19, ends as IDLE 4.
  if (nice <= -11) return {0x80, 13};
  if (nice <= -1) return {0x8000, 10};
  if (nice == 0) return {0x20, 8};
  if (nice <= 10) return {0x4000, 6};
  return {0x40, 4};
}

}  // namespace vrl::platform
