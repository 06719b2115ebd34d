/*
 * Tests SetupInfo::Load against products built by the InstalledProduct fixture. The cases are an
 * installer product with default and altered files, one whose product key is gone, a platform
 * product with full and bare framework values, and the shared instance. Each test checks the
 * fields each source should fill and the defaults that remain where a source is missing.
 */
#include "product/setup_info.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/installed_product.h"

namespace vrl {
namespace {

using testing::InstalledProduct;
using testing::product_variant;
// The registry root holding the product key that one test deletes.
constexpr win::HKEY kSetupHklm = win::HKEY_LOCAL_MACHINE;

// True only for exactly length characters, each 0-9 or A-F; lower-case digits fail.
bool is_upper_hex(const std::wstring& text, std::size_t length) {
  if (text.size() != length) return false;
  for (const wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

TEST(SetupInfoTest, AnInstallerProductIsDescribedByItsInstallerState) {
  InstalledProduct p(product_variant::installer);
  SetupInfo info;
  ASSERT_TRUE(info.Load());
  EXPECT_EQ(info.program_folder, p.program_folder());
  EXPECT_EQ(info.setup_folder, p.setup_folder());
  EXPECT_EQ(info.data_folder, p.data_folder());
  EXPECT_EQ(info.persistent_data_folder,
            p.common_app_data() + L"/Vorel Software/Persistent Data/Vorel");
  EXPECT_EQ(info.browser_data_folder, p.common_app_data() + L"/Vorel Software/MWBrowser");
  EXPECT_EQ(info.servers_def_path, p.setup_folder() + L"/servers.def");
  EXPECT_EQ(info.definitions_folder, p.program_folder() + L"/defs/23091201");
  EXPECT_EQ(info.install_guid, L"4a1c6e0b-2f3d-4e5a-9b8c-7d6e5f4a3b2c");
  EXPECT_EQ(info.persistent_guid, L"9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a");
  EXPECT_EQ(info.build_id, L"build-42");
  EXPECT_EQ(info.cookie, L"cookie-42");
  EXPECT_EQ(info.psh, L"psh-42");
  EXPECT_EQ(info.gacid, L"gacid-42");
  EXPECT_EQ(info.previous_editions, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(info.push_pin_state, 2);
  EXPECT_EQ(info.last_program_url, L"https://updates.example/pgm");
  EXPECT_EQ(info.last_vps_url, L"https://updates.example/vps");
  EXPECT_EQ(info.edition, 1);
  EXPECT_EQ(info.real_edition, 1);  // no "RealEdition": the edition
  EXPECT_EQ(info.subedition, L"standard");
  EXPECT_FALSE(info.internal_build);
  EXPECT_FALSE(info.reboot_pending);
  EXPECT_FALSE(info.debug_logging);
  EXPECT_FALSE(info.delayed_installation);
  EXPECT_TRUE(is_upper_hex(info.machine_id, 32)) << to_utf8(info.machine_id);
  EXPECT_TRUE(is_upper_hex(info.hardware_id, 64)) << to_utf8(info.hardware_id);
}

TEST(SetupInfoTest, MarkersSwitchesAndTheDefinitionsFolder) {
  InstalledProduct p(product_variant::installer);
  std::string setup = InstalledProduct::usable_setup_ini();
  // Starts from the fixture's usable setup ini and swaps its vps version line for 0x00A1B2C3.
  // std::to_string writes it in decimal, so Load must format it back as 00A1B2C3 with its leading
  // zeros.
  setup.replace(
      setup.find("version=" + std::to_string(InstalledProduct::vps_version)),
      std::string("version=").size() + std::to_string(InstalledProduct::vps_version).size(),
      "version=" + std::to_string(0x00A1B2C3));
  // The appended sections supply a real edition of 12, the debug switch and the
  // delayed-installation flag.
  setup += "[Common]\r\nRealEdition=12\r\nDebug=1\r\n[DelayedInstallation]\r\nIsNeeded=1\r\n";
  p.write_file(p.setup_ini(), setup);
  // VersionType=Internal makes internal_build true.
  p.write_file(p.setup_folder() + L"/servers.def", "[servers]\r\nVersionType=Internal\r\n");
  // A Latest value that climbs out of the definitions folder and must be rejected.
  p.write_file(p.program_folder() + L"/defs/vrldefs.ini",
               "[Definitions]\r\nLatest=../../../etc\r\n");
  // An empty SnxReboot.txt is enough to set snx_reboot_pending.
  p.write_file(p.setup_folder() + L"/SnxReboot.txt", "");
  p.write_file(p.setup_folder() + L"/Reboot.txt/inside", "");  // a folder is no marker

  SetupInfo info;
  ASSERT_TRUE(info.Load());
  EXPECT_EQ(info.real_edition, 12);
  EXPECT_TRUE(info.debug_logging);
  EXPECT_TRUE(info.delayed_installation);
  EXPECT_TRUE(info.internal_build);
  EXPECT_TRUE(info.snx_reboot_pending);
  EXPECT_FALSE(info.reboot_pending);
  EXPECT_FALSE(info.fw_reboot_pending);
  // A crafted "Latest" is not followed: the version of part "vps", zeros kept.
  EXPECT_EQ(info.definitions_folder, p.program_folder() + L"/defs/00A1B2C3");
}

TEST(SetupInfoTest, AnUnreadableInstallerStateStillGivesFoldersAndTheIdentity) {
  InstalledProduct p(product_variant::installer);
  // Removing the product key makes the installer state unreadable. Load then returns false, yet
  // the folders, the persistent GUID and the persistent-folder reboot marker are still filled.
  p.delete_key(kSetupHklm, p.product_key());
  p.write_file(p.common_app_data() + L"/Vorel Software/Persistent Data/Vorel/Reboot.txt", "");
  SetupInfo info;
  EXPECT_FALSE(info.Load());
  EXPECT_EQ(info.data_folder, p.common_app_data() + L"/Vorel Software/Vorel");
  EXPECT_EQ(info.persistent_data_folder,
            p.common_app_data() + L"/Vorel Software/Persistent Data/Vorel");
  EXPECT_EQ(info.browser_data_folder, p.common_app_data() + L"/Vorel Software/MWBrowser");
  EXPECT_EQ(info.persistent_guid, L"9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a");
  EXPECT_TRUE(info.reboot_pending);
  // Fields that come from the installer state keep their defaults.
  EXPECT_EQ(info.program_folder, L"");
  EXPECT_EQ(info.install_guid, L"");
  EXPECT_EQ(info.edition, -1);
}

TEST(SetupInfoTest, APlatformProductIsDescribedByItsFrameworkIni) {
  InstalledProduct p(product_variant::platform);
  SetupInfo info;
  ASSERT_TRUE(info.Load());
  EXPECT_EQ(info.program_folder, p.program_folder());
  EXPECT_EQ(info.setup_folder, p.program_folder());
  // The platform branch reuses the program folder for the servers definition path.
  EXPECT_EQ(info.servers_def_path, p.program_folder());
  // The data folder of the product id with its code as module id.
  EXPECT_EQ(info.data_folder, p.common_app_data() + L"/Lunet/Lunet Antivirus Data");
  EXPECT_EQ(info.persistent_data_folder, p.common_app_data() + L"/Lunet/Persistent Data/Antivirus");
  EXPECT_EQ(info.definitions_folder, p.program_files() + L"/Lunet/Lunet Definitions");
  EXPECT_EQ(info.install_guid, L"5b2d7f1c-3a4e-4f6b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(info.cookie, L"lunet-cookie");
  EXPECT_EQ(info.psh, L"lunet-psh");
  EXPECT_EQ(info.gacid, L"lunet-gacid");
  EXPECT_EQ(info.edition, 24);
  EXPECT_EQ(info.real_edition, 24);
  EXPECT_TRUE(info.previous_editions.empty());
  EXPECT_TRUE(info.internal_build);
  EXPECT_TRUE(info.reboot_pending);  // the volatile flag of the product id
  EXPECT_TRUE(info.debug_logging);   // settings.ini of the data folder
  EXPECT_TRUE(is_upper_hex(info.hardware_id, 64));

  // Rewriting the framework ini with only a product directory leaves no install GUID and no
  // edition. Load still succeeds, the install GUID stays empty, and both editions stay -1.
  p.write_file(p.mireth_ini(L"lunet-av"), "[lunet-av]\r\nproduct-dir=Lunet Antivirus\r\n");
  SetupInfo bare;
  ASSERT_TRUE(bare.Load());
  EXPECT_EQ(bare.install_guid, L"");
  EXPECT_EQ(bare.edition, -1);
  EXPECT_EQ(bare.real_edition, -1);
}

TEST(SetupInfoTest, TheSharedInstanceIsLoadedOnce) {
  InstalledProduct p(product_variant::installer);
  // The first call loads the shared record; a second call returns the same pointer, so no second
  // load takes place.
  const auto first = SetupInfo::Instance();
  EXPECT_TRUE(first->loaded);
  EXPECT_EQ(first->info.edition, 1);
  EXPECT_EQ(SetupInfo::Instance(), first);
}

}  // namespace
}  // namespace vrl
