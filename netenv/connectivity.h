// The grades of internet connectivity and the values the connectivity
// checker shares with the change monitoring: one record per local source
// address, and the handler that hears about changed grades.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "netenv/ip_addr.h"
#include "platform/win32.h"

namespace vrl::nevo {

// Ordered: a larger value is a better grade, and addresses combine by maximum.
enum class connectivity_e : std::int32_t {
  DISCONNECTED = 0,       // no grade yet
  NONE = 100,             // link-local, or the source cannot be used at all
  LOCAL_NETWORK = 200,    // the check host and the echo targets unreachable
  INTERNET_NO_DNS = 300,  // the internet answers but names do not resolve
  CAPTIVE_PORTAL = 400,   // the check was answered with another body
  INTERNET = 500,         // the expected body, with the name resolved
};

// The enumerator's name; empty for any other value.
std::string_view connectivity_name(connectivity_e value) noexcept;

struct connectivity_check_record {
  connectivity_e m_connectivity = connectivity_e::DISCONNECTED;
  ip::addr m_source_ip;
  win::GUID m_adapter_name{};  // the adapter's GUID
};

// A check that its transfer refused to send, as its proxy's value reads
// two ways: the failure's WinHTTP code and the transfer's words, which name
// the proxy with its password hidden (as the upload says them).
struct check_refusal {
  std::uint32_t error = 0;
  std::string text;
};

// The sources whose last check was refused so, each with its refusal.
using check_refusals = std::map<ip::addr, check_refusal>;

using connectivity_record_refs =
    std::vector<std::reference_wrapper<const connectivity_check_record>>;

class internet_connectivity_change_handler {
 public:
  // `changed` (never empty) and `records` (every record, in address order)
  // are valid only during the call.
  virtual void on_connectivity_changed(const connectivity_record_refs& changed,
                                       const connectivity_record_refs& records) = 0;

 protected:
  ~internet_connectivity_change_handler() = default;
};

namespace execution {
struct synchronous {};
}  // namespace execution

}  // namespace vrl::nevo
