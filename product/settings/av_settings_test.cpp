/*
 * Tests how AvSettings chooses its store from the running version, a recorded choice and a process
 * override. It then round-trips values through the ini and registry stores directly, and through
 * detail::SettingsModule and settings::GetSettingsModule. Each test builds an InstalledProduct
 * layout (installer or platform variant) and adjusts its registry, files or injected faults before
 * constructing a store, because the choice is made in the constructor. The choice cases check both
 * which store was picked and what was recorded under "UseRegistry".
 */
#include "product/settings/av_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/process/process_storage.h"
#include "core/registry/registry.h"
#include "core/registry/registry_hklm.h"
#include "platform/unicode.h"
#include "product/settings/settings_module.h"
#include "testing/installed_product.h"

namespace vrl::caddiwex_settings {
namespace {

using testing::InstalledProduct;
using testing::product_variant;
constexpr win::HKEY HKLM = win::HKEY_LOCAL_MACHINE;

// Builds a RunningVersion DWORD the way pack_version would, with a fixed build of 100: packed(20,
// 7) is 0x14070064.
constexpr std::uint32_t packed(std::uint32_t major, std::uint32_t minor) {
  return major << 24 | minor << 16 | 100;
}

// The process-storage override, removed again when the object goes.
class ScopedUseRegistryEntry {
 public:
  // Registers a pointer to value_, so this object must outlive any store constructed while it
  // exists.
  explicit ScopedUseRegistryEntry(bool value) : value_(value) {
    storage::insert_entry_ForTesting("vrl::settings_av::UseRegistry", "bool", &value_);
  }
  ~ScopedUseRegistryEntry() {
    // A null pointer removes the entry, restoring the recorded or version-based choice.
    storage::insert_entry_ForTesting("vrl::settings_av::UseRegistry", "bool", nullptr);
  }

