// Text forms and the order of the identifiers the network libraries pass
// around: physical addresses, and GUIDs naming networks, adapters and
// connections.
//
// guid_to_string here is the libraries' form (upper case, braces), used for
// network ids, trace texts and storage key names; core's vrl::guid_to_string
// (lower case, no braces) is the reports' form. Each holds for its own
// output: do not swap them.
#pragma once

#include <string>

#include "netenv/ip_addr.h"
#include "platform/win32.h"

namespace vrl::nevo {

// "00-1A-2B-3C-4D-5E": the bytes within the length in upper-case
// hexadecimal joined by hyphens; empty for length 0.
std::string mac_to_string(const ip::macaddr_lite& mac);

// "{00000000-0000-0000-0000-000000000000}": 38 characters, upper case.
std::string guid_to_string(const win::GUID& guid);

// Strict weak order: Data1, Data2, Data3 as unsigned numbers, then the
// bytes of Data4 one by one. The comparator of every map keyed by a GUID.
bool guid_less(const win::GUID& a, const win::GUID& b) noexcept;

// The GUID of a braced profile GUID text of exactly 38 characters; all zero
// for anything else.
win::GUID parse_profile_guid(const std::wstring& text);

struct guid_less_t {
  bool operator()(const win::GUID& a, const win::GUID& b) const noexcept { return guid_less(a, b); }
};

}  // namespace vrl::nevo
