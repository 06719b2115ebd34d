// The engine's process-wide record shared with the zip writer and the
// collectors: how many files went into the package, and whether the user
// asked the run to stop.
//
// The engine owns the one instance; `InitSupport` resets both fields,
// `TerminateSupport` sets `cancel` from the UI thread while item threads add
// files. Any thread may read or change the fields at any time, so both are
// atomic; nothing else guards them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrl::support_fwk {

struct SupportEngineState {
  // Entries the zip writer added successfully since the last reset.
  std::atomic<std::uint32_t> filesAdded{0};
  // 1 once a stop was asked for; polled by the package steps, the zip
  // writer's copy loops and the collectors.
  std::atomic<std::uint8_t> cancel{0};

  bool Cancelled() const noexcept { return cancel.load(std::memory_order_relaxed) != 0; }
};

}  // namespace vrl::support_fwk
