// Root's settings file in a home of another user (sudo -E keeps the user's
// HOME and XDG variables): whatever that user links or renames, root reads
// and writes "Support.ini" only in the folder its walk opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "platform/endpoints.h"
#include "platform/environment_user.h"
#include "platform/private_profile.h"
#include "submission/usage_events.h"
#include "testing/service_standin.h"

namespace vrl {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Two uids other than root and other than each other: kUser is the user whose HOME the tests use,
// and kThird owns a private folder that the user's links may point at.
constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;

// Root's own settings, kept in a 0700 root folder. They hold both a Common entry and a Services
// endpoint, so a check can tell whether either one is read through a link.
constexpr const char* kRootsSettings =
    "[Common]\nLatestPackage=/root/kept.zip\nEmail=root@b.example\n"
    "[Services]\nSupportCaseService=127.0.0.1:7\n";
// Once SetUp hands this file and its folder to kThird with modes 0600 and 0700, only that user and
// root can reach it.
constexpr const char* kThirdsSettings = "[Common]\nLatestPackage=/home/third/kept.zip\n";

// Counts the texts that contain `part`. A text that holds it twice still counts once, so an
// expected 1 means exactly one log line.
std::size_t Mentioning(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& t) {
    return t.find(part) != std::string::npos;
  }));
}

class SettingsOfRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // lchown and chmod on folders of other uids need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act in folders of other users";
    ::chmod(dir_.native().c_str(), 0755);
    // The user's home is 0755, so root and the user can both walk into it.
    dir_.mkdir("home");
    Owned("home", kUser, 0755);
    dir_.write("rootonly/Support.ini", kRootsSettings);
    ::chmod(dir_.native("rootonly").c_str(), 0700);
    ::chmod(dir_.native("rootonly/Support.ini").c_str(), 0600);
    dir_.write("third/Support.ini", kThirdsSettings);
    Owned("third/Support.ini", kThird, 0600);
    Owned("third", kThird, 0700);
    dir_.mkdir("empty");
    ::chmod(dir_.native("empty").c_str(), 0700);
    // Log lines go to logger_ from here on. TearDown drops the swap before logger_ is destroyed.
    swap_ = std::make_unique<testing::DefaultLoggerSwap>(logger_);
  }
  void TearDown() override {
    // Clears the settings file chosen by InitSettingsFile, so the next test starts from its own
    // Start.
    SetSettingsFile({});
    swap_.reset();
  }

  // lchown changes a link itself, not its target. A mode of 0 skips chmod, which would follow a
  // link and change root's target instead. A failed ASSERT here only leaves this helper.
  void Owned(const std::string& name, uid_t uid, mode_t mode) const {
    ASSERT_EQ(::lchown(dir_.native(name).c_str(), uid, uid), 0) << name;
    if (mode != 0) {
      ASSERT_EQ(::chmod(dir_.native(name).c_str(), mode), 0) << name;
    }
  }
  // A link of the user's at `name` to `target`.
  void UsersLink(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, dir_.native(name));
    // The link belongs to kUser, as one the user made. Mode 0 keeps the link's target unchanged.
    Owned(name, kUser, 0);
  }
  // The settings file as the program finds it with the user's environment.
  void Start(const char* configHome = nullptr) {
    // Both variables hold only while InitSettingsFile runs. A null configHome gives
    // XDG_CONFIG_HOME a null value, and the settings then come from home/.config.
    ScopedEnv home("HOME", dir_.native("home"));
    ScopedEnv config("XDG_CONFIG_HOME",
                     configHome == nullptr ? nullptr : dir_.native(configHome).c_str());
    InitSettingsFile();
  }
  // Every text captured since SetUp, including those from earlier loop passes.
  std::vector<std::string> Logged() const { return logger_->texts(); }

  TempFolder dir_;
  std::shared_ptr<testing::CapturingLogger> logger_ = std::make_shared<testing::CapturingLogger>();
  std::unique_ptr<testing::DefaultLoggerSwap> swap_;
};

