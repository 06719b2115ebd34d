// The folder "Disk drives" of the system-information job: one folder per
// volume with its file system, boot flag, name, sizes, mount paths and drive
// type. A volume is a block device that carries a file system or is
// mounted (platform/block_volumes.h).
//
// Whether a volume is bootable comes from its disk's partition table, which
// only root can read: without it "Bootable" reads "NO" and carries the
// refusal (5) as its status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/engine/item_tree.h"
#include "platform/hardware_sources.h"

namespace vrl::support_fwk {

struct VolumeInfo {
  std::wstring paths;        // the first mount point; empty when not mounted
  std::wstring device_name;  // "/dev/sda2"
  // "/dev/disk/by-uuid/<UUID>", else the device name.
  std::wstring volume_name;
  std::wstring file_system_name;
  std::uint32_t drive_type = 0;  // 2 removable, 3 fixed, 5 CD-ROM, 6 RAM disk
  bool bootable = false;
  std::uint32_t bootable_status = 0;  // Win32 code when the table was not read
  std::uint64_t free_bytes = 0;       // statvfs of the mount: f_bfree
  std::uint64_t total_bytes = 0;      // 0 when not read (removable, unmounted)
};

// `root` moves /proc, /sys, /run/udev and /dev for tests; the mounts are
// measured below it as well.
std::vector<VolumeInfo> ListVolumes(
    const std::string& root = {},
    platform::device_ioctls& ioctls = platform::linux_device_ioctls());

// Appends one folder per volume to `folder`. Never throws.
void CollectDisks(cNode& folder, const std::string& root = {},
                  platform::device_ioctls& ioctls = platform::linux_device_ioctls());

}  // namespace vrl::support_fwk
