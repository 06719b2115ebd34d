// Volumes from a fake sysfs, udev database and mount table, with partition
// tables read from canned sectors.
#include "collection/collectors/volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/block_volumes.h"
#include "platform/testing/hardware_test_support.h"

namespace vrl::support_fwk {
namespace {

using platform::testing::fake_ioctls;
using platform::testing::fake_root;

// The sector size the fake disks are laid out in, which is also passed to partition_bootable.
constexpr std::size_t kSector = 512;

// Writes v little-endian into `bytes` bytes at `at`: 0x180 as 8 bytes gives 0x80, 0x01, then six
// zeros.
void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An MBR disk: entry i is (boot flag, type).
std::vector<std::uint8_t> mbr_disk(std::vector<std::pair<std::uint8_t, std::uint8_t>> entries) {
  // Four zeroed sectors, with the partition table in sector 0.
  std::vector<std::uint8_t> disk(4 * kSector);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entry i starts at byte 446 + 16*i, with its boot flag in byte 0 and its type in byte 4.
    // Entries not given stay zero.
    disk[446 + 16 * i] = entries[i].first;
    disk[446 + 16 * i + 4] = entries[i].second;
  }
  // The 0x55, 0xAA signature at 510 marks the table as present; the "no signature" case clears
  // byte 511.
  disk[510] = 0x55;
  disk[511] = 0xAA;
  return disk;
}

// A GPT disk: entry i has the type GUID bytes and attributes given.
std::vector<std::uint8_t> gpt_disk(
    std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> entries) {
  // 34 sectors: the protective MBR, the header at LBA 1, and 128 entries of 128 bytes filling LBAs
  // 2 to 33.
  std::vector<std::uint8_t> disk(34 * kSector);
  disk[446 + 4] = 0xEE;  // protective MBR
  disk[510] = 0x55;
  disk[511] = 0xAA;
  // The header signature opens LBA 1; the entry LBA, count and size follow at offsets 72, 80 and
  // 84.
  std::memcpy(&disk[kSector], "EFI PART", 8);
  put_le(disk, kSector + 72, 2, 8);    // entries at LBA 2
  put_le(disk, kSector + 80, 128, 4);  // 128 entries
  put_le(disk, kSector + 84, 128, 4);  // of 128 bytes
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries are packed back to back from LBA 2.
    const std::size_t at = 2 * kSector + 128 * i;
    // The type GUID takes the entry's first 16 bytes; the attribute flags sit at byte 48.
    std::memcpy(&disk[at], entries[i].first.data(), 16);
    // First LBA 0x180 + ...: bytes 32 and 33 read 0x80, 0x01 as well.
    put_le(disk, at + 32, 0x180 + 0x10000 * i, 8);
    put_le(disk, at + 48, entries[i].second, 8);
  }
  return disk;
}

