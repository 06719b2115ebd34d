/*
 * Covers the settings file without root. InitSettingsFile picks Support.ini directly in
 * XDG_CONFIG_HOME, and the endpoint table reads the same file. The tests cover option reads with
 * their defaults and brand rule, writes that make missing folders, the e-mail's order of
 * precedence with the product's account file, the last package lookup and FileUrl's escaping. The
 * fixture sets the config folder only while InitSettingsFile runs, then clears the chosen file
 * when it is destroyed. Case loops remove Support.ini between cases, so each case starts from its
 * own content.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "core/files/file_handle.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/endpoints.h"
#include "platform/private_profile.h"
#include "product/product_keys.h"
#include "testing/installed_product.h"

namespace vrl {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

class SettingsTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so no later test keeps a path into a deleted folder.
  ~SettingsTest() override { SetSettingsFile({}); }

  // The settings file of a fresh $XDG_CONFIG_HOME below the temporary folder.
  void Use(const std::string& configHome) {
    // The path is fixed during InitSettingsFile, and the variable is restored afterwards.
    ScopedEnv config("XDG_CONFIG_HOME", dir_.native(configHome));
    InitSettingsFile();
  }
  std::string Stored(const wchar_t* key) const {
    // "-" marks a missing key, so it differs from a stored empty value.
    return to_utf8(platform::read_profile_value(L"Common", key, SettingsFile()).value_or(L"-"));
  }

  TempFolder dir_;
};

TEST_F(SettingsTest, TheFileLiesDirectlyInTheConfigFolderAndServesTheEndpointTable) {
  Use("cfg");
  EXPECT_EQ(SettingsFile(), dir_.path("cfg/Support.ini"));
  EXPECT_EQ(platform::services_settings_file(), SettingsFile());
}

TEST_F(SettingsTest, OptionReadsFollowTheirDefaultsAndTheBrandRules) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool velquist;
    OptionValues expected;
  };
  // Expected fields in order: systemInfo, systemLog, minidumps, fullDumps, autoSend. For "leading
  // digits count", SystemInfo=0 gives the first false, "7x" reads as 7 so systemLog is on, and "
  // 2" turns fullDumps on. A key present with no number is off, while a missing key keeps its
  // default. "[common]" matches Common, so its AutoSend=0 counts.
  const Case cases[] = {
      {"no file", nullptr, false, {true, true, true, false, true}},
      {"no file, brand 4", nullptr, true, {true, true, false, false, false}},
      {"brand 4 never reads AutoSend",
       "[Common]\nAutoSend=1\nMinidumps=1\n",
       true,
       {true, true, true, false, false}},
      {"leading digits count",
       "[Common]\nSystemLog=7x\nSystemInfo=0\nFulldupms= 2\n",
       false,
       {false, true, true, true, true}},
      {"no number is off",
       "[Common]\nSystemLog=yes\nAutoSend=\n",
       false,
       {true, false, true, false, false}},
      {"keys of another section do not count",
       "[Other]\nSystemInfo=0\n[common]\nAutoSend=0\n",
       false,
       {true, true, true, false, false}},
      {"the misspelt full-dumps key is the one read",
       "[Common]\nFulldumps=1\n",
       false,
       {true, true, true, false, true}},
  };
  // Set once. Each case only replaces the file's content.
  Use("cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.native("cfg/Support.ini"));
    if (c.content != nullptr) dir_.write("cfg/Support.ini", c.content);
    const OptionValues v = ReadOptions(c.velquist);
    EXPECT_EQ(v.systemInfo, c.expected.systemInfo);
    EXPECT_EQ(v.systemLog, c.expected.systemLog);
    EXPECT_EQ(v.minidumps, c.expected.minidumps);
    EXPECT_EQ(v.fullDumps, c.expected.fullDumps);
    EXPECT_EQ(v.autoSend, c.expected.autoSend);
    // AutoSendEnabled must agree with ReadOptions for the same brand flag.
    EXPECT_EQ(AutoSendEnabled(c.velquist), c.expected.autoSend);
  }
}

TEST_F(SettingsTest, WritesCreateTheMissingFoldersPrivatelyAndRewriteEveryOption) {
  Use("fresh/config");
  // The temporary folder exists, but neither fresh nor fresh/config does.
  dir_.write("other", "");  // the temporary folder exists; its child does not
  WriteOptions({true, false, true, false, false});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.native("fresh/config").c_str(), &st), 0);
  // The deepest folder made is private, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Stored(L"SystemInfo"), "1");
  EXPECT_EQ(Stored(L"SystemLog"), "0");
  EXPECT_EQ(Stored(L"Fulldupms"), "0");
  EXPECT_EQ(Stored(L"AutoSend"), "0");

  // A stored 7 reads as on and is written back as "1".
  dir_.write("fresh/config/Support.ini", "[Common]\nSystemLog=7\n");
  // A read turns 7 into on, and the write stores it back as "1".
  WriteOptions(ReadOptions(false));
  EXPECT_EQ(Stored(L"SystemLog"), "1");
}

TEST_F(SettingsTest, TextValuesAreReadWholeAndEmailFollowsItsPrecedence) {
  testing::InstalledProduct product(testing::product_variant::installer);
  // Makes the product keys be looked up again with the installed product above.
  reset_product_keys_ForTesting();
  Use("cfg");
  // The account e-mail lives in this file in the product's data folder.
  const std::wstring productIni = product.data_folder() + L"/vorel5.ini";
  ASSERT_TRUE(win::write_private_profile_string(L"Common", L"AccountEmail", L"account@b.example",
                                                productIni));
  struct Case {
    const char* name;
    const wchar_t* commandLine;
    const wchar_t* stored;  // null: no key
    const wchar_t* account;
    const wchar_t* expected;
  };
  // Precedence: a non-empty command line, then a non-empty stored e-mail, then the account's. The
  // last case expects empty when all of them are empty or missing.
  const Case cases[] = {
      {"the command line wins", L"cmd@b.example", L"stored@b.example", L"account@b.example",
       L"cmd@b.example"},
      {"then the stored e-mail", L"", L"stored@b.example", L"account@b.example",
       L"stored@b.example"},
      {"an empty stored e-mail lets the account through", L"", L"", L"account@b.example",
       L"account@b.example"},
      {"even an empty account e-mail", L"", nullptr, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.native("cfg/Support.ini"));
    if (c.stored != nullptr) SaveEmail(c.stored);
    ASSERT_TRUE(
        win::write_private_profile_string(L"Common", L"AccountEmail", c.account, productIni));
    EXPECT_EQ(InitialEmail(c.commandLine), c.expected);
  }

  // A 400-character folder name shows that long values are read whole.
  const std::wstring longPath = L"/" + std::wstring(400, L'p') + L"/x.zip";
  WriteLatestPackage(longPath);
  EXPECT_EQ(ReadLatestPackage(), longPath);
}

TEST_F(SettingsTest, WithoutAProductDataFolderTheAccountFallbackIsSkipped) {
  testing::InstalledProduct product(testing::product_variant::installer);
  // Without DataFolder there is no account file to read, so the written account e-mail is ignored.
  product.delete_value(win::HKEY_LOCAL_MACHINE, product.product_key(), L"DataFolder");
  reset_product_keys_ForTesting();
  Use("cfg");
  ASSERT_TRUE(win::write_private_profile_string(L"Common", L"AccountEmail", L"account@b.example",
                                                product.data_folder() + L"/vorel5.ini"));
  EXPECT_EQ(InitialEmail(L""), L"");
}

TEST_F(SettingsTest, TheLastPackageIsShownOnlyForAnExistingFile) {
  Use("cfg");
  EXPECT_FALSE(FindLastPackage());
  // The space, # and % in the name are there to check the URL's escaping.
  const std::wstring package = dir_.write("my packages/a#b%c.zip", "PK");
  const std::string native = files::native_path(package);
  // A fixed modification time, so `modified` can be compared exactly.
  utimbuf times{1700000000, 1700000000};
  ASSERT_EQ(::utime(native.c_str(), &times), 0);
  WriteLatestPackage(package);
  const auto last = FindLastPackage();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, package);
  EXPECT_EQ(last->modified, 1700000000);
  // Space becomes %20, # becomes %23 and % becomes %25. The slashes stay.
  EXPECT_EQ(last->url,
            L"file://" + files::wide_path(dir_.native()) + L"/my%20packages/a%23b%25c.zip");

  // A folder is not a package, and neither is a missing file.
  WriteLatestPackage(dir_.mkdir("a folder"));
  EXPECT_FALSE(FindLastPackage());
  WriteLatestPackage(dir_.path("gone.zip"));
  EXPECT_FALSE(FindLastPackage());
}

TEST(FileUrl, EncodesEveryByteOutsideTheUnreservedSet) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"/tmp/a.zip", L"file:///tmp/a.zip"},
      {L"/tmp/x y?z", L"file:///tmp/x%20y%3Fz"},
      {L"/tmp/\u00e9", L"file:///tmp/%C3%A9"},
      {files::wide_path("/tmp/\xff"), L"file:///tmp/%FF"},  // a name byte that is not UTF-8
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(FileUrl(path), url);
}

}  // namespace
}  // namespace vrl
