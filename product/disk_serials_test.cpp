/*
 * Tests the disk-serial readers against a fake sysfs tree and fake device ioctls. The pure
 * decoders (legacy hex text, majority choice, ATA identify block, VPD serial page) are checked
 * with tables of cases. read_disk_serials is checked through a fixture whose hardware_sources is
 * built over the fixture's own fake_root path and fake_ioctls. Each DiskSerials holds four
 * readings in fixed slots, each with its own Windows-style result code: slot 0 comes from sysfs or
 * the udev record, and slots 1 to 3 come from queries on the device node.
 */
#include "product/disk_serials.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/testing/hardware_test_support.h"

namespace vrl {
namespace {

using platform::testing::fake_ioctls;
using platform::testing::fake_root;
using platform::testing::hdio_layout;
using platform::testing::identify_block;
using platform::testing::serial_page;
using win::DWORD;

// Worked traces: "4a4B" decodes to "JK" and the swap gives "KJ". "4 41" reads the blank as 0, so
// it decodes to "@A" and swaps to "A@". In "00414243" the swap runs before the cut at the zero
// byte: 00 41 42 43 becomes 41 00 43 42, which leaves "A".
TEST(DecodeLegacySerial, DecodesHexPairsOrSwapsTheTextAsItStands) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"4457572d4343", "WD-WCC"},    // hexadecimal of the pair-swapped serial
      {"4a4B", "KJ"},                // digits in either case
      {"41204220", "A B"},           // decoded, swapped, trimmed
      {"2020", "  "},                // only white space: kept as it is
      {"WD-WMC1234", "DWW-CM2143"},  // not hexadecimal: swapped as it stands
      {"ABCDEFG", "BADCFE"},         // an odd last character is dropped
      {"0141", "1014"},              // decodes to an unprintable byte: taken as it stands
      {"\x01Z", ""},                 // neither decodable nor printable
      {"4 41", "A@"},                // white space counts as the digit 0
      {"00414243", "A"},             // a zero byte ends the text
      {"", ""},
  };
  // The streamed input names the failing case, since one loop covers every row.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_legacy_serial(c.input), c.expected) << "input: " << c.input;
  }
}

// A text needs at least one equal to beat an earlier one: in {"A","B","B","A"} both have two, so
// the first wins. Empty texts never win, even when three of the four are empty, as {"", "", "C",
// ""} shows. Bytes that are not UTF-8 come back as the three-byte encoding of U+FFFD.
TEST(ChooseMajoritySerial, FirstTextWithTheMostEqualsWins) {
  struct Case {
    std::array<std::string, 4> texts;
    const char* expected;
  };
  const Case cases[] = {
      {{"A", "B", "B", "A"}, "A"},  // a tie goes to the earlier text
      {{"", "", "C", ""}, "C"},
      {{"A", "B", "B", ""}, "B"},
      {{"", "", "", ""}, ""},
      {{"\xff"
        "X",
        "", "", ""},
       "\xEF\xBF\xBDX"},  // not UTF-8: becomes U+FFFD
  };
  for (const Case& c : cases) {
    // Only the texts are set; the result codes stay default, so the choice here depends on the
    // texts alone.
    DiskSerials serials;
    serials.serials = c.texts;
    EXPECT_EQ(choose_majority_serial(serials), c.expected);
  }
}

// A 20-character serial, the full width of the ATA serial field, comes back whole. A zero byte
// inside the field cuts the serial at that character. An all-zero block gives an empty text.
TEST(DiskSerialDecoding, IdentifyAndSerialPageGiveTheTrimmedSerial) {
  EXPECT_EQ(serial_from_identify(identify_block("WD-WCC4E1234567")), "WD-WCC4E1234567");
  EXPECT_EQ(serial_from_identify(identify_block("S2", false)), "S2");
  EXPECT_EQ(serial_from_identify(identify_block("12345678901234567890")), "12345678901234567890");
  platform::ata_identify_block cut = identify_block("ABCDEF", false);
  cut[20 + 3] = 0;  // the third character, first of its word
  EXPECT_EQ(serial_from_identify(cut), "AB");
  EXPECT_EQ(serial_from_identify({}), "");

  // Byte 1 of a VPD page is its page code and byte 3 its length. A length larger than the bytes
  // returned is limited to them, and a smaller length cuts the text. Any page code other than
  // 0x80, or a page shorter than its 4-byte header, gives "".
  EXPECT_EQ(serial_from_vpd_page(serial_page("   Z1X2C3V4 ")), "Z1X2C3V4");
  std::vector<std::uint8_t> page = serial_page("LONGER");
  page[3] = 0xF0;  // claims more than was returned
  EXPECT_EQ(serial_from_vpd_page(page), "LONGER");
  page[3] = 3;
  EXPECT_EQ(serial_from_vpd_page(page), "LON");
  page[1] = 0x83;  // another page
  EXPECT_EQ(serial_from_vpd_page(page), "");
  EXPECT_EQ(serial_from_vpd_page(std::vector<std::uint8_t>{0, 0x80, 0}), "");
}