// The type GUID given to sdb1, which the test expects to read as bootable.
constexpr std::array<std::uint8_t, 16> kEfiSystem = {
    0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// Linux data, with 1 in its second byte: read as an MBR entry, a boot flag.
constexpr std::array<std::uint8_t, 16> kTypeWithOne = {
    0xAF, 0x01, 0xC6, 0x0F, 0x84, 0x83, 0x47, 0x72, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// "name=value" of every leaf ("-" for none, "[status]" appended when set).
std::map<std::wstring, std::vector<std::wstring>> flatten(const cNode& disks) {
  // Keyed by each volume folder's name, with leaves kept in order so the tests can index them.
  std::map<std::wstring, std::vector<std::wstring>> out;
  for (const auto& volume : disks.Children()) {
    auto& lines = out[*volume->ShortDesc()];
    for (const auto& child : volume->Children()) {
      // Every child of a volume folder is treated as a leaf, as CollectDisks appends only leaves
      // there.
      const auto& leaf = static_cast<const cLeaf&>(*child);
      std::wstring line = *leaf.ShortDesc() + L"=" + leaf.FormatValue().value_or(L"-");
      // -1 is the status of a leaf that never had one set.
      if (leaf.Status() != -1) line += L"[" + std::to_wstring(leaf.Status()) + L"]";
      lines.push_back(line);
    }
  }
  return out;
}

class VolumesTest : public ::testing::Test {
 protected:
  VolumesTest() {
    // udev data files are named "b<major>:<minor>", so sda's 8, 0 pairs with run/udev/data/b8:0.
    const std::string sda = root_.add_disk("pci0000:00/0000:00:1f.2/ata1", "sda", 8, 0);
    root_.add_partition(sda, "sda1", 8, 1, 1);
    root_.add_partition(sda, "sda2", 8, 2, 2);
    // sda5 has no entry among the four in the MBR, so it stands for a logical partition.
    root_.add_partition(sda, "sda5", 8, 5, 5);
    const std::string sdb = root_.add_disk("pci0000:00/0000:00:1f.2/ata2", "sdb", 8, 16);
    // sdb1 to sdb4 get minors 17 to 20, matching the udev files b8:17 to b8:20.
    for (int i = 1; i <= 4; ++i) root_.add_partition(sdb, "sdb" + std::to_string(i), 8, 16 + i, i);
    const std::string sdc = root_.add_disk("pci0000:00/0000:00:14.0/usb1", "sdc", 8, 32);
    root_.write(sdc + "/removable", "1\n");
    root_.add_partition(sdc, "sdc1", 8, 33, 1);
    const std::string sr0 = root_.add_disk("pci0000:00/0000:00:1f.2/ata3", "sr0", 11, 0);
    root_.write(sr0 + "/removable", "1\n");
    // No udev data is written for zram0, so it becomes a volume only through its mount below.
    root_.add_disk("virtual", "zram0", 252, 0);

    const std::string fs = "E:ID_FS_USAGE=filesystem\n";
    // The whole disk sda has only a partition table and no file system, so it is not listed as a
    // volume.
    root_.write("run/udev/data/b8:0", "E:ID_PART_TABLE_TYPE=dos\n");
    root_.write("run/udev/data/b8:1", fs + "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=1111-aaaa\n");
    root_.write("run/udev/data/b8:2", fs + "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=2222-bbbb\n");
    // There is no UUID, so the volume name falls back to the device name.
    root_.write("run/udev/data/b8:5", fs + "E:ID_FS_TYPE=xfs\n");
    root_.write("run/udev/data/b8:17", fs + "E:ID_FS_TYPE=vfat\n");
    root_.write("run/udev/data/b8:18", fs + "E:ID_FS_TYPE=ext4\n");
    root_.write("run/udev/data/b8:19", fs + "E:ID_FS_TYPE=ext4\n");
    root_.write("run/udev/data/b8:20", "E:ID_FS_USAGE=other\nE:ID_FS_TYPE=swap\n");  // no volume
    root_.write("run/udev/data/b8:33", fs + "E:ID_FS_TYPE=vfat\nE:ID_FS_UUID=AB12-CD34\n");
    root_.write("run/udev/data/b11:0", fs + "E:ID_FS_TYPE=iso9660\n");
    // Only 8:2 (sda2 on "/"), 8:33 (sdc1) and 252:0 (zram0) are block mounts. "\040" is
    // mountinfo's escape for a space, read back as "/media/my stick".
    root_.write("proc/self/mountinfo",
                "21 27 0:20 / /proc rw - proc proc rw\n"
                "27 1 8:2 / / rw - ext4 /dev/root rw\n"
                "40 27 8:33 / /media/my\\040stick rw - vfat /dev/sdc1 rw\n"
                "41 27 252:0 / /tmp rw - ext2 /dev/zram0 rw\n");
    // Creates the mount directories under the fake root so that statvfs there can succeed.
    root_.write("media/my stick/file", "x");
    root_.write("tmp/.keep", "");

    // Tables are served per device node under the fake root: sda1's entry carries the 0x80 flag
    // and sda2's does not.
    ioctls_.contents[root_.path() + "/dev/sda"] = mbr_disk({{0x80, 0x83}, {0x00, 0x83}});
    ioctls_.contents[root_.path() + "/dev/sdb"] =
        gpt_disk({{kEfiSystem, 0}, {kTypeWithOne, 0}, {kTypeWithOne, 1u << 2}});
    // sdc1's only entry has no boot flag.
    ioctls_.contents[root_.path() + "/dev/sdc"] = mbr_disk({{0x00, 0x0C}});
  }

  fake_root root_;
  fake_ioctls ioctls_;
};

TEST_F(VolumesTest, OneFolderPerVolumeWithBootFlagsByPartitionStyle) {
  cFolder disks;
  CollectDisks(disks, root_.path(), ioctls_);
  const auto volumes = flatten(disks);
  std::vector<std::wstring> names;
  for (const auto& child : disks.Children()) names.push_back(*child->ShortDesc());
  // The order follows the device listing; sdb4 is absent because its udev usage is not a file
  // system.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"/dev/sda1", L"/dev/sda2", L"/dev/sda5",
                                              L"/dev/sdb1", L"/dev/sdb2", L"/dev/sdb3",
                                              L"/dev/sdc1", L"/dev/sr0", L"/dev/zram0"}));
  // Not mounted: no sizes, "Paths" without value.
  EXPECT_EQ(volumes.at(L"/dev/sda1"),
            (std::vector<std::wstring>{L"File System=ext4", L"Bootable=YES",
                                       L"Volume name=/dev/disk/by-uuid/1111-aaaa", L"Paths=-",
                                       L"Drive type=FIXED"}));
  // sda2 is mounted and fixed, so it has all seven leaves, with the sizes at indices 3 and 4.
  const auto& system = volumes.at(L"/dev/sda2");
  ASSERT_EQ(system.size(), 7u);
  EXPECT_EQ(system[1], L"Bootable=NO");
  EXPECT_EQ(system[3].substr(0, 11), L"Free space=");
  EXPECT_EQ(system[4].substr(0, 11), L"Total size=");
  EXPECT_EQ(system[5], L"Paths=/");
  EXPECT_EQ(volumes.at(L"/dev/sda5")[1], L"Bootable=NO");  // a logical partition
  // The EFI system type counts as bootable on GPT.
  EXPECT_EQ(volumes.at(L"/dev/sdb1")[1], L"Bootable=YES");
  // Its 1 sits where an MBR entry's boot flag would be, yet it reads NO because the entry is read
  // as GPT.
  EXPECT_EQ(volumes.at(L"/dev/sdb2")[1], L"Bootable=NO");
  // Only attribute bit 2 separates sdb3 from sdb2.
  EXPECT_EQ(volumes.at(L"/dev/sdb3")[1], L"Bootable=YES");
  // Removable: no sizes although mounted.
  EXPECT_EQ(volumes.at(L"/dev/sdc1"),
            (std::vector<std::wstring>{L"File System=vfat", L"Bootable=NO",
                                       L"Volume name=/dev/disk/by-uuid/AB12-CD34",
                                       L"Paths=/media/my stick", L"Drive type=REMOVABLE"}));
  // sr0 is removable but reports its own optical type, since CDROM is checked first.
  EXPECT_EQ(volumes.at(L"/dev/sr0").back(), L"Drive type=CDROM");
  EXPECT_EQ(volumes.at(L"/dev/sr0")[1], L"Bootable=NO");
  const auto& ram = volumes.at(L"/dev/zram0");
  EXPECT_EQ(ram.front(), L"File System=ext2");  // from the mount
  EXPECT_EQ(ram.back(), L"Drive type=RAMDISK");
  // Every device the fake ioctls opened was closed again.
  EXPECT_EQ(ioctls_.still_open(), 0);
}