 private:
  bool value_;
};

TEST(AvSettingsTest, TheStoreIsChosenOnceFromTheRecordedChoiceOrTheRunningVersion) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> running;  // none: no "RunningVersion"
    // A "UseRegistry" DWORD recorded before construction; none leaves it absent.
    std::optional<std::uint32_t> use_registry;
    bool component_installed;
    // Makes the store's write of "UseRegistry" under properties fail.
    bool refuse_write;
    // Removes both the setup ini and its registry backup.
    bool unreadable_state;
    bool expect_registry;
    // The value expected under "UseRegistry" afterwards; none when nothing should be recorded.
    std::optional<std::uint32_t> expect_written;
  } cases[] = {
      {"20.6 with the component", packed(20, 6), {}, true, false, false, false, {}},
      {"20.6 without the component", packed(20, 6), {}, false, false, false, true, 1},
      {"20.7", packed(20, 7), {}, true, false, false, true, 1},
      {"21.1", packed(21, 1), {}, true, false, false, true, 1},
      {"21.1, write refused", packed(21, 1), {}, true, true, false, false, {}},
      {"recorded 0", packed(21, 1), 0, true, false, false, false, 0},
      {"recorded 1", packed(20, 6), 1, true, false, false, true, 1},
      {"unknown running version", {}, {}, false, false, false, false, {}},
      {"unreadable installer state", packed(20, 6), {}, false, false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledProduct p(product_variant::installer);
    const std::wstring properties = p.product_key() + L"\\properties";
    if (c.running)
      p.set_dword(HKLM, p.product_key() + L"\\Volatile", L"RunningVersion", *c.running);
    else
      p.delete_value(HKLM, p.product_key() + L"\\Volatile", L"RunningVersion");
    if (c.use_registry) p.set_dword(HKLM, properties, L"UseRegistry", *c.use_registry);
    if (!c.component_installed) {
      std::string setup = InstalledProduct::usable_setup_ini();
      // Replaces the 14 characters of "ais_gen_core=1", turning the component off in the setup
      // ini.
      setup.replace(setup.find("ais_gen_core=1"), 14, "ais_gen_core=0");
      p.write_file(p.setup_ini(), setup);
    }
    if (c.unreadable_state) {
      p.remove(p.setup_ini());
      // With the backup value also gone, the installer state cannot be read, so the running
      // version is unknown and the ini store is chosen.
      p.delete_value(HKLM, p.product_key(), L"SetupIniBackup");
    }
    // The refused write is the recording of the choice, so the store falls back to ini and nothing
    // is recorded.
    if (c.refuse_write) p.faults().refuse(registry_store::operation::set_value, properties);

    // The choice happens here, in the constructor.
    const AvSettings store;
    EXPECT_EQ(store.registry_mode(), c.expect_registry);
    if (c.expect_registry) {
      EXPECT_EQ(store.registry_key(), properties + L"\\settings");
      EXPECT_EQ(store.ini_path(), L"");
    } else {
      // In ini mode only the path is compared; registry_key() is empty by construction.
      EXPECT_EQ(store.ini_path(), p.data_folder() + L"/vorel5.ini");
    }
    std::uint32_t written = 0;
    const bool has_value =
        registry::read_dword_value(written, registry::key(HKLM, properties), L"UseRegistry");
    // Checks the recording in both directions: a value must exist exactly when one is expected,
    // such as 1 after a fresh registry choice or the preset 0.
    EXPECT_EQ(has_value, c.expect_written.has_value());
    if (c.expect_written && has_value) {
      EXPECT_EQ(written, *c.expect_written);
    }
  }
}

TEST(AvSettingsTest, TheProcessStorageEntryOverridesTheRecordedChoice) {
  InstalledProduct p(product_variant::installer);
  // The recorded 0 alone would pick the ini store; the override in the inner scope wins until it
  // is destroyed.
  p.set_dword(HKLM, p.product_key() + L"\\properties", L"UseRegistry", 0);
  {
    const ScopedUseRegistryEntry entry(true);
    EXPECT_TRUE(AvSettings().registry_mode());
  }
  // Once the entry is gone, the recorded 0 decides again.
  EXPECT_FALSE(AvSettings().registry_mode());
}

TEST(AvSettingsTest, TheIniStoreRoundTripsItsValues) {
  // The file is "vorel5.ini" for every brand, also beside a "settings.ini".
  InstalledProduct p(product_variant::platform);
  // Recording 0 forces the ini store regardless of the running version.
  p.set_dword(HKLM, p.product_key() + L"\\properties", L"UseRegistry", 0);
  const AvSettings store;
  ASSERT_FALSE(store.registry_mode());
  ASSERT_EQ(store.ini_path(), p.data_folder() + L"/vorel5.ini");

  // A value that needs more than 32 bits, round-tripped as decimal text.
  const std::int64_t filetime = 133500000000000000;
  EXPECT_EQ(store.WriteInt64(L"Support", L"BetaSupportLastUpload", filetime), 0u);
  EXPECT_EQ(store.ReadInt64(L"Support", L"BetaSupportLastUpload", 5), filetime);
  EXPECT_EQ(store.WriteInt64(L"Support", L"Negative", -2), 0u);
  EXPECT_EQ(store.ReadInt64(L"Support", L"Negative", 5), -2);
  // A key that was never written gives the default.
  EXPECT_EQ(store.ReadInt64(L"Support", L"Missing", 5), 5);

  const std::wstring ini = store.ini_path();
  // Overwrites the ini with hand-written values: a number wider than 32 bits, non-numeric and
  // out-of-range text, strings of 62 and 63 characters, and an empty value.
  p.write_file(ini,
               "[Common]\r\nEleven=12345678901\r\nWord=abc\r\nHuge=99999999999999999999\r\n"
               "Long62=" +
                   std::string(62, 'x') + "\r\nLong63=" + std::string(63, 'y') +
                   "\r\n"
                   "Empty=\r\n");
  // ReadInt keeps the low 32 bits of 12345678901, while ReadInt64 returns it whole.
  EXPECT_EQ(store.ReadInt(L"Common", L"Eleven", 0), static_cast<std::int32_t>(12345678901));
  EXPECT_EQ(store.ReadInt64(L"Common", L"Eleven", 0), 12345678901);
  EXPECT_EQ(store.ReadString(L"Common", L"Long62", L"d"), std::wstring(62, L'x'));
  EXPECT_EQ(store.ReadString(L"Common", L"Long63", L"d"), std::wstring(63, L'y'));
  // An empty value reads as missing for strings and numbers alike.
  EXPECT_EQ(store.ReadString(L"Common", L"Empty", L"d"), L"d");
  EXPECT_EQ(store.ReadInt(L"Common", L"Empty", 9), 9);
  for (const wchar_t* key : {L"Word", L"Huge"}) {
    // "Word" is not a number and "Huge" exceeds 64 bits; each must throw property_error with 13 or
    // 534, and returning a value counts as a failure.
    try {
      store.ReadInt64(L"Common", key, 0);
      ADD_FAILURE() << "no exception";
    } catch (const exceptions::property_error& e) {
      EXPECT_TRUE(e.code() == 13 || e.code() == 534) << e.code();
    }
  }
}

TEST(AvSettingsTest, TheRegistryStoreReadsBackWhatItWrites) {
  InstalledProduct p(product_variant::installer);
  const AvSettings store;
  ASSERT_TRUE(store.registry_mode());  // the layout runs 23.5
  const std::wstring section = store.registry_key() + L"\\Support";

  // In registry mode the value is stored as a REG_QWORD in the 64-bit view, which is checked
  // below.
  EXPECT_EQ(store.WriteInt64(L"Support", L"BetaSupportLastUpload", 133500000000000000), 0u);
  EXPECT_EQ(store.ReadInt64(L"Support", L"BetaSupportLastUpload", 5), 133500000000000000);
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  ASSERT_TRUE(registry::read_value_hklm(section.c_str(), L"BetaSupportLastUpload", data, &type,
                                        win::KEY_WOW64_64KEY));
  EXPECT_EQ(type, win::REG_QWORD);

  // Values set by another writer: a DWORD read by ReadInt, and a string read as a number through
  // ReadInt64's fallback to ReadString.
  p.set_dword(HKLM, section, L"Flag", 7);
  p.set_string(HKLM, section, L"Text", L"-42");
  EXPECT_EQ(store.ReadInt(L"Support", L"Flag", 0), 7);
  EXPECT_EQ(store.ReadInt64(L"Support", L"Text", 0), -42);
  EXPECT_EQ(store.ReadString(L"Support", L"Text", L""), L"-42");
  EXPECT_EQ(store.ReadInt(L"Support", L"Missing", 3), 3);
}

TEST(AvSettingsTest, FailedWritesAreReported) {
  InstalledProduct p(product_variant::installer);
  const AvSettings registry_store;
  ASSERT_TRUE(registry_store.registry_mode());
  // Refusing creation of the section key makes the write fail with a nonzero Win32 code.
  p.faults().refuse(registry_store::operation::create,
                    registry_store.registry_key() + L"\\Support");
  EXPECT_NE(registry_store.WriteInt64(L"Support", L"Value", 1), 0u);

  // An ini path in a folder that does not exist fails in the profile write.
  const AvSettings ini_store(p.root() + L"/no/such/folder/vorel5.ini", L"");
  EXPECT_NE(ini_store.WriteInt64(L"Support", L"Value", 1), 0u);
  // A store with neither a path nor a key: writes give ERROR_PATH_NOT_FOUND and reads give the
  // default.
  const AvSettings nowhere(L"", L"");
  EXPECT_NE(nowhere.WriteInt64(L"Support", L"Value", 1), 0u);
  EXPECT_EQ(nowhere.ReadInt64(L"Support", L"Value", 4), 4);
}

TEST(SettingsModuleTest, AValueWrittenReadsBackThroughEveryGetterInBothStores) {
  InstalledProduct p(product_variant::installer);
  const AvSettings registry_store;
  ASSERT_TRUE(registry_store.registry_mode());
  // An ini store over the same layout, so both stores receive the same cases.
  const AvSettings ini_store(p.data_folder() + L"/vorel5.ini", L"");
  struct Case {
    std::int64_t written;
    std::int32_t as_int;
    const wchar_t* as_text;
  } cases[] = {
      {1, 1, L"1"},
      {0, 0, L"0"},
      {-2, -2, L"-2"},
      {0x100000005, 5, L"4294967301"},  // cut to 32 bits, as the ini store does
      {133500000000000000, static_cast<std::int32_t>(133500000000000000), L"133500000000000000"},
  };
  // Each store runs every case through the module's getters, both by path and by text.
  for (const AvSettings* store : {&registry_store, &ini_store}) {
    detail::SettingsModule module(*store);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(store->registry_mode() ? "registry " : "ini ") +
                   std::to_string(c.written));
      const wchar_t* const text = L"avcfg://settings/Support/Value";
      const settings::PropertyPath path(text);
      // The module writes through WriteInt64, so the getters below read back what the store wrote.
      ASSERT_EQ(module.SetInt64ByText(text, c.written), 0);
      EXPECT_EQ(module.GetInt64(path, 7), c.written);
      EXPECT_EQ(module.GetInt(path, 7), c.as_int);
      EXPECT_EQ(module.GetIntByText(text, 7), c.as_int);
      // Each default is chosen opposite to the expected answer, so a getter that silently fell
      // back to its default would fail the check; the same holds for flag below.
      EXPECT_EQ(module.GetBool(path, c.as_int == 0), c.as_int != 0);
      bool flag = c.as_int == 0;
      EXPECT_EQ(module.QueryBoolByText(text, flag), 0);
      EXPECT_EQ(flag, c.as_int != 0);
      std::int32_t queried = 7;
      // No case expects 7, so an output that QueryInt left untouched would be caught.
      EXPECT_EQ(module.QueryInt(path, queried), 0);
      EXPECT_EQ(queried, c.as_int);
      EXPECT_EQ(module.GetString(path, L"dflt"), c.as_text);
    }
  }
  // A DWORD that another writer left reads as its unsigned text.
  p.set_dword(HKLM, registry_store.registry_key() + L"\\Support", L"Word", 0xFFFFFFFE);
  // A DWORD is zero-extended: the text and 64-bit reads give 4294967294, while the 32-bit cut
  // gives -2.
  EXPECT_EQ(registry_store.ReadString(L"Support", L"Word", L""), L"4294967294");
  EXPECT_EQ(registry_store.ReadInt(L"Support", L"Word", 0), -2);
  EXPECT_EQ(registry_store.ReadInt64(L"Support", L"Word", 0), 4294967294);
}

