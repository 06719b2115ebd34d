#include "platform/environment_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_messages.h"

namespace vrl::platform {
namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

// Who started a root run decides whose rights apply, never a folder the
// environment points at; the environment only decides whether it is the
// user's (a folder besides root's own home).
TEST(EnvironmentUser, WhoseRightsApplyIsDecidedByWhoStartedTheRun) {
  struct Case {
    const char* what;
    environment_evidence evidence;
    bool applies;
    std::optional<uid_t> uid;  // none: no one's rights, nothing is reached
    bool started;              // by another user
    std::optional<uid_t> starter;
  };
  const std::optional<uid_t> none;
  struct Evidence {
    std::optional<uid_t> foreign, sudo, login, home, pkexec;
    bool names = true;
  };
  const auto root = [](Evidence e) {
    return environment_evidence{true, e.foreign, e.sudo, e.login, e.home, e.pkexec, e.names};
  };
  const Case cases[] = {
      {"an ordinary user's process",
       {false, kUser, kUser, kUser, kUser, kUser, true},
       false,
       none,
       false,
       none},
      {"plain sudo: HOME reset, nothing else named", root({none, kUser, none, none, none, false}),
       false, none, true, kUser},
      {"sudo -i: root's own folders only", root({none, kUser, kUser, none, none, false}), false,
       none, true, kUser},
      {"sudo -E", root({kUser, kUser, none, kUser}), true, kUser, true, kUser},
      {"sudo -E, the login uid agreeing", root({kUser, kUser, kUser, kUser}), true, kUser, true,
       kUser},
      {"sudo -E with HOME=/tmp: every folder root's", root({none, kUser, none, none}), true, kUser,
       true, kUser},
      {"sudo -E -H with the user's runtime folder", root({kUser, kUser, none, none}), true, kUser,
       true, kUser},
      {"pkexec", root({none, none, none, none, kUser}), true, kUser, true, kUser},
      {"su: the login uid alone", root({kUser, none, kUser, none}), true, kUser, true, kUser},
      {"su -p without a login uid: the owner of HOME", root({kUser, none, none, kUser}), true,
       kUser, false, none},
      {"root's own environment, nothing names a starter", root({none, none, none, none}), false,
       none, false, none},
      {"HOME pointed at another user's", root({kOther, kUser, none, kOther}), true, none, true,
       kUser},
      {"the login uid disagreeing", root({kUser, kUser, kOther, kUser}), true, none, true, none},
      {"sudo -E keeping the user's PKEXEC_UID: SUDO_UID goes first",
       root({none, kUser, none, none, kOther}), true, kUser, true, kUser},
      {"PKEXEC_UID and the login uid disagreeing", root({none, none, kOther, none, kUser}), true,
       none, true, none},
      {"SUDO_UID disagreeing with the login uid that PKEXEC_UID names",
       root({none, kUser, kOther, none, kOther}), true, none, true, none},
      {"only a folder names a user", root({kOther, none, none, none}), true, none, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const environment_decision decision = decide_environment_user(c.evidence);
    EXPECT_EQ(decision.applies, c.applies);
    EXPECT_EQ(decision.uid, c.uid);
    EXPECT_FALSE(decision.why.empty());
    EXPECT_EQ(decision.started_by_another_user, c.started);
    EXPECT_EQ(decision.starter, c.starter);
  }
}

// What the program's first code (run before any library's initializer)
// takes from the environment it was started with: only a whole number
// other than 0 names a user.
TEST(EnvironmentUser, WhetherAnotherUserStartedTheRunIsReadFromTheEnvironmentAsStarted) {
  // The kernel's login uid is the third source; this process may have one.
  const std::string login = [] {
    std::ifstream in("/proc/self/loginuid");
    std::string text;
    std::getline(in, text);
    return text;
  }();
  const bool loginNames = !login.empty() && login != "0" && login != "4294967295";
  const struct {
    std::vector<const char*> environment;
    bool named;
  } cases[] = {
      {{}, false},
      {{"SUDO_UID=1000"}, true},
      {{"PKEXEC_UID=1000"}, true},
      {{"HOME=/home/u", "SUDO_UID=0", "PKEXEC_UID=0"}, false},
      {{"SUDO_UID="}, false},
      {{"SUDO_UID=10x"}, false},
      {{"SUDO_UID=-1"}, false},
      {{"SUDO_UID=4294967295"}, false},
      {{"SUDO_UIDX=1000", "XSUDO_UID=1000"}, false},
      {{"SUDO_UID=0", "PKEXEC_UID=7"}, true},
  };
  for (const auto& c : cases) {
    std::vector<char*> envp;
    for (const char* entry : c.environment) envp.push_back(const_cast<char*>(entry));
    envp.push_back(nullptr);
    SCOPED_TRACE(c.environment.empty() ? "" : c.environment.front());
    EXPECT_EQ(started_by_another_user(0, envp.data()), c.named || loginNames);
    EXPECT_FALSE(started_by_another_user(1000, envp.data()));
  }
}

TEST(EnvironmentUser, AnIdentityGoesToAToolAndBackWhole) {
  const fs_identity users{kUser, 100, {100, 27, 65534}};
  fs_identity parsed;
  ASSERT_TRUE(parse_fs_identity(fs_identity_text(users), parsed));
  EXPECT_EQ(parsed, users);
  ASSERT_TRUE(parse_fs_identity("0:0", parsed));
  EXPECT_EQ(parsed, (fs_identity{0, 0, {}}));
  for (const char* bad : {"", "1000", "1000:", "1000:100:", "1000:100:1,", "-1:0", "4294967295:0",
                          "1000:100:x", "1000;100", " 1000:100"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_fs_identity(bad, parsed));
  }
}

// The paths of the environment's folders, as written or with "." and ".."
// taken lexically, are reached with the user's rights; the program's own
// descriptors and private temporary folder, and everything else, are not.
TEST(EnvironmentUser, APathIsTheEnvironmentsBelowAFolderItNamesAndNotInTheProgramsOwn) {
  environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {}};
  user.folders = {"/home/ann", "/run/user/1000", "/srv/tmp/"};
  const scoped_environment_user rule(user);
  note_own_folder("/srv/tmp/caddiwex-0");
  const struct {
    const char* path;
    bool environments;
  } cases[] = {
      {"/home/ann", true},
      {"/home/ann/", true},
      {"/home/ann/.config/Support.ini", true},
      {"/home/ann/../bob/secret", true},
      {"/home/ann/x/../../bob", true},
      {"/home/bob/../ann/.config", true},
      {"/home//ann/.config", true},
      {"/home/annex", false},
      {"/home", false},
      {"/run/user/1000/vrl/registry", true},
      {"/srv/tmp/x", true},
      {"/srv/tmp/caddiwex-0/vrl0000.tmp", false},
      {"/etc/os-release", false},
      // What the user's working folder and descriptors lead to is the user's.
      {"relative/path", true},
      {"./x", true},
      {"/proc/self/cwd/x", true},
      {"/proc/self/root/etc/shadow", true},
      {"/proc/1/fd/3", true},
      {"/proc/1/task/1/root/etc", true},
      {"/proc/self/fd", true},
      // The program's own descriptors, and what /proc says of the machine.
      {"/proc/self/fd/987654/Caddiwex.log", false},
      {"/proc/thread-self/fd/987654", false},
      {"/dev/fd/987654", false},
      {"/proc/self/status", false},
      {"/proc/net/route", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(reached_as_environment_user(c.path), c.environments);
  }
  // A folder a plan path took from the environment counts from then on.
  EXPECT_FALSE(reached_as_environment_user("/var/lib/planned/x.log"));
  note_environment_folder("/var/lib/planned");
  EXPECT_TRUE(reached_as_environment_user("/var/lib/planned/x.log"));
  // Root's home counts too, but as HOME's own value.
  note_environment_folder("/root", "XDG_CONFIG_HOME");
  EXPECT_TRUE(reached_as_environment_user("/root/Support.ini"));
  // A file the user's settings name counts alone.
  note_environment_file("/etc/ssl/private/ca.pem");
  EXPECT_TRUE(reached_as_environment_user("/etc/ssl/private/ca.pem"));
  EXPECT_FALSE(reached_as_environment_user("/etc/ssl/private/other.pem"));
}

// A descriptor the user named is the user's whatever its number, even one
// the program itself opened later under that number.
TEST(EnvironmentUser, AFolderNamedThroughADescriptorIsTheUsersWhateverItsNumber) {
  environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {}};
  user.folders = {"/proc/self/fd/987654", "/"};
  const scoped_environment_user rule(user);
  EXPECT_TRUE(reached_as_environment_user("/proc/self/fd/987654/Support.ini"));
  // "/" names every path, but not the program's own descriptors.
  EXPECT_TRUE(reached_as_environment_user("/etc/shadow"));
  EXPECT_FALSE(reached_as_environment_user("/proc/self/fd/987653/Caddiwex.log"));
}

// A relative value of the plan's variables is the user's below the working
// folder too, where the engine takes it once made absolute.
TEST(EnvironmentUser, ARelativeFolderIsTheUsersBelowTheWorkingFolder) {
  environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {}};
  const scoped_environment_user rule(user);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_FALSE(reached_as_environment_user(cwd + "/tlnk/x.log"));
  note_environment_folder("tlnk", "VrlDataDirectory");
  EXPECT_TRUE(reached_as_environment_user(cwd + "/tlnk/x.log"));
  EXPECT_TRUE(reached_as_environment_user("tlnk/x.log"));
}

