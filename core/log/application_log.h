// The program's own log: "Caddiwex.log" in the support job's work folder,
// kept below 4 MiB (the previous content moves to "Caddiwex.log.old"), taking
// "info" and above. It goes into every support package.
#pragma once

#include <cstdint>
#include <string>

namespace vrl::log {

inline constexpr const char* kApplicationLogName = "Caddiwex.log";
inline constexpr std::int64_t kApplicationLogLimit = 0x400000;

// Starts the log in `work_folder` on the default logger:
//   1. a "support.log" there (a regular file; a directory or a link is left
//      alone), the log's name in older versions, becomes "Caddiwex.log",
//      replacing it; a failure is ignored;
//   2. the default logger opens "Caddiwex.log" (failures go to the debug
//      output, Logger::OpenFile);
//   3. the first record, "Caddiwex <version of the program's file>".
// Without a default logger only step 1 happens. Errors of the version lookup
// reach the caller.
void start_application_log(const std::wstring& work_folder);

// Why the log that start_application_log started last could not be opened:
// the Win32 code of the failure, or 0 when it was opened (or no log was
// started). The package then lacks the log and says so. Any thread.
std::uint32_t application_log_failure() noexcept;

}  // namespace vrl::log