TEST_F(VolumesTest, AnUnreadablePartitionTableReadsNoWithTheRefusal) {
  // Every open of a disk node fails with EACCES, which is reported as status 5.
  ioctls_.open_errno = EACCES;
  cFolder disks;
  CollectDisks(disks, root_.path(), ioctls_);
  const auto volumes = flatten(disks);
  for (const wchar_t* name : {L"/dev/sda1", L"/dev/sdb1", L"/dev/sdc1"})
    EXPECT_EQ(volumes.at(name)[1], L"Bootable=NO[5]") << name;
  EXPECT_EQ(volumes.at(L"/dev/sr0")[1], L"Bootable=NO");  // no partition: nothing to read
}

TEST(PartitionTable, BrokenTablesAreNoBootFlag) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> disk;
    unsigned number;
    win::DWORD status;
    bool bootable;
  };
  // Each broken disk starts from a good one with one field spoiled.
  std::vector<std::uint8_t> no_signature = mbr_disk({{0x80, 0x83}});
  no_signature[511] = 0;
  std::vector<std::uint8_t> flag_without_type = mbr_disk({{0x80, 0x00}});
  std::vector<std::uint8_t> no_header = gpt_disk({{kEfiSystem, 0}});
  no_header[kSector] = 'X';
  std::vector<std::uint8_t> huge_entries = gpt_disk({{kEfiSystem, 0}});
  // An entry size of 0x10000000 bytes is rejected without reading entries.
  put_le(huge_entries, kSector + 84, 0x10000000, 4);
  std::vector<std::uint8_t> far_entries = gpt_disk({{kEfiSystem, 0}});
  // Entry LBA 2^40 lies at byte 2^49, far past the 17 KiB disk, so the read fails with READ_FAULT.
  put_le(far_entries, kSector + 72, std::uint64_t{1} << 40, 8);
  std::vector<std::uint8_t> wrapping_entries = gpt_disk({{kEfiSystem, 0}});
  // UINT64_MAX/3 sectors of 512 bytes exceed any 64-bit offset; this is expected as NOT_FOUND, not
  // as a read fault.
  put_le(wrapping_entries, kSector + 72, UINT64_MAX / 3, 8);
  // Status 0 with false means a table that was read but gives that partition no boot flag; a Win32
  // code means it could not be read or is malformed.
  const Case cases[] = {
      {"no signature", no_signature, 1, win::ERROR_NOT_FOUND, false},
      {"flag without type", flag_without_type, 1, 0, false},
      {"entry past four", mbr_disk({{0x80, 0x83}}), 5, 0, false},
      {"no GPT header", no_header, 1, win::ERROR_NOT_FOUND, false},
      {"entry size too large", huge_entries, 1, win::ERROR_NOT_FOUND, false},
      {"entries past the disk", far_entries, 1, win::ERROR_READ_FAULT, false},
      {"entries past any offset", wrapping_entries, 1, win::ERROR_NOT_FOUND, false},
      {"partition past the count", gpt_disk({{kEfiSystem, 0}}), 129, 0, false},
      {"short disk", std::vector<std::uint8_t>(100), 1, win::ERROR_READ_FAULT, false},
  };
  for (const Case& c : cases) {
    const platform::disk_reader read = [&](std::uint64_t offset, std::size_t size,
                                           std::uint8_t* out) {
      // Refuses any range past the disk; comparing size with size minus offset avoids the overflow
      // of offset + size.
      if (offset > c.disk.size() || size > c.disk.size() - offset) return false;
      std::memcpy(out, c.disk.data() + offset, size);
      return true;
    };
    // Starts as true so that each case proves partition_bootable writes false itself.
    bool bootable = true;
    EXPECT_EQ(platform::partition_bootable(read, kSector, c.number, bootable), c.status) << c.what;
    EXPECT_EQ(bootable, c.bootable) << c.what;
  }
}

TEST(VolumesRealMachine, TheRootFileSystemIsListedWhenOnABlockDevice) {
  for (const VolumeInfo& v : ListVolumes()) {
    EXPECT_EQ(v.device_name.substr(0, 5), L"/dev/");
    // Only the volume mounted on "/" is checked for a measured size.
    if (v.paths == L"/") {
      EXPECT_NE(v.total_bytes, 0u);
      return;
    }
  }
  GTEST_SKIP() << "\"/\" is not on a block device here (a container's overlay)";
}

}  // namespace
}  // namespace vrl::support_fwk
