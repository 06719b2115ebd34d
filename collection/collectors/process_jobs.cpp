/*
 * Turns the process list from systools::EnumerateProcesses into one folder per process, with text,
 * integer and error leaves for owner, priority, memory counters and times. CollectProcesses drives
 * it: it reads the current time once, checks the cancel flag before each entry and hands each
 * entry to add_process. add_process picks each entry's leaves from the fields that were read.
 * RegisterProcessJobs binds CollectProcesses to the job table as processesCheck.
 */
#include "collection/collectors/process_jobs.h"

#include <memory>
#include <string_view>
#include <utility>

#include "collection/collectors/internal/append_node.h"
#include "collection/collectors/internal/flag_text.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/log/log_event.h"
#include "core/text/format.h"
#include "platform/clock.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// Bit-to-name table for FlagText. Names come out in this table's order, so 0x8000 | 0x20 gives
// ABOVE_NORMAL before NORMAL, and bits not listed, such as 0x1, add nothing.
constexpr internal::FlagName priority_classes[] = {
    {0x8000, L"ABOVE_NORMAL_PRIORITY_CLASS"}, {0x4000, L"BELOW_NORMAL_PRIORITY_CLASS"},
    {0x80, L"HIGH_PRIORITY_CLASS"},           {0x40, L"IDLE_PRIORITY_CLASS"},
    {0x20, L"NORMAL_PRIORITY_CLASS"},         {0x100, L"REALTIME_PRIORITY_CLASS"},
};

cLeaf& add_leaf(cNode& folder, const wchar_t* name) {
  return internal::AppendNode<cLeaf>(folder, name);
}

void add_text(cNode& folder, const wchar_t* name, const std::wstring& text) {
  add_leaf(folder, name).SetText(text);
}

void add_int32(cNode& folder, const wchar_t* name, std::uint32_t value) {
  add_leaf(folder, name).SetInt32(static_cast<std::int32_t>(value));
}

// A leaf named for a failed read: the code as its status and its value.
void add_error(cNode& folder, const wchar_t* name, std::uint32_t code) {
  cLeaf& leaf = add_leaf(folder, name);
  leaf.SetStatus(static_cast<std::int32_t>(code));
  leaf.SetInt32(static_cast<std::int32_t>(code));
}

// Readers and the tests see leaves in this order, so moving one changes the output. An empty
// exe_name gets only its PID before the three leaves every entry carries. Otherwise a zero
// priority_class or a false times_read stands for a failed read and becomes an error leaf with the
// stored code.
void add_process(cNode& list, const systools::ProcessEntry& entry, std::uint64_t now) {
  cNode& f = internal::AppendNode<cFolder>(list, entry.exe_name);
  if (!entry.exe_name.empty()) {
    add_text(f, L"Process owner", entry.user_name);
    if (entry.priority_class != 0) {
      add_text(f, L"Priority class", PriorityClassText(entry.priority_class));
    } else {
      add_error(f, L"Priority class reading Error", entry.priority_error);
    }
    AddProcessMemoryCounters(f, entry.memory);
    add_int32(f, L"Process ID", entry.process_id);
    add_text(f, L"CPU usage (kernel time)", CpuTimeText(entry.kernel_time));
    add_text(f, L"CPU usage (user time)", CpuTimeText(entry.user_time));
    if (entry.times_read) {
      add_text(f, L"Running time", RunningTimeText(entry.creation_time, now));
    } else {
      add_error(f, L"GetProcessTimes reading Error", entry.times_error);
    }
  } else {
    add_int32(f, L"Process ID", entry.process_id);
  }
  add_int32(f, L"Thread count", entry.thread_count);
  add_int32(f, L"Parent process ID", entry.parent_process_id);
  add_int32(f, L"Priority base", static_cast<std::uint32_t>(entry.base_priority));
}

}  // namespace

std::wstring PriorityClassText(std::uint32_t priority_class) {
  return internal::FlagText(priority_class, priority_classes);
}

