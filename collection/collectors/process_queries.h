// The running processes as the collectors and the health reports list them:
// one record per process with its owner, times and memory figures, in the
// shape Windows' process snapshot gives (FILETIME times, the memory-counter
// record), filled from /proc.
//
// Any thread; the functions share nothing but the source's account cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/proc_processes.h"

namespace vrl::systools {

// PROCESS_MEMORY_COUNTERS with 64-bit counters. Linux knows the working set
// (VmRSS), its peak (VmHWM) and the page faults; the pool and page-file
// figures stay 0.
struct ProcessMemoryCounters {
  std::uint32_t cb = 0;  // 0: not read
  std::uint64_t PageFaultCount = 0;
  std::uint64_t PeakWorkingSetSize = 0;
  std::uint64_t WorkingSetSize = 0;
  std::uint64_t QuotaPeakPagedPoolUsage = 0;
  std::uint64_t QuotaPagedPoolUsage = 0;
  std::uint64_t QuotaPeakNonPagedPoolUsage = 0;
  std::uint64_t QuotaNonPagedPoolUsage = 0;
  std::uint64_t PagefileUsage = 0;
  std::uint64_t PeakPagefileUsage = 0;
};

struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  // The file name of the program (/proc/<pid>/exe), else the kernel's
  // name of the process (kernel threads; another user's process without
  // root). Lossless path form.
  std::wstring exe_name;
  std::wstring image_path;  // the program's path; empty when unreadable
  std::uint32_t thread_count = 0;
  std::int32_t base_priority = 0;
  std::uint32_t priority_class = 0;  // 0 when unknown, with priority_error
  std::uint32_t priority_error = 0;
  // "\\host\account" of the effective uid; empty when unknown.
  std::wstring user_name;
  // FILETIME ticks: creation since 1601, CPU times as durations.
  std::uint64_t creation_time = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
  bool times_read = false;
  std::uint32_t times_error = 0;  // Win32 code when !times_read
  ProcessMemoryCounters memory;
};

// Every process (empty name) or those whose exe name equals `name` ignoring
// case, in ascending id order. Raises "Unable to take a snapshot of the
// running processes!" when proc/ cannot be listed.
std::vector<ProcessEntry> EnumerateProcesses(const std::wstring& name,
                                             const platform::process_source& source);

// "\\" + host name + "\" + the account of the effective uid. Raises
// "Unable to get handle for pid: {}!" for a process that is gone and
// "Unable to get the user name and the domain by LookupAccountSid()." for an
// unknown uid.
std::wstring GetProcessUserName(std::uint32_t process_id, const platform::process_source& source);

}  // namespace vrl::systools
