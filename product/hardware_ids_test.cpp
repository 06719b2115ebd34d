/*
 * Checks the digests against the system's md5sum tool. The fixture builds a fake SATA disk that
 * answers all four ways, and canned SMBIOS tables supply the hardware side. expect() derives the
 * expected hex digests by running md5sum on the serial and on hardware_feed, which concatenates
 * the fields on its own rather than through kHardwareDigestTexts. The tests cover every canned
 * table, zero halves, rereading until data appears, and concurrent callers.
 */
#include "product/hardware_ids.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/text/text.h"
#include "platform/testing/hardware_test_support.h"
#include "platform/testing/temp_paths.h"
#include "product/testing/smbios_test_tables.h"

namespace vrl {
namespace {

using platform::testing::fake_ioctls;
using platform::testing::fake_root;

// What the system's md5sum says of the bytes.
std::string md5sum(const std::string& bytes) {
  // mkstemp fills in the pattern in place, so path then holds the real file name used for md5sum
  // and for unlink.
  std::string path = vrl::testing::temp_pattern("vrl_md5_");
  const int fd = mkstemp(path.data());
  if (fd < 0) return "mkstemp failed";
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  std::string digest = "md5sum failed";
  if (std::FILE* pipe = popen((std::string("md5sum ") + path).c_str(), "r")) {
    char line[128] = {};
    // md5sum prints the 32 hex digits first. On a failed write or no output, "md5sum failed"
    // stays, and that never equals a digest, so the test fails rather than passes.
    if (written && std::fgets(line, sizeof line, pipe) != nullptr) digest.assign(line, 32);
    pclose(pipe);
  }
  ::unlink(path.c_str());
  return digest;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  return to_utf8(bytes_to_hex(bytes, count, true));
}

// Reads two hex digits at a time, ignoring an odd last digit. This turns a 32-digit digest back
// into its 16 raw bytes.
std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The hardware feed of the identifiers, written out field by field.
std::string hardware_feed(const HardwareIdentifiers& e) {
  // The fields are written out by hand in the feed order, so a reordered kHardwareDigestTexts
  // makes the tests fail.
  std::string feed = e.system_serial + e.board_serial + e.board_asset_tag + e.enclosure_serial +
                     e.enclosure_asset_tag + e.processor_serial + e.processor_asset_tag +
                     e.memory_part_numbers + e.memory_serials + e.memory_asset_tags +
                     e.battery_serial + e.power_supply_part_number + e.power_supply_serial +
                     e.power_supply_asset_tag;
  if (e.status == 0) {
    feed.append(e.system_uuid.begin(), e.system_uuid.end());
    feed.append(e.processor_id.begin(), e.processor_id.end());
  }
  return feed;
}

struct expected_ids {
  std::string disk;      // hex; 32 zeros when nothing was fed
  std::string hardware;  // likewise
  std::string machine;
};

expected_ids expect(const std::string& serial, const std::string& feed) {
  const std::string zeros(32, '0');
  // An empty input maps to 32 '0' digits, the zero half that the code leaves when nothing was fed.
  expected_ids e{serial.empty() ? zeros : md5sum(serial), feed.empty() ? zeros : md5sum(feed), {}};
  // The machine digest is the MD5 of the two halves' 32 raw bytes, zero halves included.
  e.machine = md5sum(unhex(e.disk) + unhex(e.hardware));
  return e;
}

class HardwareIds : public ::testing::Test {
 protected:
  void add_sata_disk(const std::string& serial) {
    const std::string sda = root_.add_disk("pci0000:00/ata1/host0/t/0:0:0:0", "sda", 8, 0);
    root_.add_partition(sda, "sda1", 8, 1, 1);
    root_.mount_root("8:1");
    // The one-byte length after the 0x80 page code is the serial's size, which fits the short
    // serials used here.
    root_.write(sda + "/device/vpd_pg80",
                std::string("\x00\x80\x00", 3) + static_cast<char>(serial.size()) + serial);
    ioctls_.hdio = platform::testing::hdio_layout(platform::testing::identify_block(serial));
    ioctls_.identify = platform::testing::identify_block(serial);
    ioctls_.inquiry_page = platform::testing::serial_page(serial);
  }