TEST(SettingsModuleTest, TheIniStoreRefusesNamesItsFormatCannotHold) {
  InstalledProduct p(product_variant::installer);
  const std::wstring ini = p.data_folder() + L"/vorel5.ini";
  // The module runs over an explicit ini store, independent of the "UseRegistry" choice.
  detail::SettingsModule module(AvSettings(ini, L""));
  // A valid write comes first, so the file exists and its content can be compared afterwards.
  ASSERT_EQ(module.SetInt64ByText(L"avcfg://settings/Support/Good", 1), 0);
  const std::string before = p.read_file(ini);
  for (const wchar_t* text : {L"avcfg://settings/Support/a=b", L"avcfg://settings/Support/[k",
                              L"avcfg://settings/[Support/k", L"avcfg://settings/Sup;port/k",
                              L"avcfg://settings/Support/ k", L"avcfg://settings/Support/x\ny"}) {
    SCOPED_TRACE(unicode::wide_to_utf8(text));
    // Each name holds a character or blank that the ini format cannot store. The write is refused
    // with ERROR_INVALID_PARAMETER, and the read gives its default.
    EXPECT_EQ(module.SetInt64ByText(text, 43), static_cast<int>(win::ERROR_INVALID_PARAMETER));
    EXPECT_EQ(module.GetInt64ByText(text, 5), 5);
  }
  // The refused writes left the file byte for byte as it was.
  EXPECT_EQ(p.read_file(ini), before);
}

