// The identifiers of the machine the tests run on. Needs root for the disk
// queries and the SMBIOS table; virtual machines may have disks without
// serials and no SMBIOS table at all, which must work as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <iostream>

#include "core/text/text.h"
#include "product/hardware_ids.h"
#include "product/internal/ascii.h"

namespace vrl {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  return to_utf8(bytes_to_hex(bytes, count, false));
}

TEST(HardwareIdsOnThisMachine, IdentifiersAreEqualOnTwoRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const platform::hardware_sources sources;
  machine_digest_bytes machine[2]{};
  hardware_digest_bytes ids[2]{};
  for (int run = 0; run < 2; ++run) {
    hardware_id_cache cache(sources);
    EXPECT_EQ(cache.collect(&machine[run], &ids[run]), 0u);
  }
  EXPECT_EQ(machine[0], machine[1]);
  EXPECT_EQ(ids[0], ids[1]);

  // The process's own cache gives the same, twice.
  for (int run = 0; run < 2; ++run) {
    machine_digest_bytes m{};
    hardware_digest_bytes h{};
    EXPECT_EQ(collect_hardware_ids(&m, &h), 0u);
    EXPECT_EQ(m, machine[0]);
    EXPECT_EQ(h, ids[0]);
  }

  const DiskSerials serials = read_disk_serials(sources);
  const HardwareIdentifiers smbios = read_smbios(sources);
  std::cout << "system disk: " << (serials.disk.empty() ? "(none)" : serials.disk) << "\n";
  for (int i = 0; i < 4; ++i) {
    std::cout << kDiskSerialNames[i] << ": \"" << serials.serials[i] << "\" ("
              << hardware_source_status_text(serials.results[i]) << ")\n";
  }
  std::cout << "SMBIOS: " << hardware_source_status_text(smbios.status) << "\n"
            << "machine id: " << hex(machine[0].data(), 16) << "\n"
            << "hardware id: " << hex(ids[0].data(), 32) << "\n";
}

// Where "/" lives on a block device, that device's disk is found, and a
// serial the kernel shows for it is the first reading.
TEST(HardwareIdsOnThisMachine, SystemDiskIsTheDiskUnderRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct stat st {};
  ASSERT_EQ(stat("/", &st), 0);
  if (major(st.st_dev) == 0) GTEST_SKIP() << "\"/\" is not on a block device here";
  const platform::hardware_sources sources;
  platform::block_disk disk;
  ASSERT_EQ(sources.find_system_disk(disk), 0u);
  struct stat node {};
  ASSERT_EQ(stat(disk.device_node.c_str(), &node), 0) << disk.device_node;
  EXPECT_TRUE(S_ISBLK(node.st_mode));
  EXPECT_EQ(major(node.st_rdev), disk.major);
  EXPECT_EQ(minor(node.st_rdev), disk.minor);

  std::string serial;
  if (sources.read_disk_attribute(disk, "serial", serial) == 0 &&
      !internal::trim_ascii_space(serial).empty()) {
    EXPECT_EQ(read_disk_serials(sources).serials[0], internal::trim_ascii_space(serial));
  }
}

}  // namespace
}  // namespace vrl
