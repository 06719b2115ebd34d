// The one notice of a log the process cannot keep: its file could not be
// opened, or a line could not be written. Standard error is where a run
// started from a terminal or a script is watched; the log itself cannot
// say it.
#pragma once

#include <string>

#include "platform/win32.h"

namespace vrl::log::internal {

// Writes 'The log "<path>" cannot be <what>: <reason>. Lines of this run
// are missing from it.' on standard error, `what` being "opened" or
// "written" and the reason the text of the Win32 `code`. A path through a
// held folder (/proc/self/fd/<n>/...) is shown by the path that folder has
// now. Never throws; the caller says it once.
void tell_log_failure(const std::wstring& path, const char* what, win::DWORD code) noexcept;

}  // namespace vrl::log::internal
