/*
 * Lists the block volumes under a root and describes each one. It gives a device and volume name,
 * a file system, a drive type, a boot flag and, for mounted non-removable volumes, sizes taken
 * from statvfs. ListVolumes turns each platform::block_volume into a VolumeInfo. CollectDisks then
 * writes every VolumeInfo as a folder of leaves in a fixed order that readers index into. Sizes
 * that do not fit are saturated when multiplied and clamped to INT64_MAX when stored as signed
 * leaves.
 */
#include "collection/collectors/volumes.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "collection/collectors/internal/append_node.h"
#include "platform/block_volumes.h"
#include "platform/unicode.h"

namespace vrl::support_fwk {
namespace {

// The drive_type values that the header lists for VolumeInfo, which drive_type_text turns back
// into text.
constexpr std::uint32_t drive_removable = 2;
constexpr std::uint32_t drive_fixed = 3;
constexpr std::uint32_t drive_cdrom = 5;
constexpr std::uint32_t drive_ramdisk = 6;

const wchar_t* drive_type_text(std::uint32_t type) {
  switch (type) {
    case 2:
      return L"REMOVABLE";
    case 3:
      return L"FIXED";
    case 4:
      return L"REMOTE";
    case 5:
      return L"CDROM";
    case 6:
      return L"RAMDISK";
    default:
      return L"UNKNOWN";
  }
}

// Caps the result at UINT64_MAX instead of wrapping: 2^40 blocks of 2^30 bytes would be 2^70. A
// zero b skips the division and gives 0.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

std::vector<VolumeInfo> ListVolumes(const std::string& root, platform::device_ioctls& ioctls) {
  std::vector<VolumeInfo> volumes;
  for (const platform::block_volume& v : platform::list_block_volumes(root, ioctls)) {
    VolumeInfo info;
    info.device_name = unicode::path_to_wide(v.device_node);
    info.volume_name =
        v.uuid.empty() ? info.device_name : unicode::path_to_wide("/dev/disk/by-uuid/" + v.uuid);
    info.file_system_name = unicode::utf8_to_wide(v.fs_type);
    // An optical drive is removable as well: its own type first.
    info.drive_type = v.cdrom       ? drive_cdrom
                      : v.ramdisk   ? drive_ramdisk
                      : v.removable ? drive_removable
                                    : drive_fixed;
    info.bootable = v.bootable;
    info.bootable_status = v.boot_status;
    if (!v.mount_points.empty()) {
      // Only the first mount point is reported and measured.
      info.paths = unicode::path_to_wide(v.mount_points.front());
      struct statvfs st {};
      // Removable media are never measured. A failed statvfs also leaves both sizes at 0, which
      // CollectDisks treats as unmeasured.
      if (info.drive_type != drive_removable &&
          ::statvfs((root + v.mount_points.front()).c_str(), &st) == 0) {
        // f_frsize is the unit that f_blocks and f_bfree count in; 0 falls back to f_bsize.
        const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
        info.total_bytes = saturating_product(st.f_blocks, unit);
        info.free_bytes = saturating_product(st.f_bfree, unit);
      }
    }
    volumes.push_back(std::move(info));
  }
  return volumes;
}

void CollectDisks(cNode& folder, const std::string& root, platform::device_ioctls& ioctls) {
  for (const VolumeInfo& v : ListVolumes(root, ioctls)) {
    cFolder& volume = internal::AppendNode<cFolder>(folder, v.device_name);
    if (!v.file_system_name.empty())
      internal::AppendNode<cLeaf>(volume, L"File System").SetText(v.file_system_name);
    cLeaf& bootable = internal::AppendNode<cLeaf>(volume, L"Bootable");
    bootable.SetText(v.bootable ? L"YES" : L"NO");
    // A status is set only when the partition table could not be read; otherwise the leaf keeps
    // none.
    if (v.bootable_status != 0) bootable.SetStatus(static_cast<std::int32_t>(v.bootable_status));
    internal::AppendNode<cLeaf>(volume, L"Volume name").SetText(v.volume_name);
    // Both size leaves appear only for a measured volume, between "Volume name" and "Paths", which
    // shifts the later leaves by two.
    if (v.total_bytes != 0) {
      // SetInt64 takes signed values, so a larger count is held at INT64_MAX.
      const auto clamp = [](std::uint64_t n) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
      };
      internal::AppendNode<cLeaf>(volume, L"Free space").SetInt64(clamp(v.free_bytes));
      internal::AppendNode<cLeaf>(volume, L"Total size").SetInt64(clamp(v.total_bytes));
    }
    // "Paths" is always appended, and it has no value when the volume is unmounted.
    cLeaf& paths = internal::AppendNode<cLeaf>(volume, L"Paths");
    if (!v.paths.empty()) paths.SetText(v.paths);
    internal::AppendNode<cLeaf>(volume, L"Drive type").SetText(drive_type_text(v.drive_type));
  }
}

}  // namespace vrl::support_fwk
