// The job "securityCenter": the firewalls, antivirus and antispyware
// products the security-center source knows of, with their states, as
// "health/securitycenter.txt".
//
// The source is chosen by the OS version record as on Windows: the product
// list from Windows 8 on (antispyware from WMI on Windows 10 build 14393 and
// later), WMI before, and on Vista and Windows 7 the built-in firewall's line
// from the firewall policy. The Linux record answers Windows 10 build 19045:
// firewalls and antivirus from the product list, antispyware from WMI.
//
// Every failure of a section, including values the source should never
// give (a state outside 0-3, a property of an unexpected type or number),
// is an exceptions::error: it is logged, the section keeps its header alone,
// and the other sections and the file follow.
//
// Runs on the custom items' thread; shares nothing but the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collectors/security_center.h"

namespace vrl::support_fwk {

class DispatchTables;

// "on", "off", "snoozed", "expired"; other values raise E_UNEXPECTED
// "prod_state to_wstring {}".
std::wstring ProductStateText(std::uint32_t state);
// "out_of_date", "up_to_date"; other values raise E_UNEXPECTED
// "signature_status to_wstring {}".
std::wstring SignatureStatusText(std::uint32_t status);

// One line per product, joined by "\r\n": name,guid,state,signature.
std::wstring WriteWscProducts(const std::vector<platform::wsc_product>& products);

// A WMI property as text: a 32-bit integer in decimal, a string as it is (a
// null string empty). Raises WBEM_E_NOT_FOUND "wsc obj.Get {}" for a missing
// property and DISP_E_TYPEMISMATCH "get_value_str unsupported type of prop"
// for another type.
std::wstring GetWmiString(const platform::wmi_object& object, std::wstring_view property);
// A WMI property as a number: a 32-bit integer as it is, a string as a
// decimal number that must fit 32 bits (leading blanks, a sign and trailing
// text allowed; E_INVALIDARG "invalid stol argument" without digits,
// DISP_E_OVERFLOW "stol argument out of range"), a null string 0, a boolean
// 1 or 0. Missing properties and other types raise as GetWmiString does
// ("get_value_int unsupported type of prop").
std::int32_t GetWmiInt(const platform::wmi_object& object, std::wstring_view property);

// The products of one provider from the source the OS version selects.
std::vector<platform::wsc_product> GetWscProducts(platform::wsc_provider provider,
                                                  std::wstring_view wmiClass);

// The report's bytes: per provider its header ("Firewalls:\r\n",
// "Antiviruses:\r\n", "Antispywares:\r\n"), then, when the section
// succeeded, its products in UTF-8 and "\r\n". Section failures are logged.
std::string SecurityCenterReport();

// The job: the report stored as "securitycenter.txt" (a failure to store is
// logged as "Failed to store securitycenter.txt"). Raises "CoInitializeEx"
// only when the thread's COM state cannot be set up.
void CollectSecurityCenter();

// Registers the job "securityCenter" (no folder).
void RegisterSecurityCenterJob(DispatchTables& tables);

}  // namespace vrl::support_fwk
