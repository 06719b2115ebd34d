// The security products the machine knows of, as Windows' Security Center
// describes them: the product list (one list per provider), the WMI classes
// "FirewallProduct", "AntiVirusProduct" and "AntiSpywareProduct", and the
// firewall policy. Every reader of security products (the security-center
// report, the statistics file) goes through one `security_center` object;
// tests replace it with a fake.
//
// Linux has no Security Center: linux_security_center derives the products
// from what is installed and active. Firewalls: "ufw" (on when ENABLED=yes in
// /etc/ufw/ufw.conf and its unit is active), "firewalld" and "nftables" (on
// when their units are active, off when only installed). Antivirus: "ClamAV"
// when clamscan or clamd is installed, on while clamav-daemon is active, up
// to date while its daily database is at most 7 days old. No antispyware.
// WMI answers only in "root\SecurityCenter2" ("root\SecurityCenter", the
// pre-Vista namespace, cannot be reached): the same firewalls and antivirus
// with displayName, productState (0x1000 on, 0x10 in the low byte out of
// date), pathToSignedProductExe, versionNumber (dpkg's version of the
// package) and companyName (empty). The firewall policy has one current
// profile, private, enabled while a firewall is on.
//
// The stand-in reads the system folders through files::system_folder (so
// a test program's folder prefix moves them) and the unit states through
// the service manager, and raises the framework's errors: it stands for a
// platform interface (hence its namespace) but lives with the collection
// engine, so that platform/ depends on nothing above it.
//
// Failures raise vrl::exceptions::error with an HRESULT as the code. Any
// thread; a source holds no mutable state.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace vrl::platform {

// WSC_SECURITY_PROVIDER.
enum class wsc_provider : std::uint32_t { firewall = 1, antivirus = 4, antispyware = 8 };

// WSC_SECURITY_PRODUCT_STATE and WSC_SECURITY_SIGNATURE_STATUS.
inline constexpr std::uint32_t wsc_state_on = 0;
inline constexpr std::uint32_t wsc_state_off = 1;
inline constexpr std::uint32_t wsc_state_snoozed = 2;
inline constexpr std::uint32_t wsc_state_expired = 3;
inline constexpr std::uint32_t wsc_signature_out_of_date = 0;
inline constexpr std::uint32_t wsc_signature_up_to_date = 1;

// WMI's answers for a namespace or class that does not exist.
inline constexpr win::HRESULT WBEM_E_NOT_FOUND = static_cast<win::HRESULT>(0x80041002);
inline constexpr win::HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<win::HRESULT>(0x8004100E);
inline constexpr win::HRESULT WBEM_E_INVALID_CLASS = static_cast<win::HRESULT>(0x80041010);

// One entry of the product list.
struct wsc_product {
  std::wstring name;
  std::wstring guid;  // empty when the source has none
  std::uint32_t state = wsc_state_off;
  std::uint32_t signature_status = wsc_signature_up_to_date;

  bool operator==(const wsc_product&) const = default;
};

// A WMI property value, as far as the readers tell the VARIANT types apart.
struct wmi_value {
  enum class kind : std::uint8_t {
    null,         // VT_NULL or VT_EMPTY
    int32,        // VT_I4
    string,       // VT_BSTR
    null_string,  // VT_BSTR holding a null pointer
    boolean,      // VT_BOOL
    other,        // any other type
  };
  kind type = kind::null;
  std::int32_t number = 0;
  std::wstring text;
  bool flag = false;

  static wmi_value of(std::int32_t n) { return {kind::int32, n, {}, false}; }
  static wmi_value of(std::wstring s) { return {kind::string, 0, std::move(s), false}; }
  static wmi_value of(bool b) { return {kind::boolean, 0, {}, b}; }
};

// One WMI instance: its properties, looked up by name ignoring ASCII case as
// WMI does.
class wmi_object {
 public:
  wmi_object& set(std::wstring name, wmi_value value);
  // Null when the object has no such property (WMI: WBEM_E_NOT_FOUND).
  const wmi_value* get(std::wstring_view name) const;

 private:
  std::vector<std::pair<std::wstring, wmi_value>> properties_;
};

class security_center {
 public:
  virtual ~security_center() = default;

  // The product list of one provider (IWSCProductList), in the order the
  // list holds them.
  virtual std::vector<wsc_product> products(wsc_provider provider) const = 0;

  // The instances of a class in a namespace, forward-only
  // (IWbemServices::CreateInstanceEnum). The namespace is given as
  // "root\SecurityCenter2" or "\\.\root\SecurityCenter2", names compared
  // ignoring case. Raises WBEM_E_INVALID_NAMESPACE
  // "wbem_locator->ConnectServer" when the namespace cannot be reached and
  // WBEM_E_INVALID_CLASS "wbem_service->CreateInstanceEnum" for a class it
  // does not have.
  virtual std::vector<wmi_object> instances(std::wstring_view name_space,
                                            std::wstring_view class_name) const = 0;

  // INetFwPolicy2: the current profile types (1 domain, 2 private, 4
  // public, combined) and whether the firewall is enabled for one of them.
  virtual std::uint32_t firewall_profile_types() const = 0;
  virtual bool firewall_enabled(std::uint32_t profile) const = 0;
};

// What the stand-in asks the service manager about one systemd unit
// ("ufw.service").
enum class unit_state : std::uint8_t { absent, inactive, active };
using unit_state_query = std::function<unit_state(std::wstring_view unit)>;

// Unit states as systemd's manager on that bus (empty: the system bus)
// tells them, through the service manager's questions: an active unit,
// one that exists otherwise, and none (also where systemd does not run or
// cannot be asked).
unit_state_query systemd_unit_states(std::string bus_address = {});

class linux_security_center final : public security_center {
 public:
  // `units` answers unit states; `now` the current time (seconds since
  // 1970), for the age of the antivirus database. Both are called on the
  // reading thread and must be safe to call from any thread.
  linux_security_center(unit_state_query units, std::function<std::time_t()> now);

  std::vector<wsc_product> products(wsc_provider provider) const override;
  std::vector<wmi_object> instances(std::wstring_view name_space,
                                    std::wstring_view class_name) const override;
  std::uint32_t firewall_profile_types() const override;
  bool firewall_enabled(std::uint32_t profile) const override;

 private:
  unit_state_query units_;
  std::function<std::time_t()> now_;
};

// ClamAV's own warning age for its database.
inline constexpr std::time_t clamav_database_max_age = 7 * 24 * 60 * 60;

// The build time of a ClamAV database from its 512-byte header
// ("ClamAV-VDB:" fields separated by ":", the last one the build time in
// seconds since 1970). 0 when the header is not one.
std::time_t clamav_database_build_time(std::string_view header);

// The process's source: the stand-in over systemd_unit_states() unless a
// test replaced it. Any thread.
security_center& get_security_center();
// Replaces the process's source (null: the stand-in again). The object must
// outlive its use. Tests only; not while another thread reads the source.
void set_security_center_ForTesting(security_center* source);

}  // namespace vrl::platform
