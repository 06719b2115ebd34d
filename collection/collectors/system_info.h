// The job "systemInfo": the machine in the item tree, as seven folders of
// the item's folder: "OS information", "Times", "Locales", "Installed
// Keyboards", "Processor info", "Memory status" and "Disk drives".
//
// Linux sources: the OS-version record (core/process/os_version.h), the birth time
// of "/" as the install date, the last package dpkg installed as the last
// update, /proc/uptime, the user's locale (LC_ADDRESS, LC_IDENTIFICATION)
// read through newlocale and never set, the layouts of
// /etc/default/keyboard named by xkb's rules list, uname, sysconf, CPUID,
// /proc/meminfo and the volumes (collection/collectors/volumes.h).
//
// Runs on the plan interpreter's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collection/collectors/volumes.h"
#include "collection/engine/item_tree.h"
#include "core/process/cpu_info.h"

namespace vrl::support_fwk {

class DispatchTables;

// Where the job reads the machine; each default reads the real one.
struct SystemInfoSource {
  // A fake machine's folder, prefix of proc/, etc/default/keyboard,
  // usr/share/X11/xkb/rules/, var/log/dpkg.log, the "/" whose birth time is
  // the install date, and the volumes' sys/, run/udev/ and dev/; empty: this
  // machine, its /proc, /sys and /run/udev as platform/host_paths.h gives
  // them.
  std::string root;
  // Seconds since 1970 UTC; null: the system clock.
  std::function<std::int64_t()> now;
  // The UTC offset of local time at a given time in seconds; null: the
  // time zone's.
  std::function<std::int64_t(std::int64_t)> utc_offset;
  // uname's machine ("x86_64", "aarch64"); empty: uname().
  std::string machine;
  // CPUID; null: the processor's.
  environment::cpuid_function cpuid;
  // The locale whose country and language are shown; empty: the user's, as
  // the environment names it.
  std::string locale;
  // The volumes' device queries.
  platform::device_ioctls* ioctls = nullptr;
};

struct OsEnvironmentInfo {
  std::wstring windows_folder;
  std::wstring country_name;
  std::wstring language_name;
  std::vector<std::wstring> keyboard_layouts;
  std::int64_t install_date = 0;  // seconds since 1970
  std::int64_t system_time = 0;
  std::int64_t local_time = 0;  // local wall time counted as if it were UTC
  std::uint64_t up_time = 0;    // seconds
  std::int64_t last_update = 0;
};

// Fills the record; what cannot be read stays 0 or empty.
void CollectLocaleInfo(OsEnvironmentInfo& info, const SystemInfoSource& source = {});

// 0 (the job ends with 8 only where a folder cannot be made, which here
// never happens); 0 for no folder.
int CollectSystemInfo(cNode* folder, const SystemInfoSource& source = {});

// The CPUID leaves of "Processor info".
void CollectCpuInfo(cNode& folder, const environment::cpu_info& cpu);

// Seconds since 1970 as "YYYY-MM-DD hh:mm:ss" and as
// "MM/DD/YYYY  hh:mm:ss:00"; an up time as "Dd:HHh:MMm:SSs".
std::wstring LongTimeText(std::int64_t seconds);
std::wstring ShortTimeText(std::int64_t seconds);
std::wstring UpTimeText(std::uint64_t seconds);

// The layouts of an /etc/default/keyboard text (XKBLAYOUT and XKBVARIANT,
// comma-separated lists) named by an xkb rules list (base.lst): a variant's
// description, else the layout's, else the code itself ("de(neo)"), in
// the file's order.
std::vector<std::wstring> KeyboardLayoutNames(const std::string& keyboard,
                                              const std::string& rules_list);

// Registers the job "systemInfo" (the item's folder).
void RegisterSystemInfoJob(DispatchTables& tables);

}  // namespace vrl::support_fwk
