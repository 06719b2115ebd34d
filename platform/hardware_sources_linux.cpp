/*
 * Finds the whole disk that holds the root file system and reads identity data from it and from
 * the firmware, with every path taken under root_. find_system_disk starts from the root mount's
 * device number and walks sysfs up from partitions and down through slave devices to a whole disk.
 * The block_disk it fills is what the other methods take. Device queries go through the
 * device_ioctls held in ioctls_, and linux_device_ioctls supplies the kernel one, while the tests
 * supply a fake. Both ATA IDENTIFY through pass-through and SCSI INQUIRY are built on sg_read. The
 * SMBIOS table is read from the firmware's DMI files and sized by its entry point.
 */
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <utility>

#include "platform/block_volumes.h"
#include "platform/folder_names.h"
#include "platform/hardware_sources.h"
#include "platform/host_paths.h"
#include "platform/last_error.h"
#include "platform/posix_io.h"
#include "platform/small_file.h"

namespace vrl::platform {
namespace {

namespace fs = std::filesystem;
using win::DWORD;

// Real tables are a few KiB; this only bounds what a broken firmware or a
// fixture can make us allocate.
constexpr std::size_t kMaxSmbiosTable = std::size_t{16} << 20;
// Upper bound for one sysfs attribute read through read_disk_attribute.
constexpr std::size_t kMaxAttribute = 4096;
// Also bounds the udev record read in read_udev_property.
constexpr std::size_t kMaxMountinfo = std::size_t{4} << 20;
// Device-mapper over md over partitions: a few levels at most.
constexpr int kMaxStackDepth = 16;
// SG_IO takes its timeout in milliseconds, so commands get five seconds.
constexpr unsigned kScsiTimeoutMs = 5000;

// Kernel-backed device_ioctls. open_read_only reports failure as a negative errno, while the other
// calls return 0 or a positive errno.
class kernel_ioctls final : public device_ioctls {
 public:
  // A node that opens but is not a block device, such as a regular file placed under /dev, is
  // closed again and reported as -ENODEV.
  int open_read_only(const std::string& path) noexcept override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
      ::close(fd);
      return -ENODEV;
    }
    return fd;
  }
  void close(int fd) noexcept override { ::close(fd); }
  int hdio_get_identity(int fd, std::uint8_t* block) noexcept override {
    return ::ioctl(fd, HDIO_GET_IDENTITY, block) == 0 ? 0 : errno;
  }
  int sg_io(int fd, sg_io_hdr_t& header) noexcept override {
    return ::ioctl(fd, SG_IO, &header) == 0 ? 0 : errno;
  }
  // A read that returns fewer bytes than asked counts as EIO, so success always means the whole
  // buffer was filled.
  int read_at(int fd, std::uint64_t offset, std::uint8_t* buffer,
              std::size_t size) noexcept override {
    const std::ptrdiff_t n = platform::read_at(fd, offset, buffer, size);
    if (n < 0) return errno;
    return static_cast<std::size_t>(n) == size ? 0 : EIO;
  }
};

// An ioctl the device or its driver does not know is "not supported", not a
// general failure.
DWORD ioctl_error(int err) noexcept {
  // For example, SG_IO on a driver that lacks it fails with ENOTTY and yields ERROR_NOT_SUPPORTED,
  // while EACCES goes through error_from_errno.
  switch (err) {
    case ENOTTY:
    case EINVAL:
    case ENOMSG:
    case EOPNOTSUPP:
    case ENOSYS:
      return win::ERROR_NOT_SUPPORTED;
    default:
      return win::error_from_errno(err);
  }
}

// The last mount on "/" wins: a later mount hides the earlier ones.
bool find_root_mount(std::string_view mountinfo, mount_entry& mount) {
  // Scans every entry without stopping at the first match. With "254:0 / /" followed by "8:2 / /",
  // the 8:2 entry is the one returned.
  bool found = false;
  for (mount_entry& entry : parse_mountinfo(mountinfo)) {
    if (entry.mount_point != "/") continue;
    mount = std::move(entry);
    found = true;
  }
  return found;
}

// Parses the "major:minor" text of a sysfs dev file; a missing file or unparseable text gives
// false.
bool read_device_number(const std::string& dev_file, unsigned& major, unsigned& minor) {
  std::string text;
  return read_small_file(dev_file, 64, text) == win::ERROR_SUCCESS &&
         parse_device_number(text, major, minor);
}

// Little-endian readers for the SMBIOS entry point fields.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The text fields of an IDENTIFY block, as ranges of 16-bit words: serial
// (10-19), firmware revision (23-26), model (27-46).
constexpr std::pair<int, int> kIdentifyTextWords[] = {{10, 20}, {23, 27}, {27, 47}};