// Where the evidence names no one user, the environment's paths are
// reached on no one's rights, root's or "nobody"'s included, and the refusal
// says why.
TEST(EnvironmentUser, ARuleOfNoOneReachesNothingAndSaysWhy) {
  environment_user user;
  user.why = "SUDO_UID and the login uid name different users";
  user.folders = {"/home/ann"};
  const scoped_environment_user rule(user, std::nullopt);
  const fs_identity before = current_fs_identity();
  EXPECT_EQ(errno_text(EPERM), "Operation not permitted");
  {
    const environment_reach reach(std::string_view("/home/ann/.config"));
    EXPECT_FALSE(reach.ok());
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(reach.switched());
    EXPECT_EQ(current_fs_identity(), before);
  }
  EXPECT_EQ(errno_text(EPERM),
            "Operation not permitted (root takes no one's rights for what the environment names: "
            "SUDO_UID and the login uid name different users)");
  // Not the environment's: root's own, as ever.
  const environment_reach own(std::string_view("/etc/os-release"));
  EXPECT_TRUE(own.ok());
  EXPECT_FALSE(own.switched());
}

TEST(EnvironmentUser, WithoutTheRuleNothingIsTheEnvironmentsAndNothingSwitches) {
  const scoped_environment_user none(std::nullopt);
  note_environment_folder("/home/ann");
  EXPECT_FALSE(reached_as_environment_user("/home/ann/.config"));
  const fs_identity before = current_fs_identity();
  const environment_reach reach(true);
  EXPECT_TRUE(reach.ok());
  EXPECT_FALSE(reach.switched());
  EXPECT_FALSE(thread_reaches_as_environment_user());
  EXPECT_EQ(current_fs_identity(), before);
}

}  // namespace
}  // namespace vrl::platform
