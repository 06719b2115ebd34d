/*
 * Builds one process-wide version record shaped like the Windows version structure. On Linux the
 * record is filled from os-release files, the kernel release and uname. A lazily created holder
 * reads the record of "/" once, pairs it with its display name in a snapshot, and hands out shared
 * pointers to that snapshot under a mutex. Each facade function at the end fetches the current
 * snapshot and applies a detail predicate to its record, so a record set by set_record_ForTesting
 * is what every later call sees.
 */
#include "core/process/os_version.h"

#include <sys/utsname.h>

#include <fstream>
#include <mutex>
#include <string_view>

#include "core/process/simple_singleton.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/host_paths.h"

namespace vrl::environment::os_version {

namespace detail {

namespace {

// The newest Windows the program knows: 10.0, a build past 14393 (the last
// Windows 10 build), a workstation.
constexpr std::uint32_t linux_major = 10;
constexpr std::uint32_t linux_build = 19045;
// Written into every Linux record's platform_id; nothing in this file reads it back.
constexpr std::uint32_t platform_win32_nt = 2;
constexpr std::uint8_t workstation = 1;
// Tested in suite_mask only for a non-workstation 5.2 record, where it selects the Home Server
// name ahead of the R2 check.
constexpr std::uint16_t suite_home_server = 0x8000;

// One value of an os-release line: quotes removed, backslash escapes of a
// double-quoted value undone.
std::string unquote(std::string_view value) {
  // Single quotes are stripped with no escape handling, so a backslash inside stays. A
  // one-character value fails both size checks and is returned unchanged.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the next character is kept as written, so \"19\" becomes "19". A
    // trailing backslash has nothing after it and is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// The distribution's name from an os-release file; empty when unreadable.
std::string os_release_name(const std::string& path) {
  // An unopenable file leaves the stream failed, so the loop runs zero times, all fields stay
  // empty and the result is empty.
  std::ifstream in(path);
  std::string line;
  std::string pretty;
  std::string name;
  std::string version;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    // Blank lines, comments and lines without '=' are skipped. The key is compared verbatim, so
    // spaces around it prevent a match, and a repeated key keeps its last value.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    std::string value = unquote(std::string_view(line).substr(eq + 1));
    if (key == "PRETTY_NAME")
      pretty = std::move(value);
    else if (key == "NAME")
      name = std::move(value);
    else if (key == "VERSION")
      version = std::move(value);
  }
  // Preference order is PRETTY_NAME, then NAME and VERSION joined by a space, then NAME alone,
  // which may be empty. NAME='Alpine Linux' with VERSION="3.\"19\"" gives Alpine Linux 3."19".
  if (!pretty.empty()) return pretty;
  if (!name.empty() && !version.empty()) return name + " " + version;
  return name;
}

// Unrecognised machine strings fall back to the architecture this file was compiled for. This
// includes the empty string passed when uname fails.
platform platform_of_machine(std::string_view machine) {
  if (machine == "x86_64") return platform::x64;
  if (machine == "aarch64" || machine == "arm64") return platform::arm64;
  if (machine == "ia64") return platform::ia64;
  // Comes after the aarch64/arm64 test, so "arm64" never reaches it; only other arm-prefixed names
  // such as armv7l do.
  if (machine.starts_with("arm")) return platform::arm;
  // Matches any four-character i?86, such as i386 or i686.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return platform::x86;
#if defined(__x86_64__)
  return platform::x64;
#elif defined(__aarch64__)
  return platform::arm64;
#elif defined(__i386__)
  return platform::x86;
#else
  return platform::none;
#endif
}

// The cached record and its display name.
struct snapshot {
  os_version_private record;
  std::wstring display;
};

// The display name is computed from the record before the record is moved in. Readers then share
// this single immutable object.
std::shared_ptr<const snapshot> make_snapshot(os_version_private record) {
  auto s = std::make_shared<snapshot>();
  s->display = display_name(record);
  s->record = std::move(record);
  return s;
}

// The simple singleton's object: the process's record. Replaced only by
// tests; readers take a shared copy under the lock.
class holder {
 public:
  // The first instance() call reads the running system's record. Missing files do not throw; they
  // only give the fallback name and an empty release.
  holder() : current_(make_snapshot(read_linux_record("/"))) {}

