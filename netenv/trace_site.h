// One trace call site of the network libraries: the static marker bytes that
// name its message, one per channel variant (core/log/trace.h).
//
//   static constexpr nevo::trace_site kSite;
//   nevo::trace_at(channel_, kSite, 2, name);  // trace_at.h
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
