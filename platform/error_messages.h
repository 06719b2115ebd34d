// The message text of a Win32 error code, in place of the system's message
// table: one table of our own holding the codes the collectors store as
// values (write tests, registry and file results). English, one line, no
// line end. Read-only; any thread.
#pragma once

#include "platform/win32.h"

namespace vrl::win {

// The text for `code`, or null when the table has none.
const char* error_message_text(DWORD code) noexcept;

}  // namespace vrl::win
