// The monitors' one way to write a trace record at a call site: nothing is
// built unless the channel records the level.
#pragma once

#include "core/log/trace.h"
#include "netenv/trace_site.h"

namespace vrl::nevo {

template <typename... Args>
void trace_at(log::trace_channel* const& channel, const trace_site& site, std::uint32_t level,
              const Args&... args) noexcept {
  if (const auto variant = log::trace_level_enabled(&channel, level, 0, 0))
    log::trace_emit(&channel, site.marker(variant), level, args...);
}

}  // namespace vrl::nevo