TEST_F(SettingsOfRoot, ALinkedSettingsFolderOutOfTheUsersOwnIsNeitherReadNorWritten) {
  struct Case {
    const char* name;
    const char* link;        // the user's link, in the user's home
    const char* configHome;  // XDG_CONFIG_HOME; null: ~/.config
    const char* target;
  };
  // Each target is seen through ~/.config and through a custom XDG folder: an empty root folder,
  // root's own settings, and a third user's private folder.
  const Case cases[] = {
      {"~/.config to an empty root-only folder", "home/.config", nullptr, "empty"},
      {"XDG_CONFIG_HOME to an empty root-only folder", "home/cfg", "home/cfg", "empty"},
      {"~/.config to root's own settings", "home/.config", nullptr, "rootonly"},
      {"XDG_CONFIG_HOME to root's own settings", "home/cfg", "home/cfg", "rootonly"},
      {"~/.config to a third user's private folder", "home/.config", nullptr, "third"},
      {"XDG_CONFIG_HOME to a third user's private folder", "home/cfg", "home/cfg", "third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous pass's link, or create_symlink would fail. std::filesystem::remove
    // deletes a link, not its target.
    std::filesystem::remove(dir_.native(c.link));
    UsersLink(c.link, dir_.native(c.target));
    // What the target holds before the run. It is compared after the writes to show that nothing
    // was made or changed there.
    const std::vector<std::string> before = testing::FolderHolding(dir_.native(c.target));
    // Later, only log lines after this count are checked.
    const std::size_t earlier = Logged().size();
    Start(c.configHome);

    // Empty even when the target is rootonly and holds root's LatestPackage.
    EXPECT_EQ(to_utf8(ReadLatestPackage()), "");
    EXPECT_EQ(platform::service_setting(platform::support_case_service_key), std::nullopt);
    // Its entries are unknown, not unset.
    const auto problem = platform::services_settings_problem();
    // value_or gives an empty text when there is no problem, so a missing problem fails this check
    // instead of reading an empty optional.
    EXPECT_NE(problem.value_or(platform::settings_problem{})
                  .text.find("a symbolic link on its way is not followed"),
              std::string::npos);
    // Three kinds of write. None may land in the target.
    WriteLatestPackage(L"/home/user/new.zip");
    WriteOptions({true, false, true, false, false});
    SaveEmail(L"user@b.example");

    EXPECT_EQ(testing::FolderHolding(dir_.native(c.target)), before);
    std::vector<std::string> said = Logged();
    // Drops the lines from earlier passes.
    said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(earlier));
    // One warning for the refused folder across all the reads and writes of this Start, and no
    // write failure logged for the writes it turns away.
    EXPECT_EQ(Mentioning(said, "settings folder"), 1u) << ::testing::PrintToString(said);
    EXPECT_EQ(Mentioning(said, "root does not follow it"), 1u) << ::testing::PrintToString(said);
    EXPECT_EQ(Mentioning(said, "Cannot write"), 0u) << ::testing::PrintToString(said);
  }
}

