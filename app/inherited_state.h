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
//   RLIMIT_FSIZE       limit would leave files and tools out
//
// What a hard limit still refuses is named where it leaves something out
// ("Left out of the support file"), or fails the run where the package
// itself cannot be written whole. Main thread, in main() before any thread
// starts.
#pragma once

namespace vrl {

void PutBackInheritedState();

}  // namespace vrl
