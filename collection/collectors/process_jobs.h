// The job "processesCheck": one folder per running process with its owner,
// priority, memory figures, CPU and running times, under the folder "List of
// running processes" that the dispatcher makes.
//
// Runs on the plan interpreter's thread; reads the run's cancel flag
// before each process, which another thread may set.
#pragma once

#include <cstdint>
#include <string>

#include "collection/collectors/process_queries.h"
#include "collection/engine/item_tree.h"
#include "collection/engine/support_engine_state.h"
#include "platform/proc_processes.h"

namespace vrl::support_fwk {

class DispatchTables;

// 1, or 0 when the processes cannot be listed (the folder's status is then
// the error's code; folders already added stay). A null folder: 0.
int CollectProcesses(cNode* folder, const SupportEngineState& engine,
                     const platform::process_source& source = platform::process_source());

// The memory leaves of one process; nothing when the counters were not read.
void AddProcessMemoryCounters(cNode& folder, const systools::ProcessMemoryCounters& counters);

// Texts of the process leaves, for the health reports as well.
// Names of the set priority-class bits, joined by ", "; empty when none.
std::wstring PriorityClassText(std::uint32_t priority_class);
// A CPU time (a duration in FILETIME units) as "MM/DD/YYYY  hh:mm:ss:ms",
// counted as a date from 1 January 1601.
std::wstring CpuTimeText(std::uint64_t duration);
// The time since `creation` until `now` (both FILETIME) as
// "Y:MM:DD:hh:mm:ss:ms (YYYY:MM:DD:HH:MM:SS:MS)"; a creation after now
// counts as no time.
std::wstring RunningTimeText(std::uint64_t creation, std::uint64_t now);

// Registers the job "processesCheck" (a new folder "List of running
// processes"), which stops at the run's cancel.
void RegisterProcessJobs(DispatchTables& tables);

}  // namespace vrl::support_fwk
