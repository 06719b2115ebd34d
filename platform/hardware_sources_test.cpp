/*
 * Tests hardware_sources against a fake machine tree (fake_root) and a scripted fake_ioctls. The
 * fixture builds sysfs entries for several kinds of disk. Each test mounts a root, lets
 * find_system_disk choose the disk, and then checks the results of the device and firmware
 * queries. It also checks which commands reached the fake, which nodes were opened, and that none
 * stayed open. Error cases check the mapped codes as well as the cleared outputs.
 */
#include "platform/hardware_sources.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/testing/allocation_failures.h"
#include "platform/testing/hardware_test_support.h"

namespace vrl::platform {
namespace {

using namespace std::string_literals;
using testing::fake_ioctls;
using testing::fake_root;

// A fake machine: a SATA disk sda (8:0) with partitions, an NVMe namespace,
// a virtio disk, and a device-mapper volume over sda3.
class HardwareSources : public ::testing::Test {
 protected:
  // sda has three partitions, dm-0's only slave is sda3, nvme0n1 sits under an nvme subsystem path
  // with partition p2, and vda is a whole disk with no partitions.
  void SetUp() override {
    sda_ = root_.add_disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", 8, 0);
    root_.add_partition(sda_, "sda1", 8, 1, 1);
    root_.add_partition(sda_, "sda2", 8, 2, 2);
    const std::string sda3 = root_.add_partition(sda_, "sda3", 8, 3, 3);
    const std::string dm = root_.add_disk("virtual", "dm-0", 253, 0);
    root_.link(dm + "/slaves/sda3", sda3);
    nvme_ = root_.add_disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", 259, 0);
    root_.add_partition(nvme_, "nvme0n1p2", 259, 2, 2);
    root_.add_disk("pci0000:00/0000:00:02.0/virtio1", "vda", 254, 0);
  }

  // Uses EXPECT rather than ASSERT, so the disk is returned even on a mismatch and later checks
  // still run.
  block_disk system_disk(win::DWORD expected = win::ERROR_SUCCESS) {
    block_disk disk;
    EXPECT_EQ(sources_.find_system_disk(disk), expected);
    return disk;
  }