TEST(SettingsModuleTest, TheModuleReadsAndWritesByPathAndText) {
  InstalledProduct p(product_variant::installer);
  // Forces the ini store for the process-wide module.
  p.set_dword(HKLM, p.product_key() + L"\\properties", L"UseRegistry", 0);
  const std::shared_ptr<settings::ISettingsModule> module = settings::GetSettingsModule();
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->Store().ini_path(), p.data_folder() + L"/vorel5.ini");

  const wchar_t* const path = L"avcfg://settings/Support/BetaSupportLastUpload";
  EXPECT_EQ(module->SetInt64ByText(path, 133500000000000000), 0);
  EXPECT_EQ(module->GetInt64ByText(path, 0), 133500000000000000);
  std::int64_t queried = 0;
  EXPECT_EQ(module->QueryInt64ByText(path, queried), 0);
  EXPECT_EQ(queried, 133500000000000000);
  // Only section and key count: an unknown scheme reads the same value.
  EXPECT_EQ(module->GetIntByText(L"unknown://x/Common/WriteFullDumps", 0), 1);
  bool flag = false;
  // Builds the same section and key through MakePropertyPath instead of text.
  EXPECT_EQ(module->QueryBool(settings::MakePropertyPath(settings::PredefinedStore::settings,
                                                         L"Common", L"WriteFullDumps"),
                              flag),
            0);
  EXPECT_TRUE(flag);
  // A missing key gives the default string.
  EXPECT_EQ(module->GetStringByText(L"avcfg://settings/Common/Missing", L"dflt"), L"dflt");
}

}  // namespace
}  // namespace vrl::caddiwex_settings
