#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include "collection/collectors/security_center.h"
#include "collection/collectors/service_manager.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/files/known_folders.h"
#include "core/text/text.h"

namespace vrl::platform {
namespace {

// The only namespace accepted, once an optional local prefix is removed.
constexpr wchar_t kSecurityCenter2[] = L"root\\SecurityCenter2";
constexpr wchar_t kLocalPrefix[] = L"\\\\.\\";

// Lowers only A-Z; views of different lengths never compare equal, because std::equal is given
// both ends.
bool ascii_iequals(std::wstring_view a, std::wstring_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    return lower(x) == lower(y);
  });
}

// Places the path under files::system_folder, so native(L"/etc", "/ufw/ufw.conf") moves with a
// test program's folder prefix.
std::string native(std::wstring_view folder, std::string_view relative) {
  return files::native_path(files::system_folder(folder)) + std::string(relative);
}

// stat follows symbolic links; directories, other non-regular files and missing paths give false.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// At most `limit` bytes of a regular file; empty when it cannot be read.
std::string read_head(const std::string& path, std::size_t limit) {
  if (!is_file(path)) return {};
  std::ifstream in(path, std::ios::binary);
  // The buffer is shrunk to what was read: a short file yields all of it, and a stream that failed
  // to open reads 0 bytes, so the result is empty.
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// ENABLED=yes in ufw's configuration (shell syntax: quotes allowed, the
// last assignment wins).
bool ufw_enabled() {
  // A missing or unreadable file gives empty text, so the loop never runs and the answer is false.
  const std::string text = read_head(native(L"/etc", "/ufw/ufw.conf"), 64 * 1024);
  bool enabled = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The last line needs no newline, because `end` falls back to the text's size.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.substr(0, 8) != "ENABLED=") continue;
    std::string_view value = line.substr(8);
    // Quotes are stripped only in matching pairs: 'yes' and "yes" give yes, while "yes' stays as
    // it is and does not count.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Each assignment overwrites the last one, so ENABLED=yes followed by ENABLED=no gives false.
    enabled = value == "yes";
  }
  return enabled;
}

// The version dpkg records for an installed package; empty when it has none.
std::wstring dpkg_version(std::string_view package) {
  // When the status file cannot be opened, getline fails at once and the result is empty.
  std::ifstream in(native(L"/var/lib", "/dpkg/status"));
  std::string line;
  bool match = false, installed = false;
  std::string version;
  // All three facts must come from the same stanza; stanzas are separated by blank lines and are
  // reset at each one.
  auto done = [&] { return match && installed && !version.empty(); };
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (done()) break;
      match = installed = false;
      version.clear();
    } else if (line.rfind("Package: ", 0) == 0) {
      match = line.substr(9) == package;
    } else if (line.rfind("Status: ", 0) == 0) {
      // For example "install ok installed" counts as installed, while "deinstall ok config-files"
      // does not.
      installed = line.size() >= 10 && line.compare(line.size() - 10, 10, " installed") == 0;
    } else if (line.rfind("Version: ", 0) == 0) {
      version = line.substr(9);
    }
  }
  // Checked again here so that a final stanza with no blank line after it still counts.
  return done() ? to_wide_utf8(version) : std::wstring();
}

// One product the stand-in found, with what its WMI instance shows.
struct found_product {
  wsc_product product;
  std::wstring program;  // the product's executable
  // Points to the string literals passed by the finders.
  const char* package;   // its Debian package, for the version
};

bool is_on(const unit_state_query& units, std::wstring_view unit) {
  return units(unit) == unit_state::active;
}

