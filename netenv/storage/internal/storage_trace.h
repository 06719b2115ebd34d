// Trace records of the storage components: wide texts and GUIDs are
// converted to UTF-8 only when the channel records the level.
#pragma once

#include <cstdint>
#include <string>

#include "core/log/trace.h"
#include "core/text.h"
#include "netenv/id_text.h"
#include "netenv/trace_site.h"

namespace vrl::nevo::internal {

inline std::string trace_arg(const std::wstring& text) { return to_utf8(text); }
inline std::string trace_arg(const win::GUID& id) { return guid_to_string(id); }
inline const std::string& trace_arg(const std::string& text) { return text; }
inline std::uint32_t trace_arg(std::uint32_t value) { return value; }
inline std::uint32_t trace_arg(int value) { return static_cast<std::uint32_t>(value); }

template <typename... Args>
void storage_trace(log::trace_channel* const& channel, const trace_site& site, std::uint32_t level,
                   const Args&... args) noexcept {
  if (const auto variant = log::trace_level_enabled(&channel, level, 0, 0)) {
    try {
      log::trace_emit(&channel, site.marker(variant), level, trace_arg(args)...);
    } catch (...) {
      // A conversion that ran out of memory loses the record, nothing else.
    }
  }
}

}  // namespace vrl::nevo::internal
