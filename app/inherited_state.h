// What a process inherits from whoever started it (a shell's trap, sudo,
// a launcher, a scripting language's subprocess call) that the program
// relies on and did not choose, put back as it starts:
//
//   SIGCHLD            default: ignored, the kernel reaps every child itself,
//                      and no tool's end or exit code can be waited for
//   SIGINT, SIGTERM    default (and blocked later, read by the cancel's
//                      watcher): ignored, they would never reach it
//   SIGXFSZ            ignored: a write past the file-size limit fails with
//                      EFBIG, which the run names, where the default would
//                      end it without a word
//   the signal mask    empty (the program blocks what it reads itself)
//   RLIMIT_NOFILE,     the soft limit raised to the hard one: a low soft
//   RLIMIT_FSIZE,      limit would leave files and tools out
//   RLIMIT_AS,
//   RLIMIT_DATA,
//   RLIMIT_NPROC
//   thread stacks      under a limit of memory (RLIMIT_AS, RLIMIT_DATA)
//                      that remains, the threads started later get stacks
//                      of kLimitedThreadStack at most: each thread's stack
//                      (the size of RLIMIT_STACK, 8 MiB as a rule) counts
//                      against that limit whole, and the item workers'
//                      would take what the work itself needs
//
// SIGHUP is left as it came: ignored (nohup), the run outlives its
// terminal; otherwise it cancels the run as SIGINT and SIGTERM do.
//
// What a hard limit still refuses is named where it leaves something out
// ("Left out of the support file"), or fails the run where the package
// itself cannot be written whole. Main thread, in main() before any thread
// starts.
#pragma once

#include <cstddef>

namespace vrl {

inline constexpr std::size_t kLimitedThreadStack = 512 * 1024;

void PutBackInheritedState();

// The thread stacks' part of it, alone.
void FitThreadStacksToMemoryLimit();

}  // namespace vrl