std::vector<found_product> find_firewalls(const unit_state_query& units) {
  std::vector<found_product> found;
  auto add = [&](const wchar_t* name, bool on, const char* program, const char* package) {
    // Firewalls get no guid and always an up-to-date signature; only the on/off state varies.
    found.push_back({{name, L"", on ? wsc_state_on : wsc_state_off, wsc_signature_up_to_date},
                     files::wide_path(native(L"/usr", program)),
                     package});
  };
  const bool ufw_config = is_file(native(L"/etc", "/ufw/ufw.conf"));
  const unit_state ufw = units(L"ufw.service");
  // ufw is listed when its configuration file exists or systemd knows the unit, and is on only
  // when the unit is active and the file says ENABLED=yes.
  if (ufw_config || ufw != unit_state::absent)
    add(L"ufw", ufw == unit_state::active && ufw_enabled(), "/sbin/ufw", "ufw");
  // The list order, ufw, firewalld, nftables, is also the order of products() and instances().
  if (units(L"firewalld.service") != unit_state::absent)
    add(L"firewalld", is_on(units, L"firewalld.service"), "/sbin/firewalld", "firewalld");
  if (units(L"nftables.service") != unit_state::absent)
    add(L"nftables", is_on(units, L"nftables.service"), "/sbin/nft", "nftables");
  return found;
}

std::vector<found_product> find_antivirus(const unit_state_query& units,
                                          const std::function<std::time_t()>& now) {
  const std::string clamd = native(L"/usr", "/sbin/clamd");
  const std::string clamscan = native(L"/usr", "/bin/clamscan");
  const bool has_clamd = is_file(clamd);
  // Without either program there is no ClamAV entry, whatever the state of clamav-daemon.
  if (!has_clamd && !is_file(clamscan)) return {};
  // freshclam keeps either the full database (.cvd) or an updated one
  // (.cld); the newer of the two is the one in use.
  std::time_t built = 0;
  // A missing or non-database file gives 0, so the max keeps the newer readable build time.
  for (const char* name : {"/clamav/daily.cld", "/clamav/daily.cvd"})
    built = std::max(built, clamav_database_build_time(read_head(native(L"/var/lib", name), 512)));
  // With built 1000, a now of 605800 (exactly 7 days later) is still current and 605801 is out of
  // date; no readable database always means out of date.
  const bool current = built != 0 && now() - built <= clamav_database_max_age;
  return {{{L"ClamAV", L"", is_on(units, L"clamav-daemon.service") ? wsc_state_on : wsc_state_off,
            current ? wsc_signature_up_to_date : wsc_signature_out_of_date},
           files::wide_path(has_clamd ? clamd : clamscan),
           "clamav"}};
}

// The productState of Windows' WMI classes: the provider in bits 16-23,
// 0x10 in bits 8-15 while on, 0x10 in bits 0-7 while out of date.
std::int32_t product_state(wsc_provider provider, const wsc_product& product) {
  // Antivirus that is on and out of date: 4 << 16 = 0x40000, | 0x1000 | 0x10 = 0x41010; a firewall
  // that is off and up to date gives 0x10000.
  std::uint32_t state = static_cast<std::uint32_t>(provider) << 16;
  if (product.state == wsc_state_on) state |= 0x1000;
  if (product.signature_status != wsc_signature_up_to_date) state |= 0x10;
  return static_cast<std::int32_t>(state);
}

std::atomic<security_center*> g_replacement{nullptr};

}  // namespace

wmi_object& wmi_object::set(std::wstring name, wmi_value value) {
  // Setting an existing name again, in any ASCII case, replaces the value but keeps the first
  // spelling and position.
  for (auto& [existing, old] : properties_) {
    if (ascii_iequals(existing, name)) {
      old = std::move(value);
      return *this;
    }
  }
  properties_.emplace_back(std::move(name), std::move(value));
  return *this;
}

const wmi_value* wmi_object::get(std::wstring_view name) const {
  for (const auto& [existing, value] : properties_)
    if (ascii_iequals(existing, name)) return &value;
  return nullptr;
}