std::wstring CpuTimeText(std::uint64_t duration) {
  // The duration is read as a date counted from 1601. So 5,000 ms (50,000,000 units) prints as
  // 01/01/1601  00:00:05:00, and an empty optional gives an empty text.
  const auto t = log::to_calendar_time(duration);
  if (!t) return {};
  return vrl::wformat(L"{:02}/{:02}/{}  {:02}:{:02}:{:02}:{:02}", t->month, t->day, t->year,
                      t->hour, t->minute, t->second, t->milliseconds);
}

std::wstring RunningTimeText(std::uint64_t creation, std::uint64_t now) {
  // Taking 1601 from the year and 1 from the month and day turns the date back into elapsed
  // counts. An age of 1 d 2 h 3 min 4 s 5 ms lands on 2 January 1601 02:03:04.005 and prints
  // 0:00:01:02:03:04:05.
  const auto t = log::to_calendar_time(now > creation ? now - creation : 0);
  if (!t) return {};
  return vrl::wformat(L"{}:{:02}:{:02}:{:02}:{:02}:{:02}:{:02} (YYYY:MM:DD:HH:MM:SS:MS)",
                      t->year - 1601, t->month - 1, t->day - 1, t->hour, t->minute, t->second,
                      t->milliseconds);
}

void AddProcessMemoryCounters(cNode& folder, const systools::ProcessMemoryCounters& counters) {
  // A zero cb marks counters that were never filled in.
  if (counters.cb == 0) return;
  // A 64-bit count in a type-4 leaf of 8 bytes, as the stored trees carry it.
  std::uint8_t faults[8];
  // Lowest byte first, so a count of 10 becomes 0x0A followed by seven zero bytes.
  for (int i = 0; i < 8; ++i)
    faults[i] = static_cast<std::uint8_t>(counters.PageFaultCount >> (8 * i));
  add_leaf(folder, L"PageFaultCount").SetValue(Int32Value, faults, sizeof faults);
  const std::pair<const wchar_t*, std::uint64_t> sizes[] = {
      {L"PeakWorkingSetSize (B)", counters.PeakWorkingSetSize},
      {L"WorkingSetSize (B)", counters.WorkingSetSize},
      {L"QuotaPeakPagedPoolUsage (B)", counters.QuotaPeakPagedPoolUsage},
      {L"QuotaPagedPoolUsage (B)", counters.QuotaPagedPoolUsage},
      {L"QuotaPeakNonPagedPoolUsage (B)", counters.QuotaPeakNonPagedPoolUsage},
      {L"QuotaNonPagedPoolUsage (B)", counters.QuotaNonPagedPoolUsage},
      {L"PagefileUsage (B)", counters.PagefileUsage},
      {L"PeakPagefileUsage (B)", counters.PeakPagefileUsage},
  };
  for (const auto& [name, value] : sizes) {
    // Counters past 2^63 saturate rather than turn negative.
    add_leaf(folder, name)
        .SetInt64(static_cast<std::int64_t>(
            std::min<std::uint64_t>(value, static_cast<std::uint64_t>(INT64_MAX))));
  }
}

int CollectProcesses(cNode* folder, const SupportEngineState& engine,
                     const platform::process_source& source) {
  if (folder == nullptr) return 0;
  // Set before the listing, so a run with no error ends with status 0; a caught error overwrites
  // it.
  folder->SetStatus(0);
  try {
    const std::vector<systools::ProcessEntry> entries = systools::EnumerateProcesses({}, source);
    // Moves the Unix-based 100 ns ticks onto the 1601 base of the creation times. Read once, so
    // every running time is measured against the same instant.
    const std::uint64_t now =
        static_cast<std::uint64_t>(platform::system_clock_ticks() + win::FILETIME_UNIX_EPOCH);
    for (const systools::ProcessEntry& entry : entries) {
      if (engine.Cancelled()) break;
      add_process(*folder, entry, now);
    }
  } catch (const exceptions::error& e) {
    folder->SetStatus(e.code());
    return 0;
  }
  return 1;
}

void RegisterProcessJobs(DispatchTables& tables) {
  // The lambda drops the result and uses the default process source, so a failure shows only in
  // the folder's status.
  tables.AddJob(
      L"processesCheck", JobFolder::NewFolder,
      [](const RunContext& run, cNode* folder) { CollectProcesses(folder, run.state()); },
      L"List of running processes");
}

}  // namespace vrl::support_fwk