// Returns -1 when the sense data is too short or in an unknown format. Fixed format (0x70/0x71)
// keeps the key in byte 2 and descriptor format keeps it in byte 1; the mask on byte 0 drops the
// top bit.
int sense_key(const std::uint8_t* sense, std::size_t length) {
  if (length < 2) return -1;
  const int response = sense[0] & 0x7F;
  if (response == 0x72 || response == 0x73) return sense[1] & 0x0F;  // descriptor format
  if ((response == 0x70 || response == 0x71) && length >= 3) return sense[2] & 0x0F;
  return -1;
}

}  // namespace

// A function-local static, so the whole process shares one instance and it is built on first use.
device_ioctls& linux_device_ioctls() noexcept {
  static kernel_ioctls ioctls;
  return ioctls;
}

hardware_sources::hardware_sources(std::string root, device_ioctls& ioctls)
    : root_(std::move(root)), ioctls_(ioctls) {}

// Order matters: root mount, then device number, then the sysfs device directory, then the walk to
// the whole disk, then the node name and the NVMe flag. Any step that cannot resolve answers
// ERROR_NOT_FOUND, and a failed mountinfo read passes its own code through.
DWORD hardware_sources::find_system_disk(block_disk& disk) const {
  // Cleared first, so a caller never sees fields left over from an earlier disk.
  disk = {};
  try {
    std::string mountinfo;
    const auto host = host_paths_of_machine(root_);
    if (const DWORD rc = read_small_file(host->proc + "/self/mountinfo", kMaxMountinfo, mountinfo))
      return rc;
    mount_entry mount;
    if (!find_root_mount(mountinfo, mount)) return win::ERROR_NOT_FOUND;
    unsigned major = mount.major, minor = mount.minor;
    // Major 0 means the kernel gave the file system no block device of its own, so the number is
    // taken from the node named by the mount source.
    if (major == 0) {
      // An anonymous device (btrfs, overlay): the mount source names the node.
      if (!mount.source.starts_with("/dev/")) return win::ERROR_NOT_FOUND;
      std::error_code ec;
      // Resolves links such as /dev/mapper/root inside root_. If that fails, the source is used as
      // written, and only its last component matters: "/dev/sda1" leads to class/block/sda1/dev.
      fs::path node = fs::canonical(root_ + mount.source, ec);
      if (ec) node = mount.source;
      if (!read_device_number(host->sys + "/class/block/" + node.filename().string() + "/dev",
                              major, minor))
        return win::ERROR_NOT_FOUND;
    }
    std::error_code ec;
    // /sys/dev/block/M:m links to the device's sysfs directory; canonical follows that link so
    // parent_path and the slaves lookup work on the real directory.
    fs::path dir = fs::canonical(
        host->sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), ec);
    if (ec) return win::ERROR_NOT_FOUND;
    // Each step either leaves a partition for its parent disk or descends into the first slave by
    // sorted name. For example, dm-0 goes to slaves/sda3, and sda3 has a partition file, so the
    // walk climbs to sda. After kMaxStackDepth steps the current directory is used as it is.
    for (int depth = 0; depth < kMaxStackDepth; ++depth) {
      if (fs::exists(dir / "partition", ec)) {
        dir = dir.parent_path();
        continue;
      }
      const std::vector<std::string> slaves = sorted_folder_names((dir / "slaves").string());
      // No slaves and no partition file means this is the whole disk.
      if (slaves.empty()) break;
      fs::path next = fs::canonical(dir / "slaves" / slaves.front(), ec);
      if (ec) return win::ERROR_NOT_FOUND;
      dir = std::move(next);
    }
    disk.name = dir.filename().string();
    disk.sysfs_dir = dir.string();
    // Reads the whole disk's own number, so a root on 8:3 yields 8:0.
    if (disk.name.empty() || !read_device_number(disk.sysfs_dir + "/dev", disk.major, disk.minor))
      return win::ERROR_NOT_FOUND;
    std::string node_name = disk.name;  // "cciss!c0d0" is /dev/cciss/c0d0
    // sysfs writes '/' in device names as '!'.
    std::replace(node_name.begin(), node_name.end(), '!', '/');
    disk.device_node = root_ + "/dev/" + node_name;
    // The device's subsystem link decides, and the name prefix covers a missing link.
    const fs::path subsystem = fs::read_symlink(dir / "device" / "subsystem", ec);
    disk.nvme = (!ec && subsystem.filename() == "nvme") || disk.name.starts_with("nvme");
    return win::ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return win::ERROR_NOT_ENOUGH_MEMORY;
  } catch (const fs::filesystem_error&) {
    return win::ERROR_NOT_FOUND;
  }
}