// The disk gets a partition and "/" is mounted on that partition (8:2), so the reader must go from
// the mounted partition up to its whole disk, 8:0.
class ReadDiskSerials : public ::testing::Test {
 protected:
  std::string add_sata_disk() {
    const std::string sda =
        root_.add_disk("pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "sda", 8, 0);
    root_.add_partition(sda, "sda2", 8, 2, 2);
    root_.mount_root("8:2");
    return sda;
  }

  DiskSerials read(disk_serial_options options = {}) {
    return read_disk_serials(sources_, options);
  }

  fake_root root_;
  fake_ioctls ioctls_;
  // Declared after root_ and ioctls_ because members are built in declaration order, and sources_
  // uses both.
  platform::hardware_sources sources_{root_.path(), ioctls_};
};

TEST_F(ReadDiskSerials, SataDiskAnswersAllFourWays) {
  const std::string sda = add_sata_disk();
  // The header goes through the length-taking std::string constructor because its zero bytes would
  // end a plain C string. Its last byte, 0x14 = 20, covers the five blanks plus the 15 characters.
  root_.write(sda + "/device/vpd_pg80",
              std::string("\x00\x80\x00\x14", 4) + "     WD-WCC4E1234567");
  ioctls_.hdio = hdio_layout(identify_block("WD-WCC4E1234567"));
  ioctls_.identify = identify_block("WD-WCC4E1234567");
  ioctls_.inquiry_page = serial_page("     WD-WCC4E1234567");

  const DiskSerials serials = read();
  EXPECT_EQ(serials.disk, "sda");
  EXPECT_EQ(serials.serials, (std::array<std::string, 4>{"WD-WCC4E1234567", "WD-WCC4E1234567",
                                                         "WD-WCC4E1234567", "WD-WCC4E1234567"}));
  // A default array is four zeros, meaning ERROR_SUCCESS in every slot. still_open() then checks
  // that every device handle opened was closed again.
  EXPECT_EQ(serials.results, (std::array<DWORD, 4>{}));
  EXPECT_EQ(ioctls_.still_open(), 0);
}

// An empty serial file counts the same as a missing one: the result is ERROR_NOT_FOUND. The NVMe
// text keeps its trailing blanks and newline in the file, but they are trimmed away.
TEST_F(ReadDiskSerials, EachDiskKindGivesWhatItHas) {
  struct Case {
    const char* what;
    const char* name;
    unsigned major;
    const char* attribute;  // sysfs file of the disk folder holding the serial
    const char* serial;
    const char* expected;
    std::array<DWORD, 4> results;
  };
  constexpr DWORD ok = win::ERROR_SUCCESS, unsupported = win::ERROR_NOT_SUPPORTED,
                  none = win::ERROR_NOT_FOUND;
  const Case cases[] = {
      {"NVMe",
       "nvme0n1",
       259,
       "device/serial",
       "S4EWNX0N123456      \n",
       "S4EWNX0N123456",
       {ok, unsupported, unsupported, unsupported}},
      {"virtio with a serial",
       "vda",
       254,
       "serial",
       "1106633767964571",
       "1106633767964571",
       {ok, unsupported, unsupported, unsupported}},
      {"virtio without a serial",
       "vdb",
       254,
       "serial",
       "",
       "",
       {none, unsupported, unsupported, unsupported}},
      {"virtio without the attribute",
       "vdc",
       254,
       nullptr,
       "",
       "",
       {none, unsupported, unsupported, unsupported}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_root root;
    fake_ioctls ioctls;
    // With ENOTTY from the fake ioctls, all three device slots report ERROR_NOT_SUPPORTED rather
    // than an error.
    ioctls.sg_errno = ENOTTY;  // neither NVMe nor virtio speak SG_IO
    const std::string dir = root.add_disk("pci0000:00/x", c.name, c.major, 0);
    if (c.attribute != nullptr) root.write(dir + "/" + c.attribute, c.serial);
    // "/" is mounted on the whole disk (major:0), with no partition, so the disk itself is the
    // system disk.
    root.mount_root(std::to_string(c.major) + ":0");
    // Each case gets its own hardware_sources over its own root and ioctls, not the fixture's, so
    // no case sees another case's files.
    const DiskSerials serials = read_disk_serials(platform::hardware_sources(root.path(), ioctls));
    EXPECT_EQ(serials.disk, c.name);
    EXPECT_EQ(serials.serials[0], c.expected);
    // The three device texts are joined, so one comparison shows that all three are empty.
    EXPECT_EQ(serials.serials[1] + serials.serials[2] + serials.serials[3], "");
    EXPECT_EQ(serials.results, c.results);
  }
}

TEST_F(ReadDiskSerials, UdevRecordServesWhenSysfsHasNoSerial) {
  add_sata_disk();
  // The record is keyed by the disk's numbers (8:0), not the mounted partition's (8:2).
  // ID_SERIAL_SHORT is the one taken, not ID_SERIAL.
  root_.write("run/udev/data/b8:0", "E:ID_SERIAL=Vorel_Disk_VD-42\nE:ID_SERIAL_SHORT=VD-42\n");
  const DiskSerials serials = read();
  EXPECT_EQ(serials.serials[0], "VD-42");
  EXPECT_EQ(serials.results[0], win::ERROR_SUCCESS);
}

// Without root the device nodes do not open; what sysfs shows still counts.
TEST_F(ReadDiskSerials, DeviceQueriesAreNotAvailableWithoutRoot) {
  const std::string sda = add_sata_disk();
  // The length byte 5 matches "VD-77".
  root_.write(sda + "/device/vpd_pg80", std::string("\x00\x80\x00\x05", 4) + "VD-77");
  ioctls_.open_errno = EACCES;
  const DiskSerials serials = read();
  EXPECT_EQ(serials.serials[0], "VD-77");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(serials.results[i], win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(hardware_source_status_text(serials.results[i]), "not available");
  }
  // The denied slots hold empty texts, which never win, so the sysfs reading alone decides.
  EXPECT_EQ(choose_majority_serial(serials), "VD-77");
}

TEST_F(ReadDiskSerials, NoSystemDiskLeavesEveryReadingEmpty) {
  // The root device 0:40 has major 0, so it is not a block device and no system disk is found.
  root_.mount_root("0:40", "overlay", "overlay");
  const DiskSerials serials = read();
  EXPECT_EQ(serials.status, 0u);
  EXPECT_EQ(serials.disk, "");
  EXPECT_EQ(serials.serials, (std::array<std::string, 4>{}));
  EXPECT_EQ(serials.results, (std::array<DWORD, 4>{win::ERROR_NOT_FOUND, win::ERROR_NOT_FOUND,
                                                   win::ERROR_NOT_FOUND, win::ERROR_NOT_FOUND}));
  // With no disk found, every slot is ERROR_NOT_FOUND and no device node is opened at all.
  EXPECT_TRUE(ioctls_.opened().empty());
}

TEST_F(ReadDiskSerials, LegacySerialTextIsDecodedOnlyWhenAsked) {
  const std::string sda = add_sata_disk();
  root_.write(sda + "/device/serial", "4457572d4343\n");
  // By default the hex text is kept as it is, apart from its trimmed newline. It is decoded only
  // when legacy_serial_text is set.
  EXPECT_EQ(read().serials[0], "4457572d4343");
  EXPECT_EQ(read({.legacy_serial_text = true}).serials[0], "WD-WCC");
}

}  // namespace
}  // namespace vrl
