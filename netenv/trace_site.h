// One trace call site of the network libraries: the static marker bytes that
// name its message, one per channel variant (core/log/trace.h).
//
//   static constexpr nevo::trace_site kSite;
//   if (const auto variant = log::trace_level_enabled(&channel_, 2, 0, 0))
//     log::trace_emit(&channel_, kSite.marker(variant), 2, name);
//
// A site must have static storage: its address is the message's identity.
#pragma once

#include <cstdint>

namespace vrl::nevo {

struct trace_site {
  static constexpr std::uint8_t kVariants = 4;
  char markers[kVariants] = {};

  const void* marker(std::uint8_t variant) const noexcept { return &markers[variant % kVariants]; }
};

}  // namespace vrl::nevo
