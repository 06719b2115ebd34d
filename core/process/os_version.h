// The operating system the program runs on, as one process-wide record.
//
// The record keeps the shape of the Windows version record the program reads
// (OSVERSIONINFOEXW, the native platform, the product type). On Linux its
// numbers describe the newest platform the program knows, Windows 10.0 build
// 19045, workstation, because the Linux stand-ins implement the modern code
// paths; the distribution's name (from /etc/os-release) and the kernel
// release describe the real system for display. The older Windows records
// and their names stay reachable through a record injected in tests.
//
// The record is created by the first caller, never changes, and is shared
// as a pointer to const: any thread may read it. It is a simple singleton:
// after exit_hook() has run, every function here throws
// vrl::exceptions::fatal(0xC0000005, "Singleton already destroyed").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/process/environment.h"

namespace vrl::environment::os_version {

namespace detail {

// The Windows version record (OSVERSIONINFOEXW), field by field.
struct os_version_info {
  std::uint32_t size = 284;
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
  std::uint32_t build_number = 0;
  std::uint32_t platform_id = 0;
  std::wstring csd_version;
  std::uint16_t service_pack_major = 0;
  std::uint16_t service_pack_minor = 0;
  std::uint16_t suite_mask = 0;
  std::uint8_t product_type = 0;  // 1 workstation, 2 domain controller, 3 server
  std::uint8_t reserved = 0;
};

struct os_version_private {
  os_version_info version;
  platform native_platform = platform::none;
  std::uint32_t product_info_type = 0;
  // The Windows Server 2003 R2 system metric.
  bool server_r2 = false;
  // The running Linux system; both empty in a Windows record.
  std::wstring system_name;     // PRETTY_NAME of os-release
  std::wstring kernel_release;  // "6.1.0-18-amd64"
};

// The record of the Linux system below `root` ("/" for the running one):
// `root`/etc/os-release (else `root`/usr/lib/os-release) and
// sys/kernel/osrelease of its /proc (the host's for "/", host_paths.h; else
// uname). Never throws for missing
// files: the name becomes "Linux", the release is left empty.
os_version_private read_linux_record(const std::string& root);

// The display name of a record: for a Linux record "<distribution> (Linux
// <kernel release>) <platform>", for a Windows record the Windows product
// name, its version, service pack and platform ("Windows 7 SP1 x64",
// "Windows 10 (10.0.19045) x64").
std::wstring display_name(const os_version_private& record);

// The predicates on a given record (the facade below asks them of the
// process's record).
bool is_vista(const os_version_private& r) noexcept;
bool is_win7(const os_version_private& r) noexcept;
bool is_win10(const os_version_private& r) noexcept;
bool is_vista_sp_or_later(const os_version_private& r, int n) noexcept;
bool is_win7_or_later(const os_version_private& r) noexcept;
bool is_win8_or_later(const os_version_private& r) noexcept;
bool is_win81_or_later(const os_version_private& r) noexcept;
bool is_win10_build_14393_or_later(const os_version_private& r) noexcept;
bool is_64bit_system(const os_version_private& r) noexcept;

// Replaces the process's record (and its display name) for the rest of the
// test; null restores a freshly read one.
void set_record_ForTesting(std::shared_ptr<const os_version_private> record);

}  // namespace detail

std::shared_ptr<const detail::os_version_private> instance();
// The program's static initialisation registers this with the C runtime.
void exit_hook() noexcept;

std::uint32_t major();
std::uint32_t minor();
std::uint32_t build();
std::uint16_t service_pack_major();
std::uint16_t service_pack_minor();
platform native_platform();
std::uint8_t product_type();
bool is_vista();
bool is_win7();
bool is_win10();
bool is_vista_sp_or_later(int n);
bool is_win7_or_later();
bool is_win8_or_later();
bool is_win81_or_later();
bool is_win10_build_14393_or_later();
// Only an x64 machine; arm64 and ia64 answer false.
bool is_64bit_system();
// Built once with the record.
std::wstring display_name();

}  // namespace vrl::environment::os_version
