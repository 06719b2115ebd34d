#include "platform/environment_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_messages.h"

extern char** environ;

namespace vrl::platform {
namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

// Who started a root run, as the decision before main() takes it from
// SUDO_UID, PKEXEC_UID and the login uid.
run_start StartOf(uid_t euid, std::optional<uid_t> sudo, std::optional<uid_t> login,
                  std::optional<uid_t> pkexec) {
  std::vector<std::string> variables;
  if (sudo) variables.push_back("SUDO_UID=" + std::to_string(*sudo));
  if (pkexec) variables.push_back("PKEXEC_UID=" + std::to_string(*pkexec));
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string loginText = login ? std::to_string(*login) : "";
  return decide_run_start(euid, envp.data(), login ? loginText.c_str() : nullptr);
}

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
    return environment_evidence{true, e.foreign, StartOf(0, e.sudo, e.login, e.pkexec), e.home,
                                e.names};
  };
  const Case cases[] = {
      {"an ordinary user's process",
       {false, kUser, StartOf(kUser, kUser, kUser, kUser), kUser, true},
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
      {"su -: the login uid alone, root's own folders",
       root({none, none, kUser, none, none, false}), false, none, true, kUser},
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

// Who started the run is decided once, before main() and any library's
// initializer, from the environment as started and the login uid: whether
// the environment is trimmed then, and whose rights main() takes, is that
// one decision whatever form a value has. A value that is not a uid
// written as a decimal number names no one user: someone started the run,
// and root takes no one's rights. main() reads the decision, not the
// variables: the environment holds the values as they were given.
TEST(EnvironmentUser, WhoStartedTheRunIsDecidedOnceBeforeMainAndMainReadsThatDecision) {
  const std::optional<uid_t> none;
  const char* const notAUid = "SUDO_UID is not a user id";
  const struct {
    std::vector<const char*> environment;
    const char* login;  // the text of /proc/self/loginuid; null: none read
    bool started;
    std::optional<uid_t> starter;
    const char* why;
  } cases[] = {
      {{}, nullptr, false, none, ""},
      {{}, "4294967295", false, none, ""},  // the kernel's unset
      {{}, "0", false, none, ""},
      {{"HOME=/home/u", "SUDO_UID=0", "PKEXEC_UID=0"}, nullptr, false, none, ""},
      {{"SUDO_UIDX=1000", "XSUDO_UID=1000"}, nullptr, false, none, ""},
      {{"SUDO_UID=1001"}, nullptr, true, 1001, "SUDO_UID"},
      {{"SUDO_UID=1001"}, "1001", true, 1001, "SUDO_UID and the login uid"},
      {{"SUDO_UID=1001"}, "1002", true, none, "SUDO_UID and the login uid name different users"},
      {{"SUDO_UID=1001", "SUDO_UID=1002"}, nullptr, true, 1001, "SUDO_UID"},
      {{"SUDO_UID=1001:1001"}, nullptr, true, none, notAUid},
      {{"SUDO_UID=1001:1001"}, "1001", true, none, notAUid},
      {{"SUDO_UID= 1001"}, nullptr, true, none, notAUid},
      {{"SUDO_UID=1001x"}, nullptr, true, none, notAUid},
      {{"SUDO_UID="}, nullptr, true, none, notAUid},
      {{"SUDO_UID=-1"}, nullptr, true, none, notAUid},
      {{"SUDO_UID=4294967295"}, nullptr, true, none, notAUid},
      {{"SUDO_UID=99999999999999999999"}, nullptr, true, none, notAUid},
      {{"SUDO_UID=0"}, nullptr, false, none, ""},
      // sudo from a root shell that a user's login session took (su -).
      {{"SUDO_UID=0"}, "1001", true, 1001, "the login uid"},
      {{}, "1001", true, 1001, "the login uid"},
      {{"PKEXEC_UID=1001"}, nullptr, true, 1001, "PKEXEC_UID"},
      {{"PKEXEC_UID=1001:0"}, nullptr, true, none, "PKEXEC_UID is not a user id"},
      {{"PKEXEC_UID=1001"},
       "1002",
       true,
       none,
       "PKEXEC_UID and the login uid name different users"},
      {{"SUDO_UID=1001", "PKEXEC_UID=1001:0"}, nullptr, true, 1001, "SUDO_UID"},
      {{"SUDO_UID=0", "PKEXEC_UID=7"}, nullptr, true, 7, "PKEXEC_UID"},
      {{"SUDO_UID=1001:1001", "PKEXEC_UID=1001"}, nullptr, true, none, notAUid},
  };
  char** const saved = environ;
  for (const auto& c : cases) {
    std::vector<char*> envp;
    std::string trace;
    for (const char* entry : c.environment) {
      envp.push_back(const_cast<char*>(entry));
      trace += std::string(entry) + " ";
    }
    envp.push_back(nullptr);
    SCOPED_TRACE(trace + "login uid " + (c.login != nullptr ? c.login : "none"));
    const run_start start = decide_run_start(0, envp.data(), c.login);
    EXPECT_EQ(start.by_another_user, c.started);
    EXPECT_EQ(start.user, c.starter);
    EXPECT_STREQ(start.why, c.why);
    EXPECT_FALSE(decide_run_start(1000, envp.data(), c.login).by_another_user);
    // main()'s, in a process whose environment holds those values, as
    // root's process.
    environ = envp.data();
    environment_evidence evidence = gather_environment_evidence(start);
    environ = saved;
    evidence.root = true;
    const environment_decision decision = decide_environment_user(evidence);
    EXPECT_EQ(decision.started_by_another_user, start.by_another_user);
    EXPECT_EQ(decision.starter, start.user);
    EXPECT_EQ(decision.starter_why, start.why);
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
