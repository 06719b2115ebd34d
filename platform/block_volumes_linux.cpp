/*
 * Builds the volume list by walking sysfs' block class in name order. Each device's number ties it
 * to its mountinfo lines and its udev record, and these together decide whether it is listed and
 * what its file system type is. For a partition, its disk's folder gives the removable flag and
 * the logical sector size. It also names the device node that read_boot_flag opens through ioctls
 * for partition_bootable.
 */
#include <algorithm>
#include <filesystem>

#include "platform/block_volumes.h"
#include "platform/folder_names.h"
#include "platform/host_paths.h"
#include "platform/last_error.h"
#include "platform/small_file.h"

namespace vrl::platform {
namespace {

namespace fs = std::filesystem;

// Caps on the bytes read: 4 MiB of mountinfo and 64 KiB of one udev record.
constexpr std::size_t max_mountinfo = std::size_t{4} << 20;
constexpr std::size_t max_record = 64 * 1024;

std::string first_line(const std::string& path) {
  std::string text;
  if (read_small_file(path, 64, text) != 0) return {};
  return text.substr(0, text.find('\n'));
}

unsigned number_in(const std::string& path, unsigned fallback) {
  const std::string text = first_line(path);
  // At most nine digits, so stoul neither throws nor exceeds an unsigned; anything else gives the
  // fallback.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  return static_cast<unsigned>(std::stoul(text));
}

// Reads the partition table of the volume's disk.
void read_boot_flag(const std::string& root, const fs::path& disk_dir, unsigned number,
                    device_ioctls& ioctls, block_volume& volume) {
  const std::uint32_t sector_size = number_in(disk_dir / "queue/logical_block_size", 512);
  const int fd = ioctls.open_read_only(root + "/dev/" + disk_dir.filename().string());
  if (fd < 0) {
    // A negative result is a negated errno, turned into its Win32 code.
    volume.boot_status = win::error_from_errno(-fd);
    return;
  }
  const disk_reader read = [&](std::uint64_t offset, std::size_t size, std::uint8_t* buffer) {
    return ioctls.read_at(fd, offset, buffer, size) == 0;
  };
  // fd stays open until partition_bootable, which calls read, has returned.
  const win::DWORD status = partition_bootable(read, sector_size, number, volume.bootable);
  ioctls.close(fd);
  // A disk without a table this knows has no boot flag to report.
  volume.boot_status = status == win::ERROR_NOT_FOUND ? 0 : status;
}

}  // namespace

std::vector<block_volume> list_block_volumes(const std::string& root, device_ioctls& ioctls) {
  const auto host = host_paths_of_machine(root);
  std::string mountinfo;
  // A mountinfo that cannot be read leaves the text empty, so volumes are then found only through
  // udev.
  read_small_file(host->proc + "/self/mountinfo", max_mountinfo, mountinfo);
  const std::vector<mount_entry> mounts = parse_mountinfo(mountinfo);

  std::vector<block_volume> volumes;
  const std::string class_dir = host->sys + "/class/block";
  // Taken in sorted order, which is what keeps the result sorted by kernel name.
  for (const std::string& name : sorted_folder_names(class_dir)) {
    const std::string dir = class_dir + "/" + name;
    unsigned major = 0, minor = 0;
    std::string dev;
    // A device without a readable, well-formed dev file is left out.
    if (read_small_file(dir + "/dev", 64, dev) != 0 || !parse_device_number(dev, major, minor))
      continue;
    block_volume volume;
    volume.name = name;
    volume.device_node = "/dev/" + name;
    for (const mount_entry& m : mounts) {
      // File systems with an anonymous device (btrfs) name theirs as source.
      if ((m.major == major && m.minor == minor) || m.source == volume.device_node) {
        volume.mount_points.push_back(m.mount_point);
        if (volume.fs_type.empty()) volume.fs_type = m.type;
      }
    }
    std::string record, usage, type;
    read_small_file(host->udev + "/data/b" + std::to_string(major) + ":" + std::to_string(minor),
                    max_record, record);
    find_udev_property(record, "ID_FS_USAGE", usage);
    find_udev_property(record, "ID_FS_TYPE", type);
    find_udev_property(record, "ID_FS_UUID", volume.uuid);
    // A file system needs a udev type and a usage that is absent or "filesystem". A device that is
    // neither that nor mounted is skipped. For a file system, udev's type replaces the mount's.
    const bool file_system = !type.empty() && (usage.empty() || usage == "filesystem");
    if (!file_system && volume.mount_points.empty()) continue;
    if (file_system) volume.fs_type = type;

    std::error_code ec;
    // The class entry resolves to the device's sysfs folder. A partition's folder holds a
    // partition file and sits inside its disk's folder.
    const fs::path device_dir = fs::canonical(dir, ec);
    if (ec) continue;
    const bool partition = fs::exists(device_dir / "partition", ec);
    const fs::path disk_dir = partition ? device_dir.parent_path() : device_dir;
    volume.removable = first_line(disk_dir / "removable") == "1";
    volume.cdrom = name.starts_with("sr");
    volume.ramdisk = name.starts_with("ram") || name.starts_with("zram");
    if (partition) {
      // An unreadable partition file gives number 0, which is reported as not bootable unless the
      // table itself cannot be read.
      const unsigned number = number_in(device_dir / "partition", 0);
      read_boot_flag(root, disk_dir, number, ioctls, volume);
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace vrl::platform
