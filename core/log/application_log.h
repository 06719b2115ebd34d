// The program's own log: "Caddiwex.log" in the support job's work folder,
// kept below 4 MiB (the previous content moves to "Caddiwex.log.old"), taking
// "info" and above. It goes into every support package.
//
// The work folder may be another user's (root run with that user's HOME):
// the log is written, rotated and followed only in the folder the run opened,
// through its descriptor, never through what the folder's name leads to
// later, where that user may have put a link to a folder of root's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vrl::log {

inline constexpr const char* kApplicationLogName = "Caddiwex.log";
inline constexpr std::int64_t kApplicationLogLimit = 0x400000;

// Starts the log in the work folder open in `folder` on the default logger:
//   1. a "support.log" there (a regular file; a directory or a link is left
//      alone), the log's name in older versions, becomes "Caddiwex.log",
//      replacing it; a failure is ignored;
//   2. the default logger opens "Caddiwex.log" (failures go to the debug
//      output, Logger::OpenFile) as "/proc/self/fd/<n>/Caddiwex.log", where
//      <n> is a descriptor of the folder held from then on, so that every
//      later step of the log (its rotation, its reopening after another
//      process moved it) happens in that folder whatever its name is now;
//      the folder of an earlier start is let go once the logger left it.
//      Where that name does not reach the held folder (/proc not mounted,
//      or something mounted over it) the log is not opened at all, and
//      application_log_failure() says why;
//   3. once it opened, the first record, "Caddiwex <version of the program's
//      file>".
// Without a default logger only step 1 happens; where the log module could
// not be made, application_log_failure() says why (8 for memory) and
// standard error says that the log cannot be opened, as the logger says it
// of a file it cannot open or write (once, ILogger::OpenFile). Errors of the
// version lookup reach the caller.
void start_application_log(int folder);
// The same for the folder `work_folder`, opened once.
void start_application_log(const std::wstring& work_folder);

// Why the log that start_application_log started last could not be opened:
// the Win32 code of the failure, or 0 when it was opened (or no log was
// started). The package then lacks the log and says so. Any thread.
std::uint32_t application_log_failure() noexcept;

// Called at the end of each start_application_log; null removes it. Tests
// only: another user acting right after the run opened its log.
void set_after_log_start_ForTesting(std::function<void()> hook);

}  // namespace vrl::log
