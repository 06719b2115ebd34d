// The record a run shares with the zip writer and the collectors: how many
// files went into the package, and whether the user asked the run to stop.
// The zip writer sees only its ZipProgress part.
//
// The engine owns the one instance its runs use (RunContext::state());
// `InitSupport` resets both fields, `TerminateSupport` sets `cancel` from
// the UI thread while item threads add files. Tests may give a run one of
// their own. Any thread may read or change the fields at any time, so both
// are atomic; nothing else guards them.
#pragma once

#include "collection/zip/zip_progress.h"

namespace vrl::support_fwk {

// `filesAdded` counts the entries the zip writer added since the last reset;
// `cancel` is polled by the package steps, the zip writer's copy loops and
// the collectors.
struct SupportEngineState : ZipProgress {};

}  // namespace vrl::support_fwk
