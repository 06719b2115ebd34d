// The machine's hardware identifiers: a 16-byte machine digest, and 32 bytes
// made of a disk digest and a hardware digest, all MD5. The disk digest names
// the system disk by its majority serial; the hardware digest covers the
// serial numbers, asset tags and ids of the SMBIOS table; the machine digest
// covers both.
//
// collect_hardware_ids computes them for the process at most until one call
// found data, under a lock, and hands out copies. Reading needs root for the
// disk queries and the SMBIOS table; without it they are "not available" and
// the digests come from what could be read (zero bytes when nothing could).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/hardware_sources.h"
#include "platform/win32.h"
#include "product/disk_serials.h"
#include "product/smbios.h"

namespace vrl {

using machine_digest_bytes = std::array<std::uint8_t, 16>;
using hardware_digest_bytes = std::array<std::uint8_t, 32>;  // disk digest, then hardware digest

// The texts of the hardware digest in the order they are fed, with the names
// they enter it under (spelled as the identifiers have always been named).
struct hardware_text_field {
  std::string_view name;
  std::string HardwareIdentifiers::*text;
};
extern const std::array<hardware_text_field, 14> kHardwareDigestTexts;

struct hardware_digests {
  std::array<std::uint8_t, 16> disk{};      // MD5 of "DiskMajoritySN", or zeros
  std::array<std::uint8_t, 16> hardware{};  // MD5 of the SMBIOS feed, or zeros
  std::array<std::uint8_t, 16> machine{};   // MD5 of disk followed by hardware
  bool from_data = false;                   // disk or hardware came from data
};

// The three digests of a majority serial and an SMBIOS reading. The hardware
// digest is fed, in order, each non-empty text of kHardwareDigestTexts and,
// only when the SMBIOS status is 0, the 16 UUID bytes and the 8 processor id
// bytes whatever they hold.
hardware_digests compute_hardware_digests(const std::string& majority_serial,
                                          const HardwareIdentifiers& smbios);

// The once-per-process computation over a set of sources. collect() may be
// called from any thread: the first caller reads the sources under the lock
// while the others wait, and every caller gets copies of the cached digests.
// Until a computation finds data, every call reads the sources again.
class hardware_id_cache {
 public:
  // sources must outlive the cache.
  explicit hardware_id_cache(const platform::hardware_sources& sources,
                             disk_serial_options options = {}) noexcept;
  hardware_id_cache(const hardware_id_cache&) = delete;
  hardware_id_cache& operator=(const hardware_id_cache&) = delete;

  // Either output may be null. Always returns 0; never throws.
  win::DWORD collect(machine_digest_bytes* machine, hardware_digest_bytes* disk_and_hardware);

 private:
  const platform::hardware_sources& sources_;
  const disk_serial_options options_;
  std::mutex mutex_;
  bool computed_ = false;  // guarded by mutex_, as are the digests
  hardware_digests digests_;
};

// The process's identifiers from the real machine (see hardware_id_cache).
// Either output may be null. Returns 0, or 8 with the outputs untouched
// where memory for the cache could not be had; never throws.
win::DWORD collect_hardware_ids(machine_digest_bytes* machine,
                                hardware_digest_bytes* disk_and_hardware) noexcept;

}  // namespace vrl
