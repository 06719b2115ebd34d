// The monitors' one way to write a trace record at a call site: nothing is
// built unless the channel records the level.
#pragma once

#include "core/log/trace.h"
#include "netenv/trace_site.h"

namespace vrl::nevo {

// One counted reference on a component's trace channel (may be null), held
// for the component's life. Declare it first, so that it outlives every
// member that writes through it.
class trace_channel_reference {
 public:
  explicit trace_channel_reference(log::trace_channel* channel) noexcept : channel_(channel) {
    log::trace_channel_add_ref(channel_);
  }
  ~trace_channel_reference() { log::trace_channel_release(channel_); }
  trace_channel_reference(const trace_channel_reference&) = delete;
  trace_channel_reference& operator=(const trace_channel_reference&) = delete;

  operator log::trace_channel* const&() const noexcept { return channel_; }

 private:
  log::trace_channel* channel_;
};

template <typename... Args>
void trace_at(log::trace_channel* const& channel, const trace_site& site, std::uint32_t level,
              const Args&... args) noexcept {
  if (const auto variant = log::trace_level_enabled(&channel, level, 0, 0))
    log::trace_emit(&channel, site.marker(variant), level, args...);
}

}  // namespace vrl::nevo
