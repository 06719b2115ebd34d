/*
 * Tests product_keys and the framework-ini look-ups against InstalledProduct. It sets up either an
 * installer-style vorel product or a platform lunet product, with registry values, files and a
 * fault log. The cases cover the keys and folders each variant gets and the order of the three
 * registry views. They also cover refused crafted folder values, stripping of blanks and quotes,
 * caching and retrying after a failure, and a 32-bit system. The last cases cover subkeys of other
 * product ids and the platform key's overrides.
 */
#include "product/product_keys.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/process/os_version.h"
#include "core/testing/expect_error.h"
#include "platform/unicode.h"
#include "product/mireth.h"
#include "testing/installed_product.h"

namespace vrl {
namespace {

using testing::InstalledProduct;
using testing::product_variant;
constexpr win::HKEY HKLM = win::HKEY_LOCAL_MACHINE;

TEST(ProductKeysTest, AnInstallerProductTakesItsKeysAndFoldersFromItsProductKey) {
  InstalledProduct p(product_variant::installer);
  EXPECT_EQ(get_company_registry_key(), L"SOFTWARE\\Vorel Software");
  EXPECT_EQ(get_current_product_registry_key(), L"SOFTWARE\\Vorel Software\\Vorel");
  EXPECT_EQ(get_persistent_storage_key_name(), L"VorelPersistentStorage");
  EXPECT_EQ(get_current_product_data_folder(), p.data_folder());
  EXPECT_EQ(get_current_product_program_folder(), p.program_folder());
  // The expected value assumes a 64-bit system, so the x86 folder is the program folder plus
  // "x86".
  EXPECT_EQ(get_current_product_program_folder_x86(), p.program_folder() + L"/x86");
  EXPECT_EQ(get_company_data_root(), p.common_app_data() + L"/Vorel Software");
  EXPECT_EQ(get_product_persistent_data_folder(),
            p.common_app_data() + L"/Vorel Software/Persistent Data/Vorel");
  // The installer variant is Brand::vorel, which uses "vorel5.ini".
  EXPECT_EQ(get_product_settings_ini_name(), L"vorel5.ini");

  // Cached: a moved folder is not followed.
  p.set_string(HKLM, p.product_key(), L"DataFolder", p.root() + L"/moved");
  EXPECT_EQ(get_current_product_data_folder(), p.data_folder());
}

// In this process the own view is the 64-bit one, so it and the 64-bit view open the same path.
TEST(ProductKeysTest, FolderValuesAreReadInTheOwnThe64BitAndThe32BitView) {
  InstalledProduct p(product_variant::installer);
  const std::wstring fallback = p.common_app_data() + L"/Vorel Software/Vorel";
  struct Case {
    const char* name;
    const wchar_t* own;    // the process's own view, which is the 64-bit one
    const wchar_t* wow32;  // the 32-bit view
    bool refuse_own;       // the own and 64-bit views cannot be opened
    std::wstring expected;
  } cases[] = {
      {"own view", L"/own", nullptr, false, L"/own"},
      {"own view wins", L"/own", L"/wow", false, L"/own"},
      {"32-bit view last", nullptr, L"/wow", false, L"/wow"},
      {"refused views move on", L"/own", L"/wow", true, L"/wow"},
      {"no view", nullptr, nullptr, false, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs empty caches; otherwise every case would get the first case's folder.
    InstalledProduct::reset_caches();
    p.faults().clear();
    // Both views are cleared first so that values from the previous case don't carry over.
    p.delete_value(HKLM, p.product_key(), L"DataFolder");
    p.delete_value(HKLM, p.product_key(), L"DataFolder", win::KEY_WOW64_32KEY);
    if (c.own) p.set_string(HKLM, p.product_key(), L"DataFolder", c.own);
    if (c.wow32) p.set_string(HKLM, p.product_key(), L"DataFolder", c.wow32, win::KEY_WOW64_32KEY);
    // Cleared again after the setup writes, so the log holds only the look-up's own calls.
    p.faults().clear();
    // Refusing opens of the product key path hits both the own view and the 64-bit view, which
    // share that path. The 32-bit view's WOW6432Node path still opens.
    if (c.refuse_own) p.faults().refuse(registry_store::operation::open, p.product_key());
    EXPECT_EQ(get_current_product_data_folder(), c.expected);
  }
  // The order of the attempts: own view, 64-bit view, 32-bit view.
  std::vector<std::wstring> opened;
  // The log holds only the last case, "no view", in which all three views are tried in order.
  for (const registry_store::call& c : p.faults().calls(registry_store::operation::open))
    opened.push_back(c.path);
  EXPECT_EQ(opened, (std::vector<std::wstring>{L"SOFTWARE\\Vorel Software\\Vorel",
                                               L"SOFTWARE\\Vorel Software\\Vorel",
                                               L"SOFTWARE\\WOW6432Node\\Vorel Software\\Vorel"}));
}

TEST(ProductKeysTest, CraftedFolderValuesAreNotFollowed) {
  InstalledProduct p(product_variant::installer);
  const std::wstring fallback = p.common_app_data() + L"/Vorel Software/Vorel";
  // The empty value, a relative path, paths climbing with "..", and a quoted climb all fail in
  // every view, so the data folder falls back to company / short name.
  for (const wchar_t* crafted :
       {L"", L"relative/data", L"/var/lib/../../etc", L"/x/..", L"\"/x/../..\""}) {
    InstalledProduct::reset_caches();
    p.set_string(HKLM, p.product_key(), L"DataFolder", crafted);
    EXPECT_EQ(get_current_product_data_folder(), fallback);
  }
  // A non-platform product has no fallback for a refused ProgramFolder, so the look-up throws 192.
  p.set_string(HKLM, p.product_key(), L"ProgramFolder", L"../../bin");
  testing::ExpectError([] { get_current_product_program_folder(); }, 192,
                       "Unable to determine program folder of product 'vorel-av'!");
}

// Blanks and quotes around a value pass the check, and must not reach the
// joins: every folder stays absolute.
TEST(ProductKeysTest, FolderValuesAreUsedWithoutTheirBlanksAndQuotes) {
  InstalledProduct p(product_variant::installer);
  // Three ways of writing the same absolute folder: in quotes, after a blank, and after a tab, in
  // quotes, with a trailing blank.
  for (const std::wstring& spelled : {L"\"" + p.data_folder() + L"\"", L" " + p.data_folder(),
                                      L"\t\"" + p.data_folder() + L"\" "}) {
    InstalledProduct::reset_caches();
    p.set_string(HKLM, p.product_key(), L"DataFolder", spelled);
    p.set_string(HKLM, p.product_key(), L"ProgramFolder", spelled);
    EXPECT_EQ(get_current_product_data_folder(), p.data_folder());
    // ProgramFolder holds the data folder too, so the x86 folder is the stripped data folder plus
    // "x86".
    EXPECT_EQ(get_current_product_program_folder_x86(), p.data_folder() + L"/x86");
  }
}

TEST(MirethTest, FrameworkFolderValuesAreUsedWithoutTheirBlanksAndQuotes) {
  InstalledProduct p(product_variant::platform);
  const std::string root = unicode::wide_to_utf8(p.root());
  const std::wstring key = L"SYSTEM\\Software\\Lunet\\Mireth";
  // The ini values carry a leading blank and quotes. The program dir joins company-install-path
  // and product-dir, and the data dir joins common app data, company and program-data-dir.
  p.write_file(p.mireth_ini(L"lunet-av"),
               "[lunet-av]\r\nproduct-dir=\"Lunet Antivirus\"\r\n"
               "company-install-path= " +
                   root +
                   "/opt/Lunet\r\n"
                   "program-data-dir= \"Lunet Data\"\r\n");
  EXPECT_EQ(get_mireth_program_dir(L"lunet-av"), p.root() + L"/opt/Lunet/Lunet Antivirus");
  EXPECT_EQ(get_mireth_data_dir(L"lunet-av", L""), p.common_app_data() + L"/Lunet/Lunet Data");
  // Quotes around company-install-path alone are stripped as well.
  p.write_file(p.mireth_ini(L"lunet-av"),
               "[lunet-av]\r\nproduct-dir=Lunet Antivirus\r\n"
               "company-install-path=\"" +
                   root + "/opt/Lunet\"\r\n");
  EXPECT_EQ(get_mireth_program_dir(L"lunet-av"), p.root() + L"/opt/Lunet/Lunet Antivirus");

  // The platform key's override loses its blank and quotes in the same way.
  p.set_string(HKLM, key, L"OverrideDataFolder", L" \"" + p.root() + L"/elsewhere\"");
  EXPECT_EQ(get_mireth_data_root(Brand::lunet), p.root() + L"/elsewhere");
}

TEST(ProductKeysTest, AMissingProgramFolderRaisesAndIsTriedAgain) {
  InstalledProduct p(product_variant::installer);
  p.delete_value(HKLM, p.product_key(), L"ProgramFolder");
  // The x86 look-up builds on the program folder, so it throws the program folder's error.
  testing::ExpectError([] { get_current_product_program_folder_x86(); }, 192,
                       "Unable to determine program folder of product 'vorel-av'!");
  p.set_string(HKLM, p.product_key(), L"ProgramFolder", L"/opt/again");
  // No cache reset happens here; the failed computation left the cache empty, so this call reads
  // the new value.
  EXPECT_EQ(get_current_product_program_folder(), L"/opt/again");
}

TEST(ProductKeysTest, A32BitSystemHasNoX86Folder) {
  InstalledProduct p(product_variant::installer);
  // Copies the current OS record and changes only native_platform, so the code under test sees a
  // 32-bit system.
  auto record = std::make_shared<environment::os_version::detail::os_version_private>(
      *environment::os_version::instance());
  record->native_platform = environment::platform::x86;
  environment::os_version::detail::set_record_ForTesting(record);
  EXPECT_EQ(get_current_product_program_folder_x86(), p.program_folder());
  // Puts the real record back for later tests.
  environment::os_version::detail::set_record_ForTesting(nullptr);
}

TEST(ProductKeysTest, RegistrySubkeysOfProductIds) {
  InstalledProduct p(product_variant::installer);
  struct Case {
    const wchar_t* product_id;
    const wchar_t* expected;
  } cases[] = {
      {L"kyo-vpn", L"SOFTWARE\\Kyo\\Tunnelway"},
      {L"velquist-nvlo", L"SOFTWARE\\Velquist\\Fesk"},
      {L"tibrol-av", L"SOFTWARE\\Tibrol\\Vorel"},  // type 0 takes the running brand's name
      {L"lunet-opt", L"SOFTWARE\\Lunet\\Cleanup"},
      {L"vorel-pvl", L"SOFTWARE\\Vorel Software\\Purvexal"},
      {L"brisca-suite", L"SOFTWARE\\Brisca\\Suite"},
      {L"vorel-mireth", L"SYSTEM\\Software\\Vorel Software\\Mireth"},
  };
  // tibrol-av gets "Vorel" because type 0 takes the running brand's short name; vorel-mireth gets
  // the platform key.
  for (const Case& c : cases) EXPECT_EQ(get_product_registry_key(c.product_id), c.expected);
  // velquist has no VPN name, and the other two ids give no product name or no company. Each one
  // throws exceptions::fatal 192 with the id in the message.
  for (const wchar_t* id : {L"velquist-vpn", L"vorel-lox", L"nobrand-av"}) {
    try {
      get_product_registry_key(id);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "no exception";
    } catch (const exceptions::fatal& e) {
      EXPECT_EQ(e.code(), 192);
      EXPECT_EQ(std::string(e.what()),
                "Unable to determine registry subkey for product '" + to_utf8(id) + "'!");
    }
  }
}

TEST(ProductKeysTest, APlatformProductTakesItsKeysAndFoldersFromItsFrameworkIni) {
  InstalledProduct p(product_variant::platform);
  // The key comes from the framework ini for the running module, not from SOFTWARE\<company>.
  EXPECT_EQ(get_current_product_registry_key(), L"Software\\Lunet\\Lunet UI");
  // lunet's key_prefix plus "PersistentStorage".
  EXPECT_EQ(get_persistent_storage_key_name(), L"LunetPersistentStorage");
  // Type 0 with a module id: the module's "data-dir" in the suite's ini.
  EXPECT_EQ(get_current_product_data_folder(), p.data_folder());
  EXPECT_EQ(get_current_product_program_folder(), p.program_folder());
  // lunet's short name is "Antivirus", so the persistent folder ends with it.
  EXPECT_EQ(get_product_persistent_data_folder(),
            p.common_app_data() + L"/Lunet/Persistent Data/Antivirus");
  // Only Brand::vorel gets "vorel5.ini".
  EXPECT_EQ(get_product_settings_ini_name(), L"settings.ini");
  // The framework ini's key is asked first, also for other products.
  EXPECT_EQ(get_product_registry_key(L"lunet-opt"), L"SOFTWARE\\Lunet\\Cleanup");
}

TEST(ProductKeysTest, APlatformProductWithoutProductDirHasNoProgramFolder) {
  InstalledProduct p(product_variant::platform);
  // A section without product-dir gives an empty program dir. The registry ProgramFolder set next
  // is never read for a platform product, so the look-up throws.
  p.write_file(p.mireth_ini(L"lunet-av"), "[lunet-av]\r\ncompany-install-path=/opt/Lunet\r\n");
  p.set_string(HKLM, p.product_key(), L"ProgramFolder", L"/opt/ignored");
  testing::ExpectError([] { get_current_product_program_folder(); }, 192,
                       "Unable to determine program folder of product 'lunet-av'!");
}

TEST(MirethTest, FolderValuesOfTheFrameworkIni) {
  InstalledProduct p(product_variant::platform);
  const std::wstring company_data = p.common_app_data() + L"/Lunet";
  EXPECT_EQ(get_mireth_ini_path(L"lunet-av"), p.mireth_ini(L"lunet-av"));
  // A product's data dir is common app data / company / its program-data-dir.
  EXPECT_EQ(get_mireth_data_dir(L"lunet-av", L""), company_data + L"/Lunet Antivirus Data");
  // With a module id, the data dir comes from the module's section in the suite's ini.
  EXPECT_EQ(get_mireth_data_dir(L"lunet-suite", L"lunet-ui"), company_data + L"/Lunet UI Data");
  // Without "program-data-dir", "product-dir" names the data folder.
  EXPECT_EQ(get_mireth_data_dir(L"lunet-suite", L"other"), company_data + L"/Lunet Suite");
  // A product without an ini gives an empty string, not an error.
  EXPECT_EQ(get_mireth_data_dir(L"lunet-none", L""), L"");
  // Without "company-install-path": the native program files and the company.
  EXPECT_EQ(get_mireth_program_dir(L"lunet-suite"), p.program_files() + L"/Lunet/Lunet Suite");
  EXPECT_EQ(get_mireth_product_registry_subkey(L"lunet-av", L""),
            L"Software\\Lunet\\Lunet Antivirus");
  EXPECT_EQ(get_mireth_product_registry_subkey(L"lunet-av", L"missing"), L"");
  // The edition comes from the ini; a product without one gives -1.
  EXPECT_EQ(get_mireth_edition(L"lunet-av"), 24);
  EXPECT_EQ(get_mireth_edition(L"lunet-suite"), -1);
  EXPECT_TRUE(is_in_mireth_group(L"lunet-av", L"ais_gen_core"));
  EXPECT_FALSE(is_in_mireth_group(L"lunet-av", L"firewall"));
  EXPECT_EQ(get_defs_product_id(), L"lunet-av-vps");
  EXPECT_EQ(get_product_mireth_common_files_dir(L"lunet-av"), p.mireth_common_files(L"lunet-av"));
  // An empty product id throws -1 instead of returning an empty folder.
  testing::ExpectError([] { get_product_mireth_common_files_dir(L""); }, -1,
                       "Empty product id for get_product_mireth_common_files_dir.");

  // Crafted parts of the framework ini are not followed.
  p.write_file(p.mireth_ini(L"lunet-suite"),
               "[lunet-suite]\r\nproduct-dir=../../../etc\r\nprogram-data-dir=/etc\r\n"
               "[lunet-ui]\r\ndata-dir=..\\..\r\n");
  // A product-dir that climbs with ".." empties the program dir, and the module's climbing
  // data-dir empties its data dir.
  EXPECT_EQ(get_mireth_program_dir(L"lunet-suite"), L"");
  EXPECT_EQ(get_mireth_data_dir(L"lunet-suite", L"lunet-ui"), L"");
}

TEST(MirethTest, ThePlatformKeyOverridesTheDataAndCommonFilesRoots) {
  InstalledProduct p(product_variant::platform);
  const std::wstring key = L"SYSTEM\\Software\\Lunet\\Mireth";
  // The platform key sits under SYSTEM\Software and the brand's company.
  EXPECT_EQ(get_mireth_registry_key(Brand::lunet), key);
  EXPECT_EQ(get_mireth_data_root(Brand::lunet), p.mireth_data_root());
  // Without an override, the common files root is common files / company / "Mireth".
  EXPECT_EQ(get_mireth_common_files_root(Brand::lunet), p.common_files() + L"/Lunet/Mireth");

  const std::wstring elsewhere = p.root() + L"/elsewhere";
  // OverrideDataFolder moves the root the ini is read from, and OverrideProgramFolder moves the
  // common files root.
  p.set_string(HKLM, key, L"OverrideDataFolder", elsewhere);
  p.set_string(HKLM, key, L"OverrideProgramFolder", elsewhere + L"/common");
  p.write_file(elsewhere + L"/lunet-av/mireth.ini", "[lunet-av]\r\nproduct-dir=Moved\r\n");
  EXPECT_EQ(get_mireth_ini_path(L"lunet-av"), elsewhere + L"/lunet-av/mireth.ini");
  // The moved ini's product-dir has no company-install-path, so it is joined to the native program
  // files and the company.
  EXPECT_EQ(get_mireth_program_dir(L"lunet-av"), p.program_files() + L"/Lunet/Moved");
  EXPECT_EQ(get_product_mireth_common_files_dir(L"lunet-av"), elsewhere + L"/common/lunet-av");
  // Another brand's key is its own.
  EXPECT_EQ(get_mireth_data_root(Brand::brisca), p.common_app_data() + L"/Brisca/Mireth");

  // A relative override is not followed, and the default data root is returned again.
  p.set_string(HKLM, key, L"OverrideDataFolder", L"relative");
  EXPECT_EQ(get_mireth_data_root(Brand::lunet), p.mireth_data_root());
}

}  // namespace
}  // namespace vrl