  // Returns a copy of the pointer, so a reader's snapshot stays alive even if set() replaces it
  // meanwhile.
  std::shared_ptr<const snapshot> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  void set(std::shared_ptr<const snapshot> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(s);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const snapshot> current_;  // guarded by mutex_
};

using singleton = lifetime::simple_singleton<holder>;

std::shared_ptr<const snapshot> current() { return singleton::instance()->get(); }

// Unknown combinations of major, minor and product type fall through to the numeric form. For
// example, 6.4.9841 gives Windows 6.4.9841.
std::wstring windows_product_name(const os_version_private& r) {
  const os_version_info& v = r.version;
  const bool ws = v.product_type == workstation;
  switch (v.major_version) {
    case 5:
      if (v.minor_version == 0) return L"Windows 2000";
      if (v.minor_version == 1) return L"Windows XP";
      if (v.minor_version == 2) {
        if (ws) return L"Windows XP";
        // Reached only for a non-workstation 5.2, and the suite bit wins over server_r2.
        if (v.suite_mask & suite_home_server) return L"Windows Home Server";
        return r.server_r2 ? L"Windows Server 2003 R2" : L"Windows Server 2003";
      }
      break;
    case 6:
      switch (v.minor_version) {
        case 0:
          return ws ? L"Windows Vista" : L"Windows Server 2008";
        case 1:
          return ws ? L"Windows 7" : L"Windows Server 2008 R2";
        case 2:
          return ws ? L"Windows 8" : L"Windows Server 2012";
        case 3:
          return ws ? L"Windows 8.1" : L"Windows Server 2012 R2";
        default:
          break;
      }
      break;
    case 10: {
      // Minor is not checked for major 10. Servers split at build 17763, so 14393 names Server
      // 2016 and 20348 names Server 2019; the build always follows in parentheses.
      const wchar_t* name = ws                       ? L"Windows 10"
                            : v.build_number < 17763 ? L"Windows Server 2016"
                                                     : L"Windows Server 2019";
      return vrl::wformat(L"{} (10.0.{})", name, v.build_number);
    }
    default:
      break;
  }
  return vrl::wformat(L"Windows {}.{}.{}", v.major_version, v.minor_version, v.build_number);
}

}  // namespace

os_version_private read_linux_record(const std::string& root) {
  // For the running system the prefix is empty, so the paths stay absolute. Any other root, such
  // as a test folder, is prepended to both os-release paths.
  const std::string base = root == "/" ? std::string() : root;
  os_version_private r;
  // These numbers are fixed constants, not read from the system, so every Linux record passes
  // is_win10 and the build-14393 check.
  r.version.major_version = linux_major;
  r.version.minor_version = 0;
  r.version.build_number = linux_build;
  r.version.platform_id = platform_win32_nt;
  r.version.product_type = workstation;

  std::string name = os_release_name(base + "/etc/os-release");
  if (name.empty()) name = os_release_name(base + "/usr/lib/os-release");
  r.system_name = to_wide_utf8(name.empty() ? std::string("Linux") : name);

  std::string release;
  std::ifstream kernel(vrl::platform::host_paths_of_machine(base)->proc + "/sys/kernel/osrelease");
  // A missing osrelease file leaves release empty.
  std::getline(kernel, release);
  utsname uts{};
  const bool have_uts = ::uname(&uts) == 0;
  // uname describes the running kernel whatever root was given, so a root without the proc file
  // gets the host's release. The machine field always comes from uname.
  if (release.empty() && have_uts) release = uts.release;
  r.kernel_release = to_wide_utf8(release);
  r.native_platform = platform_of_machine(have_uts ? uts.machine : "");
  return r;
}

std::wstring display_name(const os_version_private& r) {
  std::wstring name;
  // A nonempty system_name marks a Linux record, and the Windows product name and service pack are
  // then ignored.
  if (!r.system_name.empty()) {
    name = r.system_name;
    if (!r.kernel_release.empty()) name += L" (Linux " + r.kernel_release + L")";
  } else {
    name = windows_product_name(r);
    // Only the major service pack number is shown: 6.1 with service pack 1 gives Windows 7 SP1.
    if (r.version.service_pack_major != 0)
      name += vrl::wformat(L" SP{}", r.version.service_pack_major);
  }
  return name + L" " + platform_name(r.native_platform);
}

bool is_vista(const os_version_private& r) noexcept {
  return r.version.major_version == 6 && r.version.minor_version == 0;
}
bool is_win7(const os_version_private& r) noexcept {
  return r.version.major_version == 6 && r.version.minor_version == 1;
}
bool is_win10(const os_version_private& r) noexcept {
  return r.version.major_version == 10 && r.version.minor_version == 0;
}
// Any 6.1 or newer passes whatever n is. For 6.0 both sides are compared unsigned, so a negative n
// becomes a huge value and fails.
bool is_vista_sp_or_later(const os_version_private& r, int n) noexcept {
  const os_version_info& v = r.version;
  return v.major_version > 6 || (v.major_version == 6 && v.minor_version >= 1) ||
         (v.major_version == 6 && v.minor_version == 0 &&
          static_cast<std::uint32_t>(v.service_pack_major) >= static_cast<std::uint32_t>(n));
}
namespace {
// Any major above 6 passes whatever the minor is, so 10.0 counts as 8.1 or later.
bool at_least_6(const os_version_private& r, std::uint32_t minor) noexcept {
  return r.version.major_version > 6 ||
         (r.version.major_version == 6 && r.version.minor_version >= minor);
}
}  // namespace
bool is_win7_or_later(const os_version_private& r) noexcept { return at_least_6(r, 1); }
bool is_win8_or_later(const os_version_private& r) noexcept { return at_least_6(r, 2); }
bool is_win81_or_later(const os_version_private& r) noexcept { return at_least_6(r, 3); }
// The build matters only within 10.0; 10.1 with build 0 passes, and so does any major above 10.
bool is_win10_build_14393_or_later(const os_version_private& r) noexcept {
  const os_version_info& v = r.version;
  return v.major_version > 10 || (v.major_version == 10 && v.minor_version >= 1) ||
         (v.major_version == 10 && v.minor_version == 0 && v.build_number >= 14393);
}
bool is_64bit_system(const os_version_private& r) noexcept {
  return r.native_platform == platform::x64;
}

void set_record_ForTesting(std::shared_ptr<const os_version_private> record) {
  // Null rereads the running system's record from "/". A given record is copied into a new
  // snapshot with a freshly computed display name.
  singleton::instance()->set(make_snapshot(record ? *record : read_linux_record("/")));
}

}  // namespace detail

std::shared_ptr<const detail::os_version_private> instance() {
  std::shared_ptr<const detail::snapshot> s = detail::current();
  // Aliasing constructor: the pointer addresses the record but shares ownership of the whole
  // snapshot. The snapshot therefore outlives a later replacement while the caller holds it.
  return std::shared_ptr<const detail::os_version_private>(s, &s->record);
}

void exit_hook() noexcept { detail::singleton::exit_hook(); }

std::uint32_t major() { return instance()->version.major_version; }
std::uint32_t minor() { return instance()->version.minor_version; }
std::uint32_t build() { return instance()->version.build_number; }
std::uint16_t service_pack_major() { return instance()->version.service_pack_major; }
std::uint16_t service_pack_minor() { return instance()->version.service_pack_minor; }
platform native_platform() { return instance()->native_platform; }
std::uint8_t product_type() { return instance()->version.product_type; }
bool is_vista() { return detail::is_vista(*instance()); }
bool is_win7() { return detail::is_win7(*instance()); }
bool is_win10() { return detail::is_win10(*instance()); }
bool is_vista_sp_or_later(int n) { return detail::is_vista_sp_or_later(*instance(), n); }
bool is_win7_or_later() { return detail::is_win7_or_later(*instance()); }
bool is_win8_or_later() { return detail::is_win8_or_later(*instance()); }
bool is_win81_or_later() { return detail::is_win81_or_later(*instance()); }
bool is_win10_build_14393_or_later() { return detail::is_win10_build_14393_or_later(*instance()); }
bool is_64bit_system() { return detail::is_64bit_system(*instance()); }
// Returns the string cached in the snapshot instead of calling detail::display_name again.
std::wstring display_name() { return detail::current()->display; }

}  // namespace vrl::environment::os_version