DWORD hardware_sources::read_disk_attribute(const block_disk& disk,
                                            const std::string& relative_path,
                                            std::string& bytes) const {
  bytes.clear();
  // A disk that find_system_disk never filled has an empty sysfs_dir, and the call fails without
  // touching the filesystem.
  if (disk.sysfs_dir.empty()) return win::ERROR_NOT_FOUND;
  return read_small_file(disk.sysfs_dir + "/" + relative_path, kMaxAttribute, bytes);
}

DWORD hardware_sources::read_udev_property(const block_disk& disk, const std::string& name,
                                           std::string& value) const {
  // Cleared up front, so a missing property leaves value empty.
  value.clear();
  std::string record;
  // udev keeps block device records as "b<major>:<minor>". The disk's own number is used, so the
  // record for 8:0 is read even when root is on 8:2.
  const std::string path = host_paths_of_machine(root_)->udev + "/data/b" +
                           std::to_string(disk.major) + ":" + std::to_string(disk.minor);
  if (const DWORD rc = read_small_file(path, kMaxMountinfo, record)) return rc;
  if (find_udev_property(record, name, value)) return win::ERROR_SUCCESS;
  return win::ERROR_NOT_FOUND;
}

// On success the caller owns fd and must release it through ioctls_.close; on failure the negative
// errno from open_read_only is mapped.
DWORD hardware_sources::open_disk(const block_disk& disk, int& fd) const {
  if (disk.device_node.empty()) return win::ERROR_NOT_FOUND;
  fd = ioctls_.open_read_only(disk.device_node);
  return fd < 0 ? win::error_from_errno(-fd) : win::ERROR_SUCCESS;
}

DWORD hardware_sources::ata_identify_hdio(const block_disk& disk, ata_identify_block& block) const {
  block.fill(0);
  // Checked before opening, so an NVMe disk is never opened for an ATA command.
  if (disk.nvme) return win::ERROR_NOT_SUPPORTED;
  int fd = -1;
  if (const DWORD rc = open_disk(disk, fd)) return rc;
  const int err = ioctls_.hdio_get_identity(fd, block.data());
  ioctls_.close(fd);
  if (err != 0) {
    // Clears anything the failed ioctl may have written.
    block.fill(0);
    return ioctl_error(err);
  }
  // Swaps the two bytes of every word in the serial, firmware and model ranges; the ranges are
  // half-open. For the serial this swaps bytes 20 and 21, then 22 and 23, up to 38 and 39, so the
  // block matches the one pass-through returns.
  for (const auto& [first, last] : kIdentifyTextWords) {
    for (int word = first; word < last; ++word) std::swap(block[2 * word], block[2 * word + 1]);
  }
  return win::ERROR_SUCCESS;
}

DWORD hardware_sources::ata_identify_pass_through(const block_disk& disk,
                                                  ata_identify_block& block) const {
  block.fill(0);
  if (disk.nvme) return win::ERROR_NOT_SUPPORTED;
  // ATA PASS-THROUGH (16): protocol 4 (PIO data-in); T_DIR from the device,
  // BYT_BLOK, length in the sector count; one sector; IDENTIFY DEVICE.
  const std::uint8_t cdb[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  int fd = -1;
  if (const DWORD rc = open_disk(disk, fd)) return rc;
  std::size_t received = 0;
  // The descriptor is closed before rc is examined, so no error path leaks it.
  DWORD rc = sg_read(fd, cdb, sizeof cdb, block.data(), block.size(), received);
  ioctls_.close(fd);
  // IDENTIFY must fill the whole block; a transfer two bytes short is ERROR_INVALID_DATA, and the
  // block is zeroed.
  if (rc == win::ERROR_SUCCESS && received != block.size()) rc = win::ERROR_INVALID_DATA;
  if (rc != win::ERROR_SUCCESS) block.fill(0);
  return rc;
}

DWORD hardware_sources::scsi_inquiry_serial_page(const block_disk& disk,
                                                 std::vector<std::uint8_t>& page) const {
  page.clear();
  // INQUIRY, EVPD, page 0x80, allocation length 255.
  const std::uint8_t cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00};
  int fd = -1;
  if (const DWORD rc = open_disk(disk, fd)) return rc;
  // The buffer is sized to the allocation length in the CDB.
  page.assign(255, 0);
  std::size_t received = 0;
  DWORD rc = sg_read(fd, cdb, sizeof cdb, page.data(), page.size(), received);
  ioctls_.close(fd);
  // Fewer than 4 bytes cannot hold even the VPD page header.
  if (rc == win::ERROR_SUCCESS && received < 4) rc = win::ERROR_INVALID_DATA;
  // Trimmed to the bytes actually sent on success and emptied on any failure.
  page.resize(rc == win::ERROR_SUCCESS ? received : 0);
  return rc;
}

