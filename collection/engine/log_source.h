// The source record of every log line of the engine, its actions and its
// collectors (tag "support_fwk").
#pragma once

#include "core/log/log.h"

namespace vrl::support_fwk {

inline constexpr log::source_record engine_log_source = log::make_source("support_fwk");

}  // namespace vrl::support_fwk
