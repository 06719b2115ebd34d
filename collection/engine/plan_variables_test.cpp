/*
 * Tests the expansion of plan paths, the definition of plan variables from elements, the splitting
 * of registry paths and the parsing of OS lists, against an installed product set up in a scratch
 * registry and folder root. The fixture works on the process's single Environment, so it clears
 * the variable map both before and after each test. It also removes the single-letter names the
 * tests define from the process environment, and puts them back afterwards, because the
 * environment is expanded first and would override them. Small helpers expand text, catch a
 * failure's message, and parse and define a variable element.
 */
#include "collection/engine/plan_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "collection/engine/registry_info.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/engine_log.h"
#include "core/exceptions.h"
#include "core/files/known_folders.h"
#include "core/testing/temp_folder.h"
#include "platform/win32.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
namespace {

using win::HKEY_LOCAL_MACHINE;

// An installed product in a scratch registry and folder root, and a clean
// variable map; the OS name table built as the program's start builds it.
class PlanVariablesTest : public ::testing::Test {
 protected:
  // The OS name table is built first because ParseOsList and the plan code need it.
  // clearForTesting is called because the singleton keeps variables from earlier tests.
  PlanVariablesTest() : product_(testing::product_variant::installer) {
    init_os_string_ids();
    env_ = Environment::instance();
    env_->clearForTesting();
    // The process's environment comes first: the names the tests define
    // must not stand there (a shell's B=/x would win).
    for (const char* name : kNames) {
      // Only names that were set are saved. The destructor restores those values, and a name that
      // was unset before the test stays unset afterwards.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  // Clearing again stops this test's variables from leaking into the next test, which gets the
  // same Environment instance.
  ~PlanVariablesTest() override {
    env_->clearForTesting();
    // The overwrite flag 1 puts each saved value back even if a test set that name again.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // These are the names %A% to %F% that the registry test defines as plan variables.
  static constexpr const char* kNames[] = {"A", "B", "C", "D", "E", "F"};
  std::vector<std::pair<std::string, std::string>> saved_;

  std::wstring expand(const std::wstring& text) { return env_->expandPath(text.c_str()); }
  // The message of the expansion's failure; empty when it did not fail.
  std::string failure(const std::wstring& text) {
    try {
      expand(text);
    } catch (const exceptions::error& e) {
      return e.what();
    }
    return {};
  }
  void define(const std::wstring& xml) {
    const XmlNode element = XmlNode::parseString(xml);
    // A fatal assertion inside this void helper returns from define only. The calling test records
    // the failure and then continues.
    ASSERT_FALSE(element.isEmpty()) << to_utf8(xml);
    DefineVariable(element);
  }

  testing::InstalledProduct product_;
  std::shared_ptr<Environment> env_;
};

// Trace: %Dumps% becomes the custom value. The shell-folder pass then replaces
// %CSIDL_COMMON_APPDATA% and the product pass replaces %VrlDataDirectory%, because both passes
// come after the custom one.
TEST_F(PlanVariablesTest, SourcesAreReplacedInTheirFixedOrder) {
  const std::wstring common = files::get_special_folder(win::CSIDL_COMMON_APPDATA);
  // A custom value may hold shell-folder and product names; they follow it.
  env_->addCustomVariable(L"%Dumps%", L"%CSIDL_COMMON_APPDATA%/Vorel/%VrlDataDirectory%");
  EXPECT_EQ(expand(L"%Dumps%/x"), common + L"/Vorel/" + product_.data_folder() + L"/x");
  // The environment came first, so a Windows name inside a custom value stays.
  testing::ScopedEnv set("VRL_PLAN_TEST", "/from/env");
  // %Indirect% turns into %VRL_PLAN_TEST% only after the environment pass has already run. The
  // name is therefore left in place, and the leftover "%" makes the expansion fail.
  env_->addCustomVariable(L"%Indirect%", L"%VRL_PLAN_TEST%");
  EXPECT_EQ(expand(L"%VRL_PLAN_TEST%"), L"/from/env");
  EXPECT_EQ(failure(L"%Indirect%"), "unable to expand %VRL_PLAN_TEST%");
  // Custom names are case-sensitive; built-in ones too.
  EXPECT_EQ(failure(L"%dumps%"), "unable to expand %dumps%");
  // A built-in product name, spelled exactly, expands to the installed product's program folder.
  EXPECT_EQ(expand(L"%VrlProgramDirectoryRoot%"), product_.program_folder());
}

TEST_F(PlanVariablesTest, QuotesLeaveCustomValuesAndOnlyPercentFourMayRemain) {
  testing::EngineLog log;
  // The log records the value with its quotes. The expansion below drops them from the substituted
  // text.
  env_->addCustomVariable(L"%Quoted%", L"\"/opt/with space\"");
  EXPECT_TRUE(log.has("[info", "added custom variable '%Quoted%': '\"/opt/with space\"'"));
  EXPECT_EQ(expand(L"%Quoted%/log"), L"/opt/with space/log");
  EXPECT_EQ(expand(L"tool %4 /x"), L"tool %4 /x");
  EXPECT_EQ(expand(L"plain text"), L"plain text");
  EXPECT_TRUE(log.has("[info", "path 'plain text' expanded to 'plain text'"));
  // %Quoted% is replaced before the check for a leftover "%". The message therefore shows the
  // expanded path, and %1 alone causes the failure.
  EXPECT_EQ(failure(L"%Quoted% %1 %4"), "unable to expand /opt/with space %1 %4");
  // Null text gives an empty result without throwing.
  EXPECT_EQ(env_->expandPath(nullptr), L"");
  // Redefining replaces.
  env_->addCustomVariable(L"%Quoted%", L"/new");
  EXPECT_EQ(expand(L"%Quoted%"), L"/new");
}

TEST_F(PlanVariablesTest, AnEmptyPersistentDataFolderExpandsToNothing) {
  env_->setPersistentDataPathForTesting(L"/var/lib/Vorel/Persistent Data");
  EXPECT_EQ(expand(L"%VrlPersistentDataPath%/x"), L"/var/lib/Vorel/Persistent Data/x");
  // No installed product: the record holds no folder, which is a value.
  env_->setPersistentDataPathForTesting(L"");
  EXPECT_EQ(expand(L"[%VrlPersistentDataPath%]"), L"[]");
  // A record that cannot be read leaves the name, and the expansion fails.
  env_->setPersistentDataPathForTesting(std::nullopt);
  EXPECT_EQ(failure(L"%VrlPersistentDataPath%"), "unable to expand %VrlPersistentDataPath%");
}

// Every Windows name is removed from the environment so that the aliases apply. HOME and TMPDIR
// are given known values so the expected results can be fixed.
TEST_F(PlanVariablesTest, WindowsAliasesStandInForNamesTheEnvironmentLeaves) {
  testing::ScopedEnv noRoot("SystemRoot", nullptr), noWindir("windir", nullptr);
  testing::ScopedEnv noData("ProgramData", nullptr), noAll("ALLUSERSPROFILE", nullptr);
  testing::ScopedEnv noProfile("USERPROFILE", nullptr), noTmp("TMP", nullptr);
  testing::ScopedEnv noTemp("TEMP", nullptr), home("HOME", "/home/tester");
  testing::ScopedEnv tmpdir("TMPDIR", "/scratch");
  const std::wstring windows = files::get_special_folder(win::CSIDL_WINDOWS);
  const std::wstring common = files::get_special_folder(win::CSIDL_COMMON_APPDATA);
  struct Case {
    const wchar_t* text;
    std::wstring expanded;
  };
  // The cases %WINDIR% and %allusersprofile% show that alias names are matched without regard to
  // letter case.
  const Case cases[] = {
      {L"%SystemRoot%/x", windows + L"/x"},
      {L"%WINDIR%", windows},
      {L"%ProgramData%", common},
      {L"%allusersprofile%", common},
      {L"%USERPROFILE%/.cache", L"/home/tester/.cache"},
      {L"%TMP%|%TEMP%", L"/scratch|/scratch"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.text), c.expanded) << to_utf8(c.text);
  {
    // TMPDIR is unset only inside this scope, so TEMP falls back to /tmp. The ScopedEnv restores
    // TMPDIR when the block ends.
    testing::ScopedEnv unsetTmpdir("TMPDIR", nullptr);
    EXPECT_EQ(expand(L"%TEMP%"), L"/tmp");
  }
  // A variable the machine sets wins over its alias.
  testing::ScopedEnv set("SystemRoot", "/set/by/machine");
  // The environment pass runs before the alias pass, so a value the machine sets is used and the
  // alias is never consulted.
  EXPECT_EQ(expand(L"%SystemRoot%"), L"/set/by/machine");
}

// Each stored value pins one branch of RegistryInfo::readValue, which reads the 64-bit view first
// and falls back to the 32-bit view.
TEST_F(PlanVariablesTest, RegistryVariablesFallBackToThe32BitViewAndToTheirDefault) {
  product_.set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plan", L"Only32", L"/from/32",
                      win::KEY_WOW64_32KEY);
  // An empty 64-bit value counts as missing, so %B% takes the 32-bit value "/also/32".
  product_.set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plan", L"Empty64", L"");
  product_.set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plan", L"Empty64", L"/also/32",
                      win::KEY_WOW64_32KEY);
  product_.set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plan", L"Both", L"/native");
  product_.set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plan", L"Both", L"/wow",
                      win::KEY_WOW64_32KEY);
  // The attributes shared by every registry element; each call below appends its own name and
  // value.
  const wchar_t* const head =
      L"<variable source=\"registry\" type=\"REG_SZ\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Plan\" ";
  define(std::wstring(head) + L"name=\"%A%\" value=\"Only32\"/>");
  define(std::wstring(head) + L"name=\"%B%\" value=\"Empty64\"/>");
  define(std::wstring(head) + L"name=\"%C%\" value=\"Both\"/>");
  define(std::wstring(head) +
         L"name=\"%D%\" value=\"Missing\" default=\"%CSIDL_COMMON_APPDATA%/Dflt\"/>");
  // Without a default, a missing value leaves %E% undefined, so expanding it fails rather than
  // producing nothing.
  define(std::wstring(head) + L"name=\"%E%\" value=\"Missing\"/>");
  // Attribute names written in other letter cases (SOURCE, Name) still define the variable.
  define(L"<variable SOURCE=\"constant\" Name=\"%F%\" value=\"fixed\"/>");
  EXPECT_EQ(expand(L"%A%|%B%|%C%|%F%"), L"/from/32|/also/32|/native|fixed");
  EXPECT_EQ(expand(L"%D%"), files::get_special_folder(win::CSIDL_COMMON_APPDATA) + L"/Dflt");
  EXPECT_EQ(failure(L"%E%"), "unable to expand %E%");
}

// Each case must leave %V% undefined, which is why every later case can still expect the same
// failure. The error is logged under the name of the function that rejected the element.
TEST_F(PlanVariablesTest, AVariableThatCannotBeDefinedIsLoggedAndSkipped) {
  testing::EngineLog log;
  struct Case {
    const wchar_t* xml;
    const char* logged;
  };
  const Case cases[] = {
      {L"<variable source=\"other\" name=\"%V%\" value=\"x\"/>", "XmlProcessor::processVariable"},
      {L"<variable name=\"%V%\" value=\"x\"/>", "XmlProcessor::processVariable"},
      {L"<variable source=\"registry\" type=\"REG_DWORD\" name=\"%V%\" "
       L"path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\" value=\"x\" default=\"d\"/>",
       "XmlProcessor::processVariable"},
      {L"<variable source=\"registry\" type=\"REG_SZ\" name=\"%V%\" path=\"NoBackslash\" "
       L"value=\"x\" default=\"d\"/>",
       "RegistryInfo::separateKey"},
      {L"<variable source=\"registry\" type=\"REG_SZ\" name=\"%V%\" "
       L"path=\"hkey_local_machine\\SOFTWARE\" value=\"x\" default=\"d\"/>",
       "RegistryInfo::separateKey"},
  };
  for (const Case& c : cases) {
    define(c.xml);
    EXPECT_TRUE(log.has("[error", c.logged)) << to_utf8(c.xml);
    EXPECT_EQ(failure(L"%V%"), "unable to expand %V%") << to_utf8(c.xml);
  }
  // After all the skipped elements, a valid one still defines %V%, so one bad element does not
  // stop later definitions.
  define(L"<variable source=\"constant\" name=\"%V%\" value=\"next\"/>");
  EXPECT_EQ(expand(L"%V%"), L"next");
}

// Codes 11 and 13 are the values separateKey throws for a path without a backslash and for an
// unknown hive name.
TEST(RegistryInfoTest, SeparateKeyNamesTheHiveOrFailsWithItsCode) {
  struct Case {
    std::wstring path;
    int code;  // 0: accepted
    win::HKEY hive;
    std::wstring rest;
  };
  // Hive names must match exactly, so the lower-case name and "HKLM" are rejected with 13. A
  // trailing backslash leaves an empty key path.
  const Case cases[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", 0, win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\X"},
      {L"HKEY_CURRENT_USER\\A", 0, win::HKEY_CURRENT_USER, L"A"},
      {L"HKEY_CLASSES_ROOT\\", 0, win::HKEY_CLASSES_ROOT, L""},
      {L"HKEY_USERS\\S", 0, win::HKEY_USERS, L"S"},
      {L"HKEY_LOCAL_MACHINE", 11, {}, L""},
      {L"hkey_local_machine\\SOFTWARE", 13, {}, L""},
      {L"HKLM\\SOFTWARE", 13, {}, L""},
  };
  for (const Case& c : cases) {
    std::wstring path = c.path;
    if (c.code == 0) {
      EXPECT_EQ(RegistryInfo::separateKey(path), c.hive);
      EXPECT_EQ(path, c.rest);
      continue;
    }
    try {
      RegistryInfo::separateKey(path);
      // This line is reached only if separateKey did not throw for a path it should have rejected.
      ADD_FAILURE() << "accepted " << to_utf8(c.path);
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), c.code) << to_utf8(c.path);
      EXPECT_STREQ(e.what(), "RegistryInfo::separateKey");
    }
  }
  EXPECT_EQ(RegistryInfo::splitLast(L"a\\b\\c"),
            std::make_pair(std::wstring(L"a\\b"), std::wstring(L"c")));
  EXPECT_EQ(RegistryInfo::splitLast(L"abc"), std::make_pair(std::wstring(L"abc"), std::wstring()));
}

