/*
 * Writes the security-center report, one section per provider: GetWscProducts picks the product
 * list or WMI according to the OS version record, WMI instances go through wmiRecord and the
 * GetWmi readers, and WriteWscProducts turns products into lines. An error in a section is logged
 * and leaves only its header. CollectSecurityCenter sets up COM for the thread, builds the report
 * and saves it, and the registered job calls it.
 */
#include "collection/collectors/security_center_report.h"

#include <array>
#include <cstdint>
#include <cwctype>

#include "collection/collectors/health_output.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/log_source.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/log/log.h"
#include "core/process/co_initializer.h"
#include "core/process/os_version.h"
#include "core/text/text.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

namespace os = environment::os_version;
using platform::wmi_value;
using platform::wsc_product;
using platform::wsc_provider;

// Raised by the value readers for a property kind they do not handle.
constexpr win::HRESULT DISP_E_TYPEMISMATCH = static_cast<win::HRESULT>(0x80020005);
// Raised by parseLong when the number does not fit 32 bits.
constexpr win::HRESULT DISP_E_OVERFLOW = static_cast<win::HRESULT>(0x8002000A);

struct Section {
  wsc_provider provider;
  const wchar_t* wmiClass;
  const char* header;
};

// The order of this array is the order of the sections in the report.
constexpr std::array<Section, 3> kSections = {{
    {wsc_provider::firewall, L"FirewallProduct", "Firewalls:\r\n"},
    {wsc_provider::antivirus, L"AntiVirusProduct", "Antiviruses:\r\n"},
    {wsc_provider::antispyware, L"AntiSpywareProduct", "Antispywares:\r\n"},
}};

// A missing property raises WBEM_E_NOT_FOUND naming the property.
const wmi_value& property(const platform::wmi_object& object, std::wstring_view name) {
  const wmi_value* value = object.get(name);
  if (value == nullptr)
    throw exceptions::error(platform::WBEM_E_NOT_FOUND, "wsc obj.Get {}", to_utf8(name));
  return *value;
}

// std::stol's reading, with Windows' 32-bit long.
std::int32_t parseLong(const std::wstring& text) {
  // "  -42abc" gives -42: leading blanks (by iswspace and the current locale) and a sign are
  // skipped and reading stops at the first non-digit; "+" or "abc" raise E_INVALIDARG.
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i == text.size() || text[i] < L'0' || text[i] > L'9')
    throw exceptions::error(win::E_INVALIDARG, "invalid stol argument");
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // The clamp keeps long digit runs from overflowing the 64-bit value; 2^31 itself is kept
    // unflagged so that "-2147483648" can still pass.
    if (value > std::int64_t{INT32_MAX} + 1) {
      overflow = true;
      value = std::int64_t{INT32_MAX} + 1;
    }
  }
  // "2147483648" fails the range test below, "-2147483648" gives INT32_MIN, and "-2147483649"
  // already set the overflow flag.
  if (negative) value = -value;
  if (overflow || value > INT32_MAX || value < INT32_MIN)
    throw exceptions::error(DISP_E_OVERFLOW, "stol argument out of range");
  return static_cast<std::int32_t>(value);
}

wsc_product wmiRecord(const platform::wmi_object& object, wsc_provider provider) {
  wsc_product record;
  record.name = GetWmiString(object, L"displayName");
  if (os::is_vista_sp_or_later(1)) {
    const auto state = static_cast<std::uint32_t>(GetWmiInt(object, L"productState"));
    record.state = (state & 0x1000) != 0 ? platform::wsc_state_on : platform::wsc_state_off;
    // productState 0x41010 gives on, because of 0x1000, and out of date, because the low byte is
    // 0x10.
    record.signature_status = (state & 0xFF) == 0 ? platform::wsc_signature_up_to_date
                                                  : platform::wsc_signature_out_of_date;
    return record;
  }
  // The Security Center classes before Vista SP1.
  const wchar_t* enabled = provider == wsc_provider::firewall    ? L"enabled"
                           : provider == wsc_provider::antivirus ? L"onAccessScanningEnabled"
                                                                 : L"productEnabled";
  record.state = GetWmiInt(object, enabled) != 0 ? platform::wsc_state_on : platform::wsc_state_off;
  record.signature_status = platform::wsc_signature_up_to_date;
  // Firewalls are never out of date here; for the others productUptoDate 0 means out of date.
  if (provider != wsc_provider::firewall && GetWmiInt(object, L"productUptoDate") == 0)
    record.signature_status = platform::wsc_signature_out_of_date;
  return record;
}

// The built-in firewall of Vista and Windows 7, from the firewall policy.
wsc_product windowsFirewall(const platform::security_center& source) {
  // With current 6 only profiles 2 and 4 are asked, and the loop stops at the first enabled one.
  const std::uint32_t current = source.firewall_profile_types();
  bool enabled = false;
  for (std::uint32_t profile : {1u, 2u, 4u}) {
    if ((current & profile) != 0 && source.firewall_enabled(profile)) {
      enabled = true;
      break;
    }
  }
  return {L"Windows Firewall", L"", enabled ? platform::wsc_state_on : platform::wsc_state_off,
          platform::wsc_signature_up_to_date};
}

