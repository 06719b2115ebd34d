/*
 * Tests the version record's display names and predicates through the detail functions on
 * hand-built records. Linux records are read from temporary folders laid out like a root
 * filesystem, and the facade is checked against the process record before and after injection. The
 * windows helper sets only the fields these functions read, defaulting to workstation, no service
 * pack and x64. The last two tests build cpu_info from a lambda answering each leaf and check the
 * decoded fields.
 */
#include "core/process/os_version.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/process/cpu_info.h"
#include "core/testing/temp_folder.h"

namespace vrl::environment {
namespace {

using os_version::detail::os_version_private;
using testing::TempFolder;

os_version_private windows(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                           std::uint8_t product_type = 1, std::uint16_t service_pack = 0,
                           platform native = platform::x64) {
  os_version_private r;
  r.version.major_version = major;
  r.version.minor_version = minor;
  r.version.build_number = build;
  r.version.product_type = product_type;
  r.version.service_pack_major = service_pack;
  r.native_platform = native;
  return r;
}

TEST(OsVersion, LinuxRecordDescribesTheDistributionAndKernel) {
  TempFolder t;
  t.write("etc/os-release",
          "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // The kernel_release assertion relies on the proc path resolved for this root landing in the
  // folder's proc directory.
  t.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  os_version_private r = os_version::detail::read_linux_record(t.native());
  EXPECT_EQ(r.system_name, L"Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.kernel_release, L"6.1.0-18-amd64");
  // The numbers of the newest platform the program knows.
  EXPECT_EQ(r.version.major_version, 10u);
  EXPECT_EQ(r.version.minor_version, 0u);
  EXPECT_EQ(r.version.product_type, 1u);
  EXPECT_TRUE(os_version::detail::is_win10(r));
  EXPECT_TRUE(os_version::detail::is_win10_build_14393_or_later(r));
  // read_linux_record takes the platform from the test host's uname, so it is fixed to x64 to make
  // the display name predictable.
  r.native_platform = platform::x64;
  EXPECT_EQ(os_version::detail::display_name(r),
            L"Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64) x64");
}

TEST(OsVersion, OsReleaseFallbacks) {
  TempFolder t;
  // Only the fallback file exists, holding a comment line, a single-quoted NAME and a
  // double-quoted VERSION with escaped quotes. There is no PRETTY_NAME, so NAME and VERSION are
  // joined.
  t.write("usr/lib/os-release", "# comment\nNAME='Alpine Linux'\nVERSION=\"3.\\\"19\\\"\"\n");
  EXPECT_EQ(os_version::detail::read_linux_record(t.native()).system_name,
            L"Alpine Linux 3.\"19\"");
  TempFolder empty;
  // A root with no os-release file at all gets the fallback name.
  EXPECT_EQ(os_version::detail::read_linux_record(empty.native()).system_name, L"Linux");
}

TEST(OsVersion, WindowsDisplayNames) {
  // These two 5.2 server records differ in one field each: the suite bit selects Home Server, and
  // server_r2 selects the R2 name.
  os_version_private home_server = windows(5, 2, 3790, 3);
  home_server.version.suite_mask = 0x8000;
  os_version_private r2 = windows(5, 2, 3790, 3);
  r2.server_r2 = true;
  // Covers each branch of the product-name switch, including the unknown 6.4 and 5.3 that fall to
  // the numeric form, and a non-x64 platform suffix.
  const struct {
    os_version_private record;
    const wchar_t* name;
  } cases[] = {
      {windows(10, 0, 22631), L"Windows 10 (10.0.22631) x64"},
      {windows(10, 0, 20348, 3), L"Windows Server 2019 (10.0.20348) x64"},
      {windows(10, 0, 14393, 2), L"Windows Server 2016 (10.0.14393) x64"},
      {windows(6, 1, 7601, 1, 1), L"Windows 7 SP1 x64"},
      {windows(6, 3, 9600, 3), L"Windows Server 2012 R2 x64"},
      {windows(5, 2, 3790, 1, 2), L"Windows XP SP2 x64"},
      {home_server, L"Windows Home Server x64"},
      {r2, L"Windows Server 2003 R2 x64"},
      {windows(5, 2, 3790, 3, 0, platform::x86), L"Windows Server 2003 x86"},
      {windows(6, 4, 9841), L"Windows 6.4.9841 x64"},
      {windows(5, 3, 1), L"Windows 5.3.1 x64"},
      {windows(10, 0, 22000, 1, 0, platform::arm64), L"Windows 10 (10.0.22000) arm64"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version::detail::display_name(c.record), c.name);
}

TEST(OsVersion, PredicatesCompareVersionsUnsigned) {
  using namespace os_version::detail;
  // Under 10.0, builds before 14393 fail. Minor 1 passes with build 0 because the build only
  // matters at 10.0.
  EXPECT_FALSE(is_win10_build_14393_or_later(windows(10, 0, 10240)));
  EXPECT_FALSE(is_win10_build_14393_or_later(windows(10, 0, 10586)));
  EXPECT_TRUE(is_win10_build_14393_or_later(windows(10, 0, 14393)));
  EXPECT_TRUE(is_win10_build_14393_or_later(windows(10, 1, 0)));
  // Vista without a service pack fails for n=1, while 6.1 passes with no service pack at all.
  EXPECT_FALSE(is_vista_sp_or_later(windows(6, 0, 6000), 1));
  EXPECT_TRUE(is_vista_sp_or_later(windows(6, 0, 6001, 1, 1), 1));
  EXPECT_TRUE(is_vista_sp_or_later(windows(6, 1, 7600), 1));
  EXPECT_TRUE(is_vista(windows(6, 0, 6000)));
  EXPECT_TRUE(is_win7(windows(6, 1, 7600)));
  EXPECT_FALSE(is_win7_or_later(windows(6, 0, 6000)));
  EXPECT_TRUE(is_win8_or_later(windows(6, 2, 9200)));
  EXPECT_FALSE(is_win81_or_later(windows(6, 2, 9200)));
  // 10.0 counts as 8.1 or later because any major above 6 passes.
  EXPECT_TRUE(is_win81_or_later(windows(10, 0, 0)));
  EXPECT_TRUE(is_64bit_system(windows(6, 1, 0)));
  // Only x64 counts as 64-bit, so arm64 is false.
  EXPECT_FALSE(is_64bit_system(windows(10, 0, 0, 1, 0, platform::arm64)));
}

TEST(OsVersion, FacadeAnswersFromTheProcessRecord) {
  // Before injection the process record is the Linux one, so the modern checks pass and the
  // display name carries the kernel part.
  EXPECT_TRUE(os_version::is_win10_build_14393_or_later());
  EXPECT_EQ(os_version::major(), 10u);
  EXPECT_NE(os_version::display_name().find(L" (Linux "), std::wstring::npos);

  // The injected record replaces both the record and its cached display name for all later facade
  // calls.
  os_version::detail::set_record_ForTesting(
      std::make_shared<os_version_private>(windows(5, 1, 2600, 1, 3, platform::x86)));
  EXPECT_FALSE(os_version::is_win7_or_later());
  EXPECT_EQ(os_version::service_pack_major(), 3u);
  EXPECT_EQ(os_version::display_name(), L"Windows XP SP3 x86");
  // Null restores a freshly read record, so later tests see the running system again.
  os_version::detail::set_record_ForTesting(nullptr);
  EXPECT_TRUE(os_version::is_win7_or_later());
}

TEST(CpuInfo, TakesTheFieldsOfEachLeaf) {
  // cpu_info queries this lambda once per leaf, and unlisted leaves return zeros. Leaf 0x80000000
  // reports 0x80000006 as the highest extended leaf, so the brand and cache leaves are read.
  const cpu_info info([](std::uint32_t leaf) -> cpuid_registers {
    switch (leaf) {
      case 0:
        return {1, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
      case 1:
        return {0x000906EA, 0x12340800, 0, 0};
      case 0x80000000:
        return {0x80000006, 0, 0, 0};
      case 0x80000002:
        return {0x65746E49, 0x2952286C, 0x726F4320, 0x4D542865};
      case 0x80000006:
        return {0, 0, 0x01006040, 0};
      default:
        return {};
    }
  });
  EXPECT_STREQ(info.vendor, "GenuineIntel");
  EXPECT_EQ(info.stepping, 0xAu);
  EXPECT_EQ(info.model, 0xEu);
  EXPECT_EQ(info.family, 6u);
  EXPECT_EQ(info.extended_model, 9u);
  EXPECT_EQ(info.clflush_line_size, 64u);
  EXPECT_EQ(info.apic_id, 0x12u);
  EXPECT_EQ(std::string(info.brand, 16), "Intel(R) Core(TM");
  EXPECT_EQ(info.l2_line_size, 0x40u);
  EXPECT_EQ(info.l2_associativity, 6u);
  EXPECT_EQ(info.l2_size_kb, 256u);
}

TEST(CpuInfo, WithoutExtendedLeavesBrandAndCacheStayEmpty) {
  const cpu_info info([](std::uint32_t leaf) -> cpuid_registers {
    // The highest extended leaf is below the brand and cache leaves, so those stay empty even
    // though every other leaf returns nonzero registers.
    if (leaf == 0x80000000) return {0x80000001, 0, 0, 0};
    return {leaf == 0 ? 1u : 0x12345u, 0x11111111, 0x22222222, 0x33333333};
  });
  EXPECT_EQ(info.brand[0], '\0');
  EXPECT_EQ(info.l2_size_kb, 0u);
  EXPECT_EQ(info.max_extended_leaf, 0x80000001u);
}

}  // namespace
}  // namespace vrl::environment
