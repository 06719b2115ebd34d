// Test helper: a recovery clock that moves only when the test moves it and
// tells the test when the recovery thread waits, and until when.
#pragma once

#include "netenv/monitor/recovery_clock.h"
#include "netenv/testing/manual_clock.h"

namespace vrl::nevo::testing {

class ManualRecoveryClock final
    : public BasicManualClock<recovery_clock, std::mutex, std::condition_variable> {};

}  // namespace vrl::nevo::testing
