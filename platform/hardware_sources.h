// The Linux sources of the machine's hardware identifiers: the disk that holds
// "/", its serial number as sysfs, udev and the disk itself report it, and
// the firmware's SMBIOS table.
//
// Every path is read from the host's /proc, /sys and /run/udev (host_paths.h)
// and its /dev, or below the root folder of a whole fake machine that tests
// pass (holding proc/self/mountinfo, sys/, run/udev/data/ and dev/), and
// every ioctl goes through a device_ioctls object (tests pass a fake). Devices
// are opened read-only and only queried, never written.
//
// Nothing here throws for missing or unreadable data: each query returns 0 or
// the Win32 code of its failure. Without root the device nodes and the SMBIOS
// table answer ERROR_ACCESS_DENIED ("not available"); the sysfs and udev
// files are world-readable on most systems. A hardware_sources object holds no
// mutable state and may be used from several threads at once.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vrl::platform {

// The ioctls the hardware queries need. The Linux implementation calls the
// kernel; tests answer with canned blocks. Thread-safe.
class device_ioctls {
 public:
  virtual ~device_ioctls() = default;
  // Opens a block device O_RDONLY|O_NONBLOCK|O_CLOEXEC; anything but a block
  // device is refused (ENODEV). Returns a descriptor, or -errno.
  virtual int open_read_only(const std::string& path) noexcept = 0;
  virtual void close(int fd) noexcept = 0;
  // HDIO_GET_IDENTITY into 512 bytes. Returns 0 or errno.
  virtual int hdio_get_identity(int fd, std::uint8_t* block) noexcept = 0;
  // SG_IO with the header as filled in by the caller. Returns 0 or errno;
  // the SCSI outcome is in the header.
  virtual int sg_io(int fd, sg_io_hdr_t& header) noexcept = 0;
  // Reads `size` bytes at byte `offset` of the device (the partition
  // table's sectors). Returns 0 or errno; EIO when the device ends first.
  virtual int read_at(int fd, std::uint64_t offset, std::uint8_t* buffer,
                      std::size_t size) noexcept = 0;
};

// The kernel's ioctls; one stateless object for the process.
device_ioctls& linux_device_ioctls() noexcept;

// The whole disk under a block device, found through sysfs.
struct block_disk {
  std::string name;         // kernel name, such as "sda" or "nvme0n1"
  std::string sysfs_dir;    // the disk's sysfs folder, below the root
  std::string device_node;  // its node below the root, such as "<root>/dev/sda"
  unsigned major = 0;
  unsigned minor = 0;
  bool nvme = false;  // an NVMe namespace: it has no ATA identify
};

// One ATA IDENTIFY DEVICE block, in the byte order the device sends it.
using ata_identify_block = std::array<std::uint8_t, 512>;

// The SMBIOS table as the firmware's entry point describes it.
struct smbios_raw {
  std::uint8_t major_version = 0;
  std::uint8_t minor_version = 0;
  std::vector<std::uint8_t> table;  // the structure table, without the entry point
};

class hardware_sources {
 public:
  // root: a fake machine's folder ("" for this machine, as host_paths.h
  // gives it). ioctls must outlive this object.
  explicit hardware_sources(std::string root = {}, device_ioctls& ioctls = linux_device_ioctls());

  // The disk that holds the file system mounted on "/": its device number
  // from /proc/self/mountinfo (through the mount source for file systems
  // with an anonymous device, such as btrfs), then /sys/dev/block up to the
  // whole disk, through the first slave of a device-mapper or md device.
  // ERROR_NOT_FOUND when "/" is not on a block device (a container's
  // overlay, a network file system).
  win::DWORD find_system_disk(block_disk& disk) const;

  // A small attribute file of the disk's sysfs folder ("serial",
  // "device/serial", "device/vpd_pg80"), as raw bytes, at most 4096 of them.
  win::DWORD read_disk_attribute(const block_disk& disk, const std::string& relative_path,
                                 std::string& bytes) const;

  // A property ("E:NAME=value" line) of udev's record of the disk under
  // /run/udev/data. ERROR_NOT_FOUND when the record or the line is missing.
  win::DWORD read_udev_property(const block_disk& disk, const std::string& name,
                                std::string& value) const;

  // IDENTIFY DEVICE through HDIO_GET_IDENTITY. The kernel hands the text
  // fields (serial, firmware, model) back in reading order; they are put back
  // in the device's order here, so this block equals the pass-through one.
  // ERROR_NOT_SUPPORTED for NVMe disks and disks without an ATA identify.
  win::DWORD ata_identify_hdio(const block_disk& disk, ata_identify_block& block) const;

  // IDENTIFY DEVICE (0xEC) through SG_IO and ATA PASS-THROUGH (16), PIO in.
  win::DWORD ata_identify_pass_through(const block_disk& disk, ata_identify_block& block) const;

  // INQUIRY of the vital product data page 0x80 (unit serial number) through
  // SG_IO: the page as returned, header included.
  win::DWORD scsi_inquiry_serial_page(const block_disk& disk,
                                      std::vector<std::uint8_t>& page) const;

  // The table under /sys/firmware/dmi/tables: the entry point
  // "smbios_entry_point" ("_SM_" or "_SM3_") gives the version and the table
  // length, "DMI" the structures (cut to that length). ERROR_NOT_FOUND when
  // there is no table or the entry point is unknown or short,
  // ERROR_ACCESS_DENIED without root, ERROR_NOT_ENOUGH_MEMORY.
  win::DWORD read_smbios_table(smbios_raw& raw) const;

  const std::string& root() const noexcept { return root_; }

 private:
  win::DWORD open_disk(const block_disk& disk, int& fd) const;
  // One SG_IO command with a data-in transfer of up to data.size() bytes;
  // received is the count the device sent.
  win::DWORD sg_read(int fd, const std::uint8_t* cdb, std::size_t cdb_length, std::uint8_t* data,
                     std::size_t length, std::size_t& received) const;

  std::string root_;
  device_ioctls& ioctls_;
};

}  // namespace vrl::platform