std::time_t clamav_database_build_time(std::string_view header) {
  // A valid header always has a ':' at index 10, so the rfind below finds one.
  if (header.substr(0, 11) != "ClamAV-VDB:") return 0;
  header = header.substr(0, 512);
  // Strips the trailing blank and NUL padding; an all-padding tail leaves "ClamAV-VDB:" at least,
  // whose last field is empty and yields 0.
  const std::size_t end = header.find_last_not_of(std::string_view(" \0", 2));
  if (end == std::string_view::npos) return 0;
  header = header.substr(0, end + 1);
  const std::string_view field = header.substr(header.rfind(':') + 1);
  // "ClamAV-VDB:x:y:12345" padded with blanks gives 12345; an empty field, more than 18 characters
  // or any non-digit gives 0.
  if (field.empty() || field.size() > 18) return 0;
  std::time_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

unit_state_query systemd_unit_states(std::string bus_address) {
  // The bus address is captured by value, and each query builds its own service_source.
  return [bus_address = std::move(bus_address)](std::wstring_view unit) {
    const systools::service_source source{{bus_address}};
    try {
      // A true answer from the service manager is taken as active and false as inactive.
      return systools::ServiceManager::StartService(std::wstring(unit), source)
                 ? unit_state::active
                 : unit_state::inactive;
    } catch (const exceptions::error&) {
      // No such unit (1060), or no manager to ask.
      return unit_state::absent;
    }
  };
}

linux_security_center::linux_security_center(unit_state_query units,
                                             std::function<std::time_t()> now)
    : units_(std::move(units)), now_(std::move(now)) {}

// Antispyware, and any other provider, finds nothing and gives an empty list.
std::vector<wsc_product> linux_security_center::products(wsc_provider provider) const {
  std::vector<found_product> found;
  if (provider == wsc_provider::firewall)
    found = find_firewalls(units_);
  else if (provider == wsc_provider::antivirus)
    found = find_antivirus(units_, now_);
  std::vector<wsc_product> list;
  for (found_product& f : found) list.push_back(std::move(f.product));
  return list;
}

std::vector<wmi_object> linux_security_center::instances(std::wstring_view name_space,
                                                         std::wstring_view class_name) const {
  // "\\.\root\securitycenter2" and "ROOT\SecurityCenter2" both pass; "root\SecurityCenter" fails.
  if (name_space.substr(0, 4) == kLocalPrefix) name_space.remove_prefix(4);
  if (!ascii_iequals(name_space, kSecurityCenter2))
    throw exceptions::error(WBEM_E_INVALID_NAMESPACE, "wbem_locator->ConnectServer");
  wsc_provider provider;
  if (ascii_iequals(class_name, L"FirewallProduct"))
    provider = wsc_provider::firewall;
  else if (ascii_iequals(class_name, L"AntiVirusProduct"))
    provider = wsc_provider::antivirus;
  else if (ascii_iequals(class_name, L"AntiSpywareProduct"))
    return {};
  else
    throw exceptions::error(WBEM_E_INVALID_CLASS, "wbem_service->CreateInstanceEnum");
  const std::vector<found_product> found =
      provider == wsc_provider::firewall ? find_firewalls(units_) : find_antivirus(units_, now_);
  std::vector<wmi_object> objects;
  for (const found_product& f : found) {
    wmi_object& object = objects.emplace_back();
    // versionNumber is empty when dpkg records no installed version of the package.
    object.set(L"displayName", wmi_value::of(f.product.name))
        .set(L"productState", wmi_value::of(product_state(provider, f.product)))
        .set(L"pathToSignedProductExe", wmi_value::of(f.program))
        .set(L"versionNumber", wmi_value::of(dpkg_version(f.package)))
        .set(L"companyName", wmi_value::of(std::wstring()));
  }
  return objects;
}

// Linux has no network profiles: one current profile (private), enabled
// while any firewall is on.
std::uint32_t linux_security_center::firewall_profile_types() const { return 2; }

bool linux_security_center::firewall_enabled(std::uint32_t profile) const {
  // Profile 1 (domain) alone gives false at once; 2 or 6 go on to check whether any firewall is
  // on.
  if ((profile & firewall_profile_types()) == 0) return false;
  const std::vector<found_product> found = find_firewalls(units_);
  return std::any_of(found.begin(), found.end(),
                     [](const found_product& f) { return f.product.state == wsc_state_on; });
}

security_center& get_security_center() {
  if (security_center* replacement = g_replacement.load()) return *replacement;
  // Built on the first call made without a replacement, under the language's thread-safe static
  // initialisation, and never deleted.
  static linux_security_center* const instance =
      new linux_security_center(systemd_unit_states(), [] { return std::time(nullptr); });
  return *instance;
}

void set_security_center_ForTesting(security_center* source) { g_replacement.store(source); }

}  // namespace vrl::platform
