// The volumes of the machine as Linux has them: every block device of
// sys/class/block that carries a file system (udev's ID_FS_USAGE
// "filesystem") or is mounted, with its mounts from /proc/self/mountinfo,
// and whether the partition table of its disk marks it bootable.
//
// Read from the host's /proc, /sys and /run/udev (host_paths.h) and its
// /dev, or below the root folder of a whole fake machine that tests pass
// (holding proc/self/mountinfo, sys/, run/udev/data/ and dev/), with the
// device reads through device_ioctls (tests pass canned sectors). The
// partition table is read only, and needs root on most systems. Nothing
// here throws; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware_sources.h"
#include "platform/win32.h"

namespace vrl::platform {

struct mount_entry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;  // unescaped
  std::string type;
  std::string source;  // unescaped
};

// "major:minor" (a trailing line end or blank allowed), as sysfs "dev"
// files and mountinfo write it.
bool parse_device_number(std::string_view text, unsigned& major, unsigned& minor);

// The lines of a mountinfo text in order; malformed lines are skipped.
std::vector<mount_entry> parse_mountinfo(std::string_view text);

// Reads `size` bytes at byte `offset` of a disk; false when it cannot.
using disk_reader =
    std::function<bool(std::uint64_t offset, std::size_t size, std::uint8_t* buffer)>;

// Whether partition `number` (1-based) of a disk is bootable by its
// partition table: on an MBR disk the primary entry's boot flag (0x80) with
// a non-zero type; on a GPT disk (a protective MBR and an "EFI PART"
// header) an EFI system partition or the legacy-BIOS-bootable attribute.
// 0 with the answer; ERROR_READ_FAULT when the disk cannot be read,
// ERROR_NOT_FOUND when it has no table this knows.
win::DWORD partition_bootable(const disk_reader& read, std::uint32_t sector_size, unsigned number,
                              bool& bootable);

struct block_volume {
  std::string name;                       // kernel name, "sda2"
  std::string device_node;                // "/dev/sda2"
  std::string fs_type;                    // udev's ID_FS_TYPE, else the mount's type
  std::string uuid;                       // udev's ID_FS_UUID; empty when unknown
  std::vector<std::string> mount_points;  // in mountinfo order
  bool removable = false;                 // the disk's "removable" attribute
  bool cdrom = false;                     // sr*
  bool ramdisk = false;                   // ram*, zram*
  // Bootable by its disk's partition table; boot_status is 0, or the Win32
  // code of why the table could not be read (5 without root). A device
  // that is no partition is not bootable.
  bool bootable = false;
  win::DWORD boot_status = 0;
};

// Sorted by kernel name.
std::vector<block_volume> list_block_volumes(const std::string& root = {},
                                             device_ioctls& ioctls = linux_device_ioctls());

}  // namespace vrl::platform
