/*
 * Builds Windows-shaped process records from a platform process source. EnumerateProcesses first
 * checks that the proc folder is a directory, reads the boot time and clock rate once, then turns
 * each readable record into a ProcessEntry through make_entry and keeps those whose exe name
 * matches. CPU and creation times are clock ticks rescaled to 100-ns FILETIME units, and creation
 * is anchored at the boot time plus the Unix-to-1601 offset. Owner text comes from the source's
 * account lookup: make_entry leaves user_name empty when that lookup fails, while
 * GetProcessUserName raises.
 */
#include "collection/collectors/process_queries.h"

#include <sys/stat.h>

#include <limits>

#include "core/exceptions.h"
#include "core/text/text.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::systools {
namespace {

constexpr std::uint64_t ticks_per_second = 10'000'000;

// Clock ticks as 100-ns units, saturated.
std::uint64_t filetime_units(std::uint64_t clock_ticks, std::uint64_t hz) {
  // Integer ratio of FILETIME units to clock ticks, e.g. hz 100 gives 100,000 units per tick, so
  // 250 ticks become 25,000,000 (2.5 s).
  const std::uint64_t per_tick = ticks_per_second / hz;
  // Tests against max / per_tick before multiplying, so an oversized tick count returns the
  // maximum instead of wrapping.
  if (clock_ticks > std::numeric_limits<std::uint64_t>::max() / per_tick) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return clock_ticks * per_tick;
}

// Builds the "\\host\account" form for a uid, e.g. host "box" and account "alice" give
// \\box\alice; an unmapped uid raises instead.
std::wstring owner_text(std::uint32_t uid, const platform::process_source& source) {
  const std::optional<std::string> account = source.account_name(uid);
  if (!account) {
    throw exceptions::error(static_cast<int>(win::ERROR_NONE_MAPPED),
                            "Unable to get the user name and the domain by LookupAccountSid().");
  }
  return L"\\\\" + unicode::path_to_wide(source.host_name()) + L"\\" +
         unicode::path_to_wide(*account);
}

// Keeps the text after the last '/': "/usr/bin/bash" gives "bash", a path without a slash is
// returned whole, and a trailing slash gives an empty name.
std::wstring file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return unicode::path_to_wide(slash == std::string::npos ? path : path.substr(slash + 1));
}

ProcessEntry make_entry(const platform::process_record& record,
                        const std::optional<std::int64_t>& boot_time, std::uint64_t hz,
                        const platform::process_source& source) {
  ProcessEntry entry;
  entry.process_id = record.id;
  entry.parent_process_id = static_cast<std::uint32_t>(record.stat.parent_id);
  // Without a readable exe path, the kernel's process name from stat stands in as the exe name.
  entry.exe_name = record.exe_path.empty() ? unicode::path_to_wide(record.stat.name)
                                           : file_name(record.exe_path);
  entry.image_path = unicode::path_to_wide(record.exe_path);
  // A negative thread count from stat is clamped to 0 before the unsigned cast.
  entry.thread_count = static_cast<std::uint32_t>(std::max<std::int64_t>(record.stat.threads, 0));
  // No scheduling policy means no priority can be mapped, so the priority fields stay 0 and only
  // the error code is set.
  if (record.stat.policy) {
    const platform::priority_mapping priority =
        platform::map_priority(*record.stat.policy, record.stat.nice);
    entry.priority_class = priority.priority_class;
    entry.base_priority = priority.base_priority;
  } else {
    entry.priority_error = win::ERROR_INVALID_DATA;
  }

  entry.kernel_time = filetime_units(record.stat.system_ticks, hz);
  entry.user_time = filetime_units(record.stat.user_ticks, hz);
  // A missing or negative boot time leaves times_read false, and the block below then reports the
  // creation time as unknown.
  if (boot_time && *boot_time >= 0) {
    const std::uint64_t boot = static_cast<std::uint64_t>(win::FILETIME_UNIX_EPOCH) +
                               static_cast<std::uint64_t>(*boot_time) * ticks_per_second;
    entry.creation_time = boot + filetime_units(record.stat.start_ticks, hz);
    // Unsigned addition wraps when the start offset saturated: boot + max lands on boot - 1, which
    // is below boot, so the times count as unread.
    entry.times_read = entry.creation_time >= boot;
  }
  // Every failed time path ends here, so creation_time is 0 whenever times_error is set.
  if (!entry.times_read) {
    entry.creation_time = 0;
    entry.times_error = win::ERROR_INVALID_DATA;
  }

  // The counters are filled, and cb is set to mark them read, only when at least one resident
  // figure exists; otherwise cb stays 0.
  if (record.status.resident_bytes || record.status.peak_resident_bytes) {
    entry.memory.cb = sizeof(ProcessMemoryCounters);
    entry.memory.WorkingSetSize = record.status.resident_bytes.value_or(0);
    entry.memory.PeakWorkingSetSize = record.status.peak_resident_bytes.value_or(0);
    entry.memory.PageFaultCount = record.stat.minor_faults + record.stat.major_faults;
  }
  if (record.status.effective_uid) {
    // An unknown uid must not drop the whole process, so the lookup error is swallowed and
    // user_name stays empty.
    try {
      entry.user_name = owner_text(*record.status.effective_uid, source);
    } catch (const exceptions::error&) {
    }
  }
  return entry;
}

}  // namespace

std::vector<ProcessEntry> EnumerateProcesses(const std::wstring& name,
                                             const platform::process_source& source) {
  struct stat proc_dir {};
  const bool looked = ::stat(source.proc_folder().c_str(), &proc_dir) == 0;
  if (!looked || !S_ISDIR(proc_dir.st_mode)) {
    // A folder that exists but is not a directory is reported as ENOTDIR; a failed stat passes its
    // own errno through.
    const int code = static_cast<int>(win::error_from_errno(looked ? ENOTDIR : errno));
    throw exceptions::error(code, "Unable to take a snapshot of the running processes!");
  }
  const std::optional<std::int64_t> boot_time = source.boot_time();
  const std::uint64_t hz = source.ticks_per_second();
  std::vector<ProcessEntry> entries;
  for (const std::uint32_t id : source.list()) {
    platform::process_record record;
    // A process that vanished or could not be read between listing and reading is skipped.
    if (!source.read(id, record)) continue;
    ProcessEntry entry = make_entry(record, boot_time, hz, source);
    // The filter runs after make_entry because the compared exe name may come from either the exe
    // path or the stat name.
    if (!name.empty() && !nocase::iequals(entry.exe_name, name)) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::wstring GetProcessUserName(std::uint32_t process_id, const platform::process_source& source) {
  platform::process_record record;
  // A gone process and one without an effective uid both raise the same invalid-parameter error.
  if (!source.read(process_id, record) || !record.status.effective_uid) {
    throw exceptions::error(static_cast<int>(win::ERROR_INVALID_PARAMETER),
                            "Unable to get handle for pid: {}!", process_id);
  }
  return owner_text(*record.status.effective_uid, source);
}

}  // namespace vrl::systools