  void expect_ids(hardware_id_cache& cache, const expected_ids& expected) {
    machine_digest_bytes machine{};
    hardware_digest_bytes ids{};
    EXPECT_EQ(cache.collect(&machine, &ids), 0u);
    EXPECT_EQ(hex(ids.data(), 16), expected.disk);
    EXPECT_EQ(hex(ids.data() + 16, 16), expected.hardware);
    EXPECT_EQ(hex(machine.data(), 16), expected.machine);
  }

  fake_root root_;
  fake_ioctls ioctls_;
  platform::hardware_sources sources_{root_.path(), ioctls_};
};

TEST_F(HardwareIds, DigestsAreMd5sumOfTheDiskSerialAndTheSmbiosFeed) {
  add_sata_disk("WD-WCC4E1234567");
  for (const testing::canned_smbios& c : testing::canned_smbios_tables()) {
    SCOPED_TRACE(c.name);
    root_.add_smbios(c.entry_point(), c.table);
    // A new cache for each table, so nothing computed from an earlier table is handed out.
    hardware_id_cache cache(sources_);
    expect_ids(cache, expect("WD-WCC4E1234567", hardware_feed(c.expected)));
  }
}

TEST_F(HardwareIds, EachHalfIsZeroWhenItsSourceGaveNothing) {
  const testing::canned_smbios c = testing::smbios_2_3();
  {
    SCOPED_TRACE("disk only");
    add_sata_disk("VD-1");
    hardware_id_cache cache(sources_);
    expect_ids(cache, expect("VD-1", ""));
  }
  {
    SCOPED_TRACE("table of version 1: texts, UUID and processor id left out");
    // The hardware half is zero here while the disk half is unchanged.
    root_.add_smbios(platform::testing::sm_entry_point(1, 9, 0x400), c.table);
    hardware_id_cache cache(sources_);
    expect_ids(cache, expect("VD-1", ""));
  }
  {
    SCOPED_TRACE("SMBIOS only");
    // Remounting "/" on an overlay (major 0) leaves no system disk, though the disk files stay in
    // the tree.
    root_.mount_root("0:30", "overlay", "overlay");
    root_.add_smbios(c.entry_point(), c.table);
    hardware_id_cache cache(sources_);
    expect_ids(cache, expect("", hardware_feed(c.expected)));
  }
}

TEST_F(HardwareIds, NothingReadableGivesZerosAndIsReadAgainUntilDataAppears) {
  root_.mount_root("0:30", "overlay", "overlay");
  hardware_id_cache cache(sources_);
  const expected_ids nothing = expect("", "");
  EXPECT_EQ(nothing.machine, md5sum(std::string(32, '\0')));
  expect_ids(cache, nothing);
  // Nothing was found, so this second call reads again and still gets the zero-based digests.
  expect_ids(cache, nothing);

  add_sata_disk("VD-2");
  // Once a disk exists, the same cache finds it; from then on its digests are kept.
  expect_ids(cache, expect("VD-2", ""));

  root_.mount_root("0:30", "overlay", "overlay");  // the disk is gone, the cache stays
  // The earlier reading is still handed out after the disk has gone.
  expect_ids(cache, expect("VD-2", ""));
  machine_digest_bytes machine{};
  EXPECT_EQ(cache.collect(&machine, nullptr), 0u);
  EXPECT_EQ(hex(machine.data(), 16), expect("VD-2", "").machine);
  EXPECT_EQ(cache.collect(nullptr, nullptr), 0u);
}

TEST_F(HardwareIds, ConcurrentCallersShareOneReading) {
  add_sata_disk("VD-3");
  hardware_id_cache cache(sources_);
  std::vector<machine_digest_bytes> results(8);
  std::vector<std::thread> threads;
  // The vector is sized before the threads start, so each thread writes only its own element,
  // whose reference stays valid.
  for (auto& result : results) threads.emplace_back([&] { cache.collect(&result, nullptr); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  EXPECT_EQ(hex(results.front().data(), 16), expect("VD-3", "").machine);
  // Any reading after the first would have opened more device nodes than these three.
  EXPECT_EQ(ioctls_.opened().size(), 3u);  // identify twice, inquiry once: one reading
}

}  // namespace
}  // namespace vrl