std::vector<wsc_product> fromWmi(const platform::security_center& source, wsc_provider provider,
                                 std::wstring_view wmiClass) {
  const wchar_t* name_space =
      os::is_vista_sp_or_later(0) ? L"root\\SecurityCenter2" : L"root\\SecurityCenter";
  std::vector<wsc_product> products;
  for (const platform::wmi_object& object : source.instances(name_space, wmiClass))
    products.push_back(wmiRecord(object, provider));
  // The Windows Firewall line follows the WMI entries, whatever they hold.
  if (provider == wsc_provider::firewall && (os::is_vista() || os::is_win7()))
    products.push_back(windowsFirewall(source));
  return products;
}

}  // namespace

std::wstring ProductStateText(std::uint32_t state) {
  switch (state) {
    case platform::wsc_state_on:
      return L"on";
    case platform::wsc_state_off:
      return L"off";
    case platform::wsc_state_snoozed:
      return L"snoozed";
    case platform::wsc_state_expired:
      return L"expired";
  }
  // Reached for any value the switch does not list.
  throw exceptions::error(win::E_UNEXPECTED, "prod_state to_wstring {}", state);
}

std::wstring SignatureStatusText(std::uint32_t status) {
  switch (status) {
    case platform::wsc_signature_out_of_date:
      return L"out_of_date";
    case platform::wsc_signature_up_to_date:
      return L"up_to_date";
  }
  throw exceptions::error(win::E_UNEXPECTED, "signature_status to_wstring {}", status);
}

std::wstring WriteWscProducts(const std::vector<wsc_product>& products) {
  std::wstring text;
  for (const wsc_product& product : products) {
    // Separators go only between products, so there is no trailing line break and an empty list
    // gives an empty string; for example "ufw,,on,up_to_date\r\nnftables,,off,up_to_date".
    if (&product != &products.front()) text += L"\r\n";
    text += product.name + L"," + product.guid + L"," + ProductStateText(product.state) + L"," +
            SignatureStatusText(product.signature_status);
  }
  return text;
}

std::wstring GetWmiString(const platform::wmi_object& object, std::wstring_view name) {
  const wmi_value& value = property(object, name);
  switch (value.type) {
    case wmi_value::kind::int32:
      return std::to_wstring(value.number);
    case wmi_value::kind::string:
      return value.text;
    case wmi_value::kind::null_string:
      return {};
    // Plain nulls, booleans and other kinds fall through to the type-mismatch error.
    default:
      break;
  }
  throw exceptions::error(DISP_E_TYPEMISMATCH, "get_value_str unsupported type of prop");
}

std::int32_t GetWmiInt(const platform::wmi_object& object, std::wstring_view name) {
  const wmi_value& value = property(object, name);
  switch (value.type) {
    case wmi_value::kind::int32:
      return value.number;
    case wmi_value::kind::string:
      return parseLong(value.text);
    case wmi_value::kind::null_string:
      // A null string reads as 0, while a plain null still raises the type-mismatch error.
      return 0;
    case wmi_value::kind::boolean:
      return value.flag ? 1 : 0;
    default:
      break;
  }
  throw exceptions::error(DISP_E_TYPEMISMATCH, "get_value_int unsupported type of prop");
}

std::vector<wsc_product> GetWscProducts(wsc_provider provider, std::wstring_view wmiClass) {
  const platform::security_center& source = platform::get_security_center();
  // Windows 10 from build 14393 on lists no antispyware in the product
  // list; Windows Defender shows in WMI.
  const bool productList = os::is_win8_or_later() && !(provider == wsc_provider::antispyware &&
                                                       os::is_win10_build_14393_or_later());
  if (productList) return source.products(provider);
  // Before the cutoff, antispyware gives no products and WMI is not asked.
  if (provider == wsc_provider::antispyware && !os::is_vista_sp_or_later(0)) return {};
  return fromWmi(source, provider, wmiClass);
}

std::string SecurityCenterReport() {
  std::string report;
  for (const Section& section : kSections) {
    report += section.header;
    try {
      // "\r\n" is added only after the products were written, so a section with no products shows
      // its header and an empty line, and a failed one shows its header alone.
      report += to_utf8(WriteWscProducts(GetWscProducts(section.provider, section.wmiClass)));
      report += "\r\n";
    } catch (const exceptions::error& e) {
      log::log_exception(engine_log_source, e);
    }
  }
  return report;
}

void CollectSecurityCenter() {
  // COM stays set up while the report is built and saved, and is released when `com` goes out of
  // scope.
  wrappers::co_initializer com(win::COINIT_MULTITHREADED);
  const std::string report = SecurityCenterReport();
  try {
    SaveHealthOutput(L"securitycenter.txt", report);
  } catch (const exceptions::error& e) {
    // Logged with the original code and a new message.
    log::log_exception(engine_log_source,
                       exceptions::error(e.code(), "Failed to store securitycenter.txt"));
  }
}

void RegisterSecurityCenterJob(DispatchTables& tables) {
  // The job uses neither the run context nor the node.
  tables.AddJob(L"securityCenter", JobFolder::None,
                [](const RunContext&, cNode*) { CollectSecurityCenter(); });
}

}  // namespace vrl::support_fwk
