// Why the system refused a thread: pthread_create answers EAGAIN both when
// a ceiling of processes and threads refuses the new task (RLIMIT_NPROC,
// the kernel's threads-max or pid_max, a cgroup's pids.max) and when the
// new thread's stack cannot be mapped for want of memory (it turns that
// ENOMEM into EAGAIN). Nothing in the answer tells them apart; what the
// process can read cheaply at the moment of the refusal does: whether one
// of those ceilings is near.
//
// Reads only through the descriptors and buffers it holds itself (no heap):
// it runs where memory may have run short. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/host_paths.h"

namespace vrl::platform::internal {

// What the process itself says of its limits.
struct process_limits {
  // RLIMIT_NPROC where the kernel holds the process to it: not for root,
  // nor with CAP_SYS_RESOURCE or CAP_SYS_ADMIN; UINT64_MAX otherwise.
  std::uint64_t tasks = UINT64_MAX;
  uid_t uid = 0;                // the real user, whose tasks that limit counts
  bool memory_limited = false;  // RLIMIT_AS or RLIMIT_DATA is finite
};
process_limits own_process_limits() noexcept;

// Whether a ceiling of processes and threads is near for a process of
// `limits`, read below `paths` (proc: loadavg, sys/kernel/threads-max and
// pid_max, each process's status, self/cgroup; sys: fs/cgroup). A ceiling
// is near when what it counts lies within a sixteenth of it (and 2) of it:
// tasks that ended since the refusal are not counted any more. What cannot
// be read shows nothing near.
bool task_ceiling_near(const host_paths& paths, const process_limits& limits) noexcept;

// The errno to tell for a thread start refused with EAGAIN: EAGAIN where a
// ceiling of processes and threads is near; else ENOMEM where the process
// has a limit of memory (the stack is what it refused); else EAGAIN, as the
// system said (a ceiling this cannot read, such as a pid namespace's).
int refused_start_cause(bool ceiling_near, bool memory_limited) noexcept;

}  // namespace vrl::platform::internal