  fake_root root_;
  fake_ioctls ioctls_;
  // Declared after root_ and ioctls_, because members are initialized in declaration order and
  // this one uses both.
  hardware_sources sources_{root_.path(), ioctls_};
  std::string sda_;
  std::string nvme_;
};

TEST_F(HardwareSources, SystemDiskIsTheWholeDiskUnderTheRootFileSystem) {
  struct Case {
    const char* what;
    const char* device_number;
    const char* type;
    const char* source;
    const char* disk;
    bool nvme;
  };
  // The btrfs case has major 0, so the disk comes from the source /dev/sda1 and not from the
  // device number.
  const Case cases[] = {
      {"partition", "8:2", "ext4", "/dev/sda2", "sda", false},
      {"whole disk", "254:0", "ext4", "/dev/vda", "vda", false},
      {"device-mapper over a partition", "253:0", "ext4", "/dev/mapper/root", "sda", false},
      {"NVMe partition", "259:2", "xfs", "/dev/nvme0n1p2", "nvme0n1", true},
      {"btrfs with an anonymous device", "0:31", "btrfs", "/dev/sda1", "sda", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case mounts a new root before the lookup, so one case does not depend on another.
    root_.mount_root(c.device_number, c.type, c.source);
    const block_disk disk = system_disk();
    EXPECT_EQ(disk.name, c.disk);
    EXPECT_EQ(disk.device_node, root_.path() + "/dev/" + c.disk);
    EXPECT_EQ(disk.nvme, c.nvme);
    // Checks only that the sysfs directory ends in the disk's name.
    EXPECT_EQ(disk.sysfs_dir.substr(disk.sysfs_dir.size() - std::string(c.disk).size()), c.disk);
  }
  // A root on partition 8:3 must give the whole disk's number, 8:0.
  root_.mount_root("8:3");
  EXPECT_EQ(system_disk().major, 8u);
  EXPECT_EQ(system_disk().minor, 0u);
}

// The walk from a device-mapper volume down to its disk, every allocation
// in it refused in turn (the first, the second, and so on to the last):
// it answers 8, or finds the disk. It never ends the process, as
// std::filesystem's directory_iterator does when its increment cannot
// allocate.
TEST_F(HardwareSources, AWalkThatMemoryStopsAnywhereAnswers8OrFindsTheDisk) {
  // Without a replaceable operator new no allocation can be refused, so the test skips.
  if (!vrl::testing::RefusedAllocation::usable()) {
    GTEST_SKIP() << "operator new cannot be replaced here";
  }
  root_.mount_root("253:0", "ext4", "/dev/mapper/root");
  // before counts up from 0. The loop ends on the first run in which no refusal happened, which
  // means the walk needed no more allocations than that.
  for (std::size_t before = 0;; ++before) {
    SCOPED_TRACE(before);
    block_disk disk;
    win::DWORD found = 0;
    bool refused = false;
    {
      const vrl::testing::RefusedAllocation refusal(1, before);
      found = sources_.find_system_disk(disk);
      // Read inside the scope, while the refusal is still active.
      refused = refusal.refused();
    }
    if (!refused) {
      EXPECT_EQ(found, win::ERROR_SUCCESS);
      EXPECT_EQ(disk.name, "sda");
      break;
    }
    // Every refused run must report ERROR_NOT_ENOUGH_MEMORY, which depends on the bad_alloc catch
    // in find_system_disk.
    EXPECT_EQ(found, win::ERROR_NOT_ENOUGH_MEMORY);
  }
}

TEST_F(HardwareSources, NoSystemDiskWhereRootIsNotOnABlockDevice) {
  // The overlay source does not start with "/dev/", so there is no node to look up.
  root_.mount_root("0:52", "overlay", "overlay");
  system_disk(win::ERROR_NOT_FOUND);
  root_.mount_root("8:99");  // no such device in sysfs
  system_disk(win::ERROR_NOT_FOUND);
  // mountinfo with no "/" entry.
  root_.write("proc/self/mountinfo", "21 27 0:20 / /proc rw - proc proc rw\n");
  system_disk(win::ERROR_NOT_FOUND);
  root_.remove("proc");
  // The failed mountinfo read is passed through unchanged, not turned into ERROR_NOT_FOUND.
  system_disk(win::ERROR_FILE_NOT_FOUND);
}

TEST_F(HardwareSources, LaterMountOnRootHidesTheEarlierOne) {
  // Two mounts on "/": the later 8:2 entry, which carries an optional "shared:5" field, must win
  // over vda.
  root_.write("proc/self/mountinfo",
              "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
              "2 1 8:2 / / rw shared:5 - ext4 /dev/sda2 rw\n"
              "3 2 0:20 / /proc rw - proc proc rw\n");
  EXPECT_EQ(system_disk().name, "sda");
}

TEST_F(HardwareSources, UdevPropertyIsReadFromTheDiskRecord) {
  root_.mount_root("8:2");
  // The record is filed under the whole disk's number b8:0, although root is on 8:2.
  root_.write("run/udev/data/b8:0",
              "S:disk/by-id/ata-FIXTURE\nE:ID_SERIAL=FIXTURE_DISK_WD-123\n"
              "E:ID_SERIAL_SHORT=WD-123\nG:systemd\n");
  const block_disk disk = system_disk();
  std::string value;
  EXPECT_EQ(sources_.read_udev_property(disk, "ID_SERIAL_SHORT", value), win::ERROR_SUCCESS);
  EXPECT_EQ(value, "WD-123");
  // A property the record lacks gives ERROR_NOT_FOUND and clears the value left by the earlier
  // call.
  EXPECT_EQ(sources_.read_udev_property(disk, "ID_WWN", value), win::ERROR_NOT_FOUND);
  EXPECT_EQ(value, "");
}

// HDIO_GET_IDENTITY hands the text fields over in reading order; the block
// must come out as the device sent it, equal to the pass-through block.
TEST_F(HardwareSources, IdentifyThroughHdioEqualsThePassThroughBlock) {
  root_.mount_root("8:2");
  const block_disk disk = system_disk();
  const ata_identify_block device_block = testing::identify_block("WD-WCC4E1234567");
  // The HDIO fake answers with the block in the HDIO text layout, and the SG_IO fake answers with
  // the block unchanged.
  ioctls_.hdio = testing::hdio_layout(device_block);
  ioctls_.identify = device_block;

  ata_identify_block from_hdio{}, from_sg{};
  EXPECT_EQ(sources_.ata_identify_hdio(disk, from_hdio), win::ERROR_SUCCESS);
  EXPECT_EQ(sources_.ata_identify_pass_through(disk, from_sg), win::ERROR_SUCCESS);
  EXPECT_EQ(from_hdio, device_block);
  EXPECT_EQ(from_sg, device_block);

  // The second byte, 0x08, is protocol 4 shifted left by one.
  const std::vector<std::uint8_t> ata16 = {0x85, 0x08, 0x0E, 0, 0, 0, 1,    0,
                                           0,    0,    0,    0, 0, 0, 0xEC, 0};
  // HDIO_GET_IDENTITY sends no CDB, so only the pass-through command is recorded.
  ASSERT_EQ(ioctls_.cdbs().size(), 1u);
  EXPECT_EQ(ioctls_.cdbs()[0], ata16);
  // Each query opens the node once and closes it again.
  EXPECT_EQ(ioctls_.opened(), (std::vector<std::string>(2, root_.path() + "/dev/sda")));
  EXPECT_EQ(ioctls_.still_open(), 0);
}

TEST_F(HardwareSources, DeviceQueriesReportWhyTheyFailed) {
  root_.mount_root("8:2");
  const block_disk disk = system_disk();
  ata_identify_block block{};
  std::vector<std::uint8_t> page;

  // The disk does not know the commands: CHECK CONDITION, ILLEGAL REQUEST.
  EXPECT_EQ(sources_.ata_identify_hdio(disk, block), win::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(sources_.ata_identify_pass_through(disk, block), win::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(sources_.scsi_inquiry_serial_page(disk, page), win::ERROR_NOT_SUPPORTED);

  // A short transfer is no identify block.
  ioctls_.identify = testing::identify_block("S1");
  // The fake transfers two bytes fewer than the block.
  ioctls_.short_by = 2;
  EXPECT_EQ(sources_.ata_identify_pass_through(disk, block), win::ERROR_INVALID_DATA);
  EXPECT_EQ(block, ata_identify_block{});

  // SG_IO unknown to the driver (virtio, NVMe).
  ioctls_.sg_errno = ENOTTY;
  EXPECT_EQ(sources_.scsi_inquiry_serial_page(disk, page), win::ERROR_NOT_SUPPORTED);

  // Without root the device does not open: "not available".
  ioctls_.open_errno = EACCES;
  EXPECT_EQ(sources_.ata_identify_hdio(disk, block), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(sources_.scsi_inquiry_serial_page(disk, page), win::ERROR_ACCESS_DENIED);
  // Failed opens leave no descriptor behind.
  EXPECT_EQ(ioctls_.still_open(), 0);
}

TEST_F(HardwareSources, NvmeDiskIsNotAskedForAnAtaIdentify) {
  root_.mount_root("259:2");
  // nvme0n1 is flagged NVMe, so neither ATA query opens the device.
  const block_disk disk = system_disk();
  ioctls_.identify = testing::identify_block("NOT-ASKED");
  ata_identify_block block{};
  EXPECT_EQ(sources_.ata_identify_hdio(disk, block), win::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(sources_.ata_identify_pass_through(disk, block), win::ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(ioctls_.opened().empty());
}

TEST_F(HardwareSources, InquiryReturnsTheSerialPageAsSent) {
  root_.mount_root("8:2");
  const block_disk disk = system_disk();
  ioctls_.inquiry_page = testing::serial_page("  Z1X2C3V4");
  std::vector<std::uint8_t> page;
  EXPECT_EQ(sources_.scsi_inquiry_serial_page(disk, page), win::ERROR_SUCCESS);
  // The page comes back byte for byte, trimmed to what the fake sent.
  EXPECT_EQ(page, ioctls_.inquiry_page);
  const std::vector<std::uint8_t> inquiry = {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00};
  EXPECT_EQ(ioctls_.cdbs().at(0), inquiry);
}

TEST_F(HardwareSources, SmbiosTableIsLocatedByEitherEntryPoint) {
  const std::string table = "\x01\x04\x00\x00\0\0\x7F\x04\x01\x00\0\0"s + "trailing";
  struct Case {
    const char* what;
    std::string entry_point;
    win::DWORD result;
    int major, minor;
    std::size_t length;
  };
  // The short 64-bit entry (0x10 bytes, under the 0x18 needed) and the bare _DMI_ entry are both
  // rejected, leaving version 0.0 and an empty table.
  const Case cases[] = {
      {"32-bit", testing::sm_entry_point(2, 7, 12), win::ERROR_SUCCESS, 2, 7, 12},
      {"64-bit, maximum size", testing::sm3_entry_point(3, 4, 0x1000), win::ERROR_SUCCESS, 3, 4,
       table.size()},
      {"version 2.1 entry of length 0x1E", testing::sm_entry_point(2, 1, 12).substr(0, 0x1E),
       win::ERROR_SUCCESS, 2, 1, 12},
      {"short 64-bit entry", testing::sm3_entry_point(3, 0, 12).substr(0, 0x10),
       win::ERROR_NOT_FOUND, 0, 0, 0},
      {"legacy _DMI_ only", "_DMI_" + std::string(10, '\0'), win::ERROR_NOT_FOUND, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.add_smbios(c.entry_point, table);
    smbios_raw raw;
    EXPECT_EQ(sources_.read_smbios_table(raw), c.result);
    EXPECT_EQ(raw.major_version, c.major);
    EXPECT_EQ(raw.minor_version, c.minor);
    EXPECT_EQ(raw.table.size(), c.length);
    // The table must be the leading length bytes of the DMI file.
    EXPECT_EQ(std::string(raw.table.begin(), raw.table.end()), table.substr(0, c.length));
  }
  // Without the firmware folder the entry point is missing, which is reported as ERROR_NOT_FOUND.
  root_.remove("sys/firmware");
  smbios_raw raw;
  EXPECT_EQ(sources_.read_smbios_table(raw), win::ERROR_NOT_FOUND);
}

}  // namespace
}  // namespace vrl::platform