// Builds an SG_IO request that reads from the device, then turns the three status layers into one
// code: the ioctl's errno, the host and driver bytes, and the SCSI status with its sense key. On
// success, received is the bytes transferred.
DWORD hardware_sources::sg_read(int fd, const std::uint8_t* cdb, std::size_t cdb_length,
                                std::uint8_t* data, std::size_t length,
                                std::size_t& received) const {
  received = 0;
  std::uint8_t command[16] = {};
  // A CDB longer than 16 bytes is cut to 16, and cmd_len below reports the same length.
  std::memcpy(command, cdb, std::min(cdb_length, sizeof command));
  std::uint8_t sense[64] = {};
  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.dxfer_direction = SG_DXFER_FROM_DEV;
  header.cmd_len = static_cast<unsigned char>(std::min(cdb_length, sizeof command));
  header.cmdp = command;
  header.dxferp = data;
  header.dxfer_len = static_cast<unsigned>(length);
  header.sbp = sense;
  header.mx_sb_len = sizeof sense;
  header.timeout = kScsiTimeoutMs;
  if (const int err = ioctls_.sg_io(fd, header)) return ioctl_error(err);
  // Driver byte: 0 or DRIVER_SENSE (8) only; anything else is a transport fault.
  const int driver = header.driver_status & 0x0F;
  if (header.host_status != 0 || (driver != 0 && driver != 8)) return win::ERROR_GEN_FAILURE;
  if (header.status != 0) {
    if (header.status != 0x02) return win::ERROR_GEN_FAILURE;  // not CHECK CONDITION
    // Only the sense bytes the kernel wrote are parsed, capped at the buffer size.
    const int key = sense_key(sense, std::min<std::size_t>(header.sb_len_wr, sizeof sense));
    if (key == 0x05) return win::ERROR_NOT_SUPPORTED;               // ILLEGAL REQUEST
    // NO SENSE and RECOVERED ERROR let the command count as done, and the transfer below is still
    // used.
    if (key != 0x00 && key != 0x01) return win::ERROR_GEN_FAILURE;  // not NO SENSE / RECOVERED
  }
  // A zero or negative resid means nothing was left untransferred, and resid is capped at length
  // so the subtraction cannot wrap. For length 255 and resid 200, received is 55.
  const std::size_t resid =
      header.resid <= 0 ? 0 : std::min(static_cast<std::size_t>(header.resid), length);
  received = length - resid;
  return win::ERROR_SUCCESS;
}

DWORD hardware_sources::read_smbios_table(smbios_raw& raw) const {
  raw = {};
  try {
    const std::string dir = host_paths_of_machine(root_)->sys + "/firmware/dmi/tables/";
    std::string entry;
    // A missing entry-point file means the firmware offers no table, so it is reported as
    // ERROR_NOT_FOUND.
    if (const DWORD rc = read_small_file(dir + "smbios_entry_point", 64, entry))
      return rc == win::ERROR_FILE_NOT_FOUND || rc == win::ERROR_PATH_NOT_FOUND
                 ? win::ERROR_NOT_FOUND
                 : rc;
    const auto* ep = reinterpret_cast<const std::uint8_t*>(entry.data());
    std::size_t length = 0;
    // The 3.x entry point needs 0x18 bytes. Its 32-bit field at offset 12 is the table's maximum
    // size, not its exact length.
    if (entry.size() >= 0x18 && entry.starts_with("_SM3_")) {
      raw.major_version = ep[7];
      raw.minor_version = ep[8];
      length = le32(ep + 12);  // the table's maximum size
    } else if (entry.size() >= 0x1E && entry.starts_with("_SM_")) {
      raw.major_version = ep[6];
      raw.minor_version = ep[7];
      length = le16(ep + 22);
    } else {
      return win::ERROR_NOT_FOUND;
    }
    std::string table;
    // At most that many bytes are read. A 2.x length of 12 keeps only 12 bytes of a longer DMI
    // file, while a 3.x maximum of 0x1000 over a shorter file keeps the whole file.
    if (const DWORD rc = read_small_file(dir + "DMI", std::min(length, kMaxSmbiosTable), table))
      return rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_NOT_FOUND : rc;
    raw.table.assign(table.begin(), table.end());
    return win::ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    // Drops the version already set, so a failure leaves raw empty.
    raw = {};
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace vrl::platform
