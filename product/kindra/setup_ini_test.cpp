/*
 * Checks setup.ini reading by parsing INI text in memory through the same two steps read() runs,
 * apply_setup_ini and then map_build_numbers, on an object built without the registry identity.
 * Each test feeds a small file and compares fields. Together they cover defaults, the part tree
 * and its fallbacks, product.parts filling and its errors, build-number packing by edition, the
 * delayed installation and the decoders. The last test runs read() against a file on disk.
 */
#include "product/kindra/setup_ini.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"

namespace vrl::kindra {
namespace {

// without_identity keeps registry values out, so every field starts at its declared default and
// the expectations depend on the text alone.
SetupIni parse(const std::string& text) {
  ini::IniFile file;
  file.parse_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  SetupIni setup(SetupIni::without_identity);
  apply_setup_ini(setup, file);
  map_build_numbers(setup);
  return setup;
}

// Same layout as packed_version_of_build: major in bits 24 to 31, minor in 16 to 23, and the build
// below.
constexpr std::uint32_t packed(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return major << 24 | minor << 16 | build;
}

TEST(SetupIniTest, ReadsCommonAndInstallerValuesWithTheirDefaults) {
  const SetupIni s = parse(
      "[Common]\n"
      "GUID=1f0e2d3c-0000-4000-8000-000000000001\nGuidCreated=1700000000\n"
      "ProductId=vorel-av\nEdition=3\nRealEdition=12\nPreviousEditions=1, 2,x,-4\n"
      "SubEdition=trial\nBuildId=b-77\nCookie=c00k1e\nPsh=p\nGaCid=g\nDebug=1\n"
      "NewDirectoryName=Upgrade\n"
      "[NewInstaller]\nParams=/silent\n");
  EXPECT_EQ(s.guid, L"1f0e2d3c-0000-4000-8000-000000000001");
  EXPECT_EQ(s.guid_created, 1700000000);
  EXPECT_EQ(s.product_id, L"vorel-av");
  EXPECT_EQ(s.edition, 3);
  // NewEdition is absent, so the -1 default passed to get_int shows through.
  EXPECT_EQ(s.new_edition, -1);
  EXPECT_EQ(s.real_edition, 12);
  // " 2" skips its blank, and "x" has no digits, so it reads as 0.
  EXPECT_EQ(s.previous_editions, (std::vector<std::int32_t>{1, 2, 0, -4}));
  EXPECT_EQ(s.subedition, L"trial");
  EXPECT_EQ(s.build_id, L"b-77");
  EXPECT_EQ(s.cookie, L"c00k1e");
  EXPECT_EQ(s.psh, L"p");
  EXPECT_EQ(s.ga_cid, L"g");
  EXPECT_TRUE(s.debug);
  // No Launcher key gives the built-in default; Directory is absent, so NewDirectoryName supplies
  // the directory.
  EXPECT_EQ(s.new_installer_launcher, L"kindra.exe");
  EXPECT_EQ(s.new_installer_params, L"/silent");
  EXPECT_EQ(s.new_installer_directory, L"Upgrade");
  EXPECT_FALSE(s.delayed_install_needed);
}

TEST(SetupIniTest, AMinimalFileLeavesTheGuidEmptyAndCreatesProgramAndVps) {
  const SetupIni s = parse("[Common]\nEdition=1\nProductId=vorel-av\n");
  EXPECT_EQ(s.guid, L"");
  EXPECT_EQ(s.guid_created, 0);
  // Exactly two parts, because apply_setup_ini always creates "program" and "vps" even without
  // part sections.
  ASSERT_EQ(s.parts.size(), 2u);
  EXPECT_EQ(s.parts.at(L"program"), PartInfo{});
  EXPECT_EQ(s.parts.at(L"vps"), PartInfo{});
  // Neither Directory nor NewDirectoryName is present, so the last fallback applies.
  EXPECT_EQ(s.new_installer_directory, L"New");
}

TEST(SetupIniTest, ReadsPartsWithTheirRecordsAndGroups) {
  const SetupIni s = parse(
      "[Common]\nEdition=1\n"
      "[parts.program.current]\nname=prog\nversion=352321536\ntime=99\ndsa=0aFF\n"
      "[parts.program.latest]\nname=prog\nversion=352321537\ndsa=zz\n"
      "[parts.program.groups]\nais_gen_core=1\nfirewall=0\n"
      "[parts.extra.groups]\nais_gen_core=0\nextra_only=2\n"
      "[product.groups]\nignored=1\n"
      "[products.vps.scanner.current]\nversion=2309120\ntime=5\n"
      "[products.vps.scanner.latest]\nversion=2309121\n"
      "[products.vps.scanner.groups]\nvps_defs_boot=1\n");
  const PartInfo& program = s.parts.at(L"program");
  EXPECT_EQ(program.current.name, L"prog");
  EXPECT_EQ(program.current.version, 352321536);
  EXPECT_EQ(program.current.time, 99);
  // "0aFF" is four hex digits in mixed case, which give two bytes.
  EXPECT_EQ(program.current.dsa, (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_TRUE(program.latest.dsa.empty());  // invalid hex is ignored
  // [product.groups] is ignored because the program part already has groups.
  EXPECT_EQ(program.groups,
            (std::map<std::wstring, std::int32_t>{{L"ais_gen_core", 1}, {L"firewall", 0}}));
  const PartInfo& vps = s.parts.at(L"vps");
  // There is no [parts.vps.groups], so these records come from the products.vps.scanner sections,
  // which never set a name.
  EXPECT_EQ(vps.current.version, 2309120);
  EXPECT_EQ(vps.current.time, 5);
  EXPECT_EQ(vps.latest.version, 2309121);
  EXPECT_EQ(vps.current.name, L"");
  EXPECT_EQ(vps.groups.at(L"vps_defs_boot"), 1);

  // The first part in name order that lists a group decides.
  EXPECT_FALSE(s.has_group(L"ais_gen_core"));  // "extra" lists it with 0
  // Map order is extra, program, vps: extra_only appears only in extra, with 2, and firewall
  // appears only in program, with 0.
  EXPECT_TRUE(s.has_group(L"extra_only"));
  EXPECT_FALSE(s.has_group(L"firewall"));
  EXPECT_FALSE(s.has_group(L"unknown"));
  PartRecord record;
  EXPECT_TRUE(s.get_part(L"program", record));
  // get_part returns the current record, not the latest.
  EXPECT_EQ(record, program.current);
  EXPECT_FALSE(s.get_part(L"missing", record));
}

TEST(SetupIniTest, ProductGroupsFillAProgramPartWithoutGroups) {
  const SetupIni s = parse("[product.groups]\nais_gen_core=7\noff=0\nbad=x\n");
  // 7 becomes 1, and "x" reads as 0 through get_int's default.
  EXPECT_EQ(s.parts.at(L"program").groups,
            (std::map<std::wstring, std::int32_t>{{L"ais_gen_core", 1}, {L"bad", 0}, {L"off", 0}}));
}

TEST(SetupIniTest, ProductPartsFillOnlyRecordsWithoutNameOrVersion) {
  const SetupIni s = parse(
      "[Common]\nEdition=1\n"
      "[parts.setup.current]\nversion=5\n"
      "[parts.program.current]\nname=kept\nversion=352321536\n"
      "[product.parts.current]\nsetup=setup.exe,2214,1700000001\n"
      "program=replaced,1,1\nfour=a,1,2,3\niexplore=iex,1,2\nlate=late,3,12abc\n"
      "[product.parts.latest]\nsetup=setup.exe,2230,7\n");
  // [parts.setup.current] has version 5 but no name, so the product.parts line replaces its name,
  // version and time.
  EXPECT_EQ(s.parts.at(L"setup").current.name, L"setup.exe");
  // Under edition 1, build 2214 falls on the main-line step from 2209, giving 10.2; latest 2230 is
  // past 2215 and gives 10.3.
  EXPECT_EQ(s.parts.at(L"setup").current.version, static_cast<std::int32_t>(packed(10, 2, 2214)));
  EXPECT_EQ(s.parts.at(L"setup").current.time, 1700000001);
  EXPECT_EQ(s.parts.at(L"setup").latest.version, static_cast<std::int32_t>(packed(10, 3, 2230)));
  // program already had a name and a nonzero version, so "replaced,1,1" is skipped.
  EXPECT_EQ(s.parts.at(L"program").current.name, L"kept");
  // "four" has four pieces and "iexplore" starts with "iex"; both lines are skipped before a part
  // is created.
  EXPECT_EQ(s.parts.count(L"four"), 0u);
  EXPECT_EQ(s.parts.count(L"iexplore"), 0u);
  // The time piece "12abc" keeps its leading digits.
  EXPECT_EQ(s.parts.at(L"late").current.time, 12);
}

TEST(SetupIniTest, MalformedProductPartVersionsRaiseTheFrameworksError) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"p,abc,1", "Invalid number 'abc' in setup.ini section [product.parts.current]"},
      {"p, ,1", "Invalid number ' ' in setup.ini section [product.parts.current]"},
      {"p,4294967296,1",
       "Number '4294967296' out of range in setup.ini section [product.parts.current]"},
  };
  // Each case throws code 13 naming the piece and the section; " " fails because only blanks come
  // before the end.
  for (const Case& c : cases) {
    testing::ExpectError(
        [&] { parse(std::string("[product.parts.current]\nx=") + c.value + "\n"); }, 13, c.message);
  }
  // "-1" negates modulo 2^32 to 0xFFFFFFFF, stored as -1, which map_build_numbers leaves alone.
  EXPECT_EQ(parse("[product.parts.current]\nx=p,-1,1\n").parts.at(L"x").current.version, -1);
  // 4294967295 is the largest accepted value and lands on the same -1.
  EXPECT_EQ(parse("[product.parts.current]\nx=p,4294967295,1\n").parts.at(L"x").current.version,
            -1);
}

TEST(SetupIniTest, BareBuildNumbersOfProgramAndSetupBecomePackedVersions) {
  struct Case {
    std::int32_t edition;
    std::int32_t version;
    std::uint32_t expected;
  } cases[] = {
      {2, 1400, packed(7, 0, 1400)},
      {14, 1400, packed(10, 0, 1400)},
      {5, 1400, packed(8, 0, 1400)},
      {1, 1, packed(5, 0, 1)},
      {1, 720, packed(5, 0, 720)},
      {1, 721, packed(5, 1, 721)},
      {33, 2215, packed(10, 3, 2215)},
      {20, 2505, packed(10, 2, 2505)},
      {17, 2504, packed(10, 0, 2504)},
      {-1, 0xFFFF, packed(8, 0, 0xFFFF)},
      {1, 0, 0},
      {1, -1, 0xFFFFFFFF},
      {1, 0x10000, 0x10000},
      {1, static_cast<std::int32_t>(packed(23, 4, 1)), packed(23, 4, 1)},
  };
  // Editions 5 and -1 use the 8.0 line, 14, 17 and 20 the workplace line, and 1, 2 and 33 the main
  // line. Versions 0, -1, 0x10000 and an already packed value are skipped and come back unchanged.
  for (const Case& c : cases) {
    const SetupIni s = parse("[Common]\nEdition=" + std::to_string(c.edition) +
                             "\n[parts.program.latest]\nversion=" + std::to_string(c.version) +
                             "\n[parts.vps.current]\nversion=" + std::to_string(c.version) + "\n");
    EXPECT_EQ(static_cast<std::uint32_t>(s.parts.at(L"program").latest.version), c.expected)
        << c.edition << " " << c.version;
    EXPECT_EQ(s.parts.at(L"vps").current.version, c.version) << "only program and setup";
  }
}

TEST(SetupIniTest, ReadsDelayedInstallation) {
  // "run /x" in UTF-16LE; a command line of an odd byte count loses its last byte.
  const SetupIni s = parse(
      "[DelayedInstallation]\nIsNeeded=1\nCmdLine=cgB1AG4AIAAvAHgA\n"
      "[DelayedInstallation.257]\nSetupStartType=progress\nSetupProgressType=toaster\n"
      "UiStartType=Welcome\n"
      "[DelayedInstallation.257.Components]\nfw=1\nav=0\n"
      "[DelayedInstallation.3]\nSetupStartType=other\nSetupProgressType=NAG\n"
      "[DelayedInstallation.0]\nSetupStartType=Progress\n"
      "[DelayedInstallation.name]\nSetupStartType=Progress\n");
  EXPECT_TRUE(s.delayed_install_needed);
  EXPECT_EQ(s.delayed_install_command_line, L"run /x");
  // Sections "0" and "name" both give id 0 and are skipped, leaving 257 (id 1) and 3.
  ASSERT_EQ(s.delayed_components.size(), 2u);
  const DelayedComponent& first = s.delayed_components.at(1);
  // "progress" and "toaster" match case-insensitively, giving 3 and 2; UiStartType "Welcome" gives
  // 2.
  EXPECT_EQ(first.setup_start_type, 3);
  EXPECT_EQ(first.setup_progress_type, 2);
  EXPECT_EQ(first.ui_start_type, 2);
  // Both component names are kept, though av's value is 0.
  EXPECT_EQ(first.components, (std::set<std::wstring>{L"av", L"fw"}));
  const DelayedComponent& third = s.delayed_components.at(3);
  // "other" matches no name and takes the default 2, "NAG" gives 3, and the missing UiStartType
  // gives 1.
  EXPECT_EQ(third.setup_start_type, 2);
  EXPECT_EQ(third.setup_progress_type, 3);
  EXPECT_EQ(third.ui_start_type, 1);

  // Six characters is not a multiple of 4, so base64 yields nothing and the command line is empty.
  EXPECT_EQ(parse("[DelayedInstallation]\nCmdLine=cgB1AG\n").delayed_install_command_line, L"");
  // Eight characters with one '=' give 5 bytes; the odd byte is dropped, leaving two UTF-16 units.
  EXPECT_EQ(parse("[DelayedInstallation]\nCmdLine=cgB1AG4=\n").delayed_install_command_line, L"ru");
}

TEST(SetupIniTest, DecodesBase64AndHex) {
  EXPECT_EQ(base64_decode(L"TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(base64_decode(L"TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(base64_decode(L"TQ=="), (std::vector<std::uint8_t>{'M'}));
  // Five characters fail the multiple-of-4 check.
  EXPECT_TRUE(base64_decode(L"TWFuT").empty());
  EXPECT_TRUE(base64_decode(L"").empty());
  EXPECT_EQ(hex_decode(L"0a:Bc:ff", L":"), (std::vector<std::uint8_t>{0x0a, 0xbc, 0xff}));
  // Three digits with no separator cannot form whole pairs.
  EXPECT_TRUE(hex_decode(L"0ab", L"").empty());
  // 'g' is not a hex digit, and hex_value's throw reaches the caller.
  testing::ExpectError([] { hex_decode(L"0g", L""); }, 13, "invalid hex_char_value<wchar_t>");
}

TEST(SetupIniTest, ReadLoadsTheFileOfTheFolder) {
  testing::TempFolder folder;
  // Edition 2 uses the main line, so build 1400 becomes 7.0 after read().
  folder.write("setup/setup.ini", "[Common]\nEdition=2\n[parts.program.current]\nversion=1400\n");
  SetupIni s(SetupIni::without_identity);
  s.set_folder(folder.path("setup"));
  EXPECT_EQ(s.path, folder.path("setup/setup.ini"));
  ASSERT_TRUE(s.read());
  EXPECT_EQ(static_cast<std::uint32_t>(s.parts.at(L"program").current.version), packed(7, 0, 1400));

  // A folder without setup.ini makes read() return false, and the preset edition stays 5, so apply
  // never ran.
  SetupIni missing(SetupIni::without_identity);
  missing.set_folder(folder.path("nowhere"));
  missing.edition = 5;
  EXPECT_FALSE(missing.read());
  EXPECT_EQ(missing.edition, 5);
}

}  // namespace
}  // namespace vrl::kindra
