// Anonymous usage events: one plain-HTTP GET "/collect" per event to the
// collector of the endpoint table ("UsageCollector", port 80 unless named;
// property prefix "UsageProperty"). The client id is the installation GUID,
// which therefore travels in clear to that collector; without a GUID it is
// a number kept under "Common"/"GUID" of the user's settings file. Without
// a configured collector nothing is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/private_profile.h"
#include "platform/win32.h"

namespace vrl {

struct usage_event_context {
  std::wstring installation_guid;            // empty: the settings file's number
  platform::profile_location settings_file;  // "Support.ini"
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds whole{10000};  // bounds the whole exchange
  // Asked about ten times a second while the event is sent; true ends it
  // with 12017. None: nothing but the bounds above ends it.
  std::function<bool()> cancelled;
};

// The installation GUID of the process's SetupInfo and the settings file of
// the endpoint table.
usage_event_context default_usage_event_context();

// Sends event ("Step2", action, label, value); a null label or value counts
// as empty. Returns 0, or the WinHTTP code of the failure
// (platform::endpoint_not_configured without a collector). Never raises.
win::DWORD send_usage_event(const wchar_t* action, const wchar_t* label,
                            const std::uint32_t* value);
win::DWORD send_usage_event(const wchar_t* action, const wchar_t* label, const std::uint32_t* value,
                            const usage_event_context& context);

// The request target: "/collect?v=1&tid=...&ev=...", blanks as "%20".
std::string usage_event_target(const std::string& property, const std::string& client_id,
                               const wchar_t* action, const wchar_t* label,
                               const std::uint32_t* value);

}  // namespace vrl