// A full path that names an existing key is kept whole as the key path, with an empty value name.
TEST_F(PlanVariablesTest, AFullPathNamesAKeyOrAValue) {
  product_.set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Plan\\Sub", L"Val", L"v");
  const RegistryInfo key(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Plan\\Sub");
  EXPECT_EQ(key.keyPath(), L"SOFTWARE\\Plan\\Sub");
  EXPECT_EQ(key.valueName(), L"");
  EXPECT_TRUE(RegistryInfo::exists(key));
  const RegistryInfo value(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Plan\\Sub\\Val");
  EXPECT_EQ(value.keyPath(), L"SOFTWARE\\Plan\\Sub");
  EXPECT_EQ(value.valueName(), L"Val");
  EXPECT_TRUE(RegistryInfo::exists(value));
  // A path that names neither a key nor a value stays whole as a key path, and exists reports
  // false for it.
  const RegistryInfo missing(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Plan\\Sub\\Nothing");
  EXPECT_EQ(missing.keyPath(), L"SOFTWARE\\Plan\\Sub\\Nothing");
  EXPECT_FALSE(RegistryInfo::exists(missing));
}

TEST(OsListTest, ListsAndRangesAdmitTheirIds) {
  init_os_string_ids();
  struct Case {
    const wchar_t* list;
    std::optional<std::set<int>> ids;
  };
  using S = std::set<int>;
  // These cases fix the rules: empty entries and repeated names are ignored, and a reversed range
  // admits nothing. An empty end of a range stretches to xp or win10, and one unknown or untrimmed
  // name rejects the whole list.
  const Case cases[] = {
      {L"win10", S{6}},
      {L"WIN10", S{6}},
      {L"xp;win7", S{1, 3}},
      {L"win7-win81", S{3, 4, 5}},
      {L"win8-win7", S{}},
      {L"-win7", S{1, 2, 3}},
      {L"win8-", S{4, 5, 6}},
      {L"-", S{1, 2, 3, 4, 5, 6}},
      {L"win7-win8-win10", S{3}},
      {L";;vista;;vista;", S{2}},
      {L"", S{}},
      {L"win7; win8", std::nullopt},  // names are not trimmed
      {L"win11", std::nullopt},
      {L"win7-mac", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOsList(c.list), c.ids) << to_utf8(c.list);
}

// The version pairs 5.0 and 6.4 fall outside the table and map to Other. On this platform
// RunningOsId reports Win10.
TEST(OsListTest, VersionsMapToTheirIdsAndThisSystemIsWin10) {
  struct Case {
    std::uint32_t major, minor;
    OperatingSystem::Id id;
  };
  const Case cases[] = {
      {5, 1, OperatingSystem::XP},     {5, 2, OperatingSystem::XP},
      {6, 0, OperatingSystem::Vista},  {6, 1, OperatingSystem::Win7},
      {6, 2, OperatingSystem::Win8},   {6, 3, OperatingSystem::Win81},
      {10, 0, OperatingSystem::Win10}, {5, 0, OperatingSystem::Other},
      {6, 4, OperatingSystem::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(OsIdOfVersion(c.major, c.minor), c.id);
  EXPECT_EQ(RunningOsId(), OperatingSystem::Win10);
}

}  // namespace
}  // namespace vrl::support_fwk
