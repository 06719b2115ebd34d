// The network libraries' one way to write a trace record at a call site
// (trace_site.h): nothing is built unless the channel records the level.
//
//   static constexpr nevo::trace_site kSite;
//   nevo::trace_at(channel_, kSite, 5, adapter_guid, source_address, e);
//   nevo::trace_lazy(channel_, kJson, 6, [&] { return json_of(record); });
//
// Values that need a text are converted only then: wide texts to UTF-8,
// GUIDs to the libraries' form (id_text.h), addresses to their text and an
// exception to its what(). Numbers, std::string and const char* variables go
// into the record as they stand (core/log/trace.h). A conversion that runs
// out of memory loses the record, nothing else.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/log/trace.h"
#include "core/text/text.h"
#include "netenv/id_text.h"
#include "netenv/ip_addr.h"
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

template <typename T>
requires(!std::is_base_of_v<std::exception, T>) const T& trace_arg(const T& value) noexcept {
  return value;
}
inline std::string trace_arg(const std::wstring& text) { return to_utf8(text); }
inline std::string trace_arg(std::wstring_view text) { return to_utf8(text); }
inline std::string trace_arg(const win::GUID& id) { return guid_to_string(id); }
inline std::string trace_arg(const ip::addr& address) { return address.to_string(); }
inline std::string trace_arg(const std::exception& e) { return std::string(e.what()); }

// Whether the channel records `level`: for a caller that would take a lock
// or walk a table only to write records.
inline bool trace_enabled(log::trace_channel* const& channel, std::uint32_t level) noexcept {
  return log::trace_level_enabled(&channel, level, 0, 0) != 0;
}

template <typename... Args>
void trace_at(log::trace_channel* const& channel, const trace_site& site, std::uint32_t level,
              const Args&... args) noexcept {
  if (const auto variant = log::trace_level_enabled(&channel, level, 0, 0)) {
    try {
      log::trace_emit(&channel, site.marker(variant), level, trace_arg(args)...);
    } catch (...) {
      // Only a conversion throws, and only for want of memory.
    }
  }
}

// A record whose one text `make` builds (a JSON form), called only when the
// channel records the level.
template <typename Make>
void trace_lazy(log::trace_channel* const& channel, const trace_site& site, std::uint32_t level,
                Make&& make) noexcept {
  if (!trace_enabled(channel, level)) return;
  try {
    trace_at(channel, site, level, make());
  } catch (const std::exception&) {
    // A trace text that cannot be built is not worth failing the caller.
  }
}

}  // namespace vrl::nevo