TEST_F(SettingsOfRoot, ALinkOfTheUsersToAFolderOfTheUsersOwnIsFollowed) {
  dir_.mkdir("home/dotfiles/config");
  Owned("home/dotfiles", kUser, 0700);
  Owned("home/dotfiles/config", kUser, 0700);
  // The link points into home/dotfiles, a folder the user owns.
  UsersLink("home/.config", dir_.native("home/dotfiles/config"));
  Start();
  WriteLatestPackage(L"/home/user/new.zip");
  EXPECT_EQ(to_utf8(ReadLatestPackage()), "/home/user/new.zip");
  struct stat st {};
  // lstat, so a link named Support.ini would not pass as a regular file.
  ASSERT_EQ(::lstat(dir_.native("home/dotfiles/config/Support.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Root wrote the file, yet it belongs to the user with mode 0600.
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Mentioning(Logged(), "settings folder"), 0u);
}

TEST_F(SettingsOfRoot, ReadsOnAFreshAccountMakeNothingAndTheFirstWriteMakesTheUsersFolder) {
  Start();
  EXPECT_EQ(to_utf8(ReadLatestPackage()), "");
  // With no file, SystemInfo takes its default of on.
  EXPECT_TRUE(ReadOptions(false).systemInfo);
  EXPECT_FALSE(platform::services_settings_problem().has_value());
  // Reads alone leave no folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.native("home/.config")));

  // The first write makes home/.config and Support.ini. Both belong to kUser, as checked below.
  SaveEmail(L"user@b.example");
  EXPECT_EQ(to_utf8(InitialEmail(L"")), "user@b.example");
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.native("home/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(::lstat(dir_.native("home/.config/Support.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(Mentioning(Logged(), "settings folder"), 0u);
}

// The user swaps the folder for a link once root has opened it (at its
// first read, or at its first write): root keeps to the folder it opened.
TEST_F(SettingsOfRoot, TheFolderOnceOpenedIsKeptWhateverTakesItsNameLater) {
  // The folder is opened once by a read and once by a write, then swapped in the same way.
  for (const bool firstWrites : {false, true}) {
    SCOPED_TRACE(firstWrites ? "opened by a write" : "opened by a read");
    // Clears the previous pass: the link, the moved folder and the file.
    std::filesystem::remove_all(dir_.native("home"));
    // dir_.write makes home and home/.config again as root's, so the Owned calls below hand them
    // back to kUser.
    dir_.write("home/.config/Support.ini", "[Common]\nLatestPackage=/home/user/a.zip\n");
    Owned("home", kUser, 0755);
    Owned("home/.config", kUser, 0700);
    Owned("home/.config/Support.ini", kUser, 0600);
    const std::vector<std::string> before = testing::FolderHolding(dir_.native("rootonly"));
    Start();
    if (firstWrites)
      WriteLatestPackage(L"/home/user/b.zip");
    else
      EXPECT_EQ(to_utf8(ReadLatestPackage()), "/home/user/a.zip");

    // The opened folder keeps its identity under the new name. The old name now links to root's
    // folder.
    std::filesystem::rename(dir_.native("home/.config"), dir_.native("home/moved"));
    UsersLink("home/.config", dir_.native("rootonly"));
    WriteLatestPackage(L"/home/user/c.zip");
    EXPECT_EQ(to_utf8(ReadLatestPackage()), "/home/user/c.zip");
    // Root's Services endpoint in rootonly is still not seen.
    EXPECT_EQ(platform::service_setting(platform::support_case_service_key), std::nullopt);

    EXPECT_EQ(testing::FolderHolding(dir_.native("rootonly")), before);
    std::ifstream moved(dir_.native("home/moved/Support.ini"));
    std::stringstream text;
    text << moved.rdbuf();
    // The whole file text: only LatestPackage changed, and no other entry was added.
    EXPECT_EQ(text.str(), "[Common]\nLatestPackage=/home/user/c.zip\n");
  }
}

// The usage events' client number goes into the settings file too.
TEST_F(SettingsOfRoot, AUsageEventKeepsItsClientNumberInTheFolderOnceOpened) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  // The client number must come from the settings file, not from a product GUID.
  ASSERT_TRUE(default_usage_event_context().installation_guid.empty())
      << "a product's installation GUID would stand in for the number";
  testing::ServiceStandIn collector;
  // Both files name the collector, so the event reaches it whichever folder is read. rootonly must
  // still stay unchanged.
  const std::string services =
      "[Services]\nUsageCollector=127.0.0.1:" + std::to_string(collector.http_port()) +
      "\nUsageProperty=UA-\n";
  dir_.write("rootonly/Support.ini", services);
  dir_.write("home/.config/Support.ini", services);
  Owned("home/.config", kUser, 0700);
  Owned("home/.config/Support.ini", kUser, 0600);
  const std::vector<std::string> before = testing::FolderHolding(dir_.native("rootonly"));
  Start();
  // This read opens home/.config before it is swapped.
  EXPECT_EQ(to_utf8(ReadLatestPackage()), "");

  std::filesystem::rename(dir_.native("home/.config"), dir_.native("home/moved"));
  UsersLink("home/.config", dir_.native("rootonly"));
  const std::uint32_t zero = 0;
  // The event is sent with a return of 0 and arrives once.
  EXPECT_EQ(send_usage_event(L"GeneratingPackage", L"Start", &zero), 0u);
  EXPECT_EQ(collector.records().size(), 1u);
  EXPECT_EQ(testing::FolderHolding(dir_.native("rootonly")), before);
  // The GUID landed in the folder first opened, now home/moved.
  EXPECT_TRUE(
      platform::read_profile_value(L"Common", L"GUID", dir_.path("home/moved/Support.ini")));
}

TEST_F(SettingsOfRoot, ALinkNamedSupportIniIsNeverFollowed) {
  dir_.mkdir("home/.config");
  Owned("home/.config", kUser, 0700);
  // The link lies inside the user's own folder, but the file name itself points at root's
  // settings.
  UsersLink("home/.config/Support.ini", dir_.native("rootonly/Support.ini"));
  const std::vector<std::string> before = testing::FolderHolding(dir_.native("rootonly"));
  Start();
  EXPECT_EQ(to_utf8(ReadLatestPackage()), "");
  EXPECT_EQ(platform::service_setting(platform::support_case_service_key), std::nullopt);
  WriteLatestPackage(L"/home/user/new.zip");
  EXPECT_EQ(testing::FolderHolding(dir_.native("rootonly")), before);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.native("home/.config/Support.ini").c_str(), &st), 0);
  // After the write, the name is still a link: the write neither followed it nor replaced it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// With the rights of the user whose environment names the settings: the
// last package they name is looked at with those rights too, so a file the
// user may not see is no last package.
TEST_F(SettingsOfRoot, TheLastPackageTheUsersSettingsNameIsLookedAtWithTheUsersRights) {
  dir_.write("home/.config/Support.ini", "");
  Owned("home/.config", kUser, 0700);
  Owned("home/.config/Support.ini", kUser, 0600);
  dir_.write("home/kept.zip", "a package");
  // The package is a 0600 file owned by root in the user's 0755 home.
  ASSERT_EQ(::chmod(dir_.native("home/kept.zip").c_str(), 0600), 0);  // root's, as a package
  platform::environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {}};
  user.folders = {dir_.native("home")};
  // Until `rule` ends, kUser's identity and home are the rights used to look at files.
  const platform::scoped_environment_user rule(user);
  Start();
  // The text is stored and read back unchanged. Only FindLastPackage applies the user's rights,
  // and rootonly (0700, root's) is closed to them.
  WriteLatestPackage(dir_.path("rootonly/Support.ini"));
  EXPECT_EQ(to_utf8(ReadLatestPackage()), dir_.native("rootonly/Support.ini"));
  EXPECT_FALSE(FindLastPackage().has_value());
  WriteLatestPackage(dir_.path("home/kept.zip"));
  // Found even though the user may not read it: home lets the user reach the file.
  EXPECT_TRUE(FindLastPackage().has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.native("home/.config/Support.ini").c_str(), &st), 0);
  // Root's writes leave the file with its owner kUser.
  EXPECT_EQ(st.st_uid, kUser);
}

}  // namespace
}  // namespace vrl
