// Where the monitors' first readings give up on their caller: the steps of
// a notifier's start() ask the cancel that the thread running it installed
// (platform/thread_cancel.h), since start() itself carries none.
#pragma once

#include "core/exceptions.h"
#include "platform/thread_cancel.h"
#include "platform/win32.h"

namespace vrl::nevo::internal {

// Throws vrl::exceptions::error 995 (ERROR_OPERATION_ABORTED, the code of a
// cancelled job) when the calling thread's work is cancelled; `step` names
// what gave up.
inline void end_if_cancelled(const char* step) {
  if (platform::thread_cancelled())
    throw exceptions::error(static_cast<int>(win::ERROR_OPERATION_ABORTED), "{}: cancelled", step);
}

}  // namespace vrl::nevo::internal
