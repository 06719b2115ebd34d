// The message text of a Win32 error code, in place of the system's message
// table: one table of our own holding the codes the collectors store as
// values (write tests, registry and file results). English, one line, no
// line end. Read-only; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace vrl::win {

// The text for `code`, or null when the table has none.
const char* error_message_text(DWORD code) noexcept;

}  // namespace vrl::win

namespace vrl::platform {

// What the user reads when a file or folder of theirs cannot be made or
// used: `what`, the path in double quotes (bytes that are not UTF-8 shown
// as U+FFFD) and the system's reason for `error` (an errno value), as in
// 'Cannot make the work folder "/home/u/.local/share/VorelSupport":
// Permission denied.'. Any thread.
std::string path_failure_text(std::string_view what, std::string_view native_path, int error);

}  // namespace vrl::platform
