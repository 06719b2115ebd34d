#include "platform/environment_user.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vrl::platform {
namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

// Whose rights root takes for an environment: never a uid that only a
// folder the environment points at names.
TEST(EnvironmentUser, WhoseRightsApplyIsDecidedByWhatTheUserCannotChoose) {
  struct Case {
    const char* what;
    environment_evidence evidence;
    bool applies;
    std::optional<uid_t> uid;  // none: the anonymous identity
  };
  const auto root = [](std::optional<uid_t> foreign, std::optional<uid_t> sudo,
                       std::optional<uid_t> login, std::optional<uid_t> home) {
    return environment_evidence{true, foreign, sudo, login, home};
  };
  const Case cases[] = {
      {"an ordinary user's process", {false, kUser, kUser, kUser, kUser}, false, std::nullopt},
      {"root's own environment", root(std::nullopt, kUser, kUser, std::nullopt), false,
       std::nullopt},
      {"sudo -E", root(kUser, kUser, std::nullopt, kUser), true, kUser},
      {"sudo -E, the login uid agreeing", root(kUser, kUser, kUser, kUser), true, kUser},
      {"sudo -E with HOME reset to root's", root(kUser, kUser, std::nullopt, std::nullopt), true,
       kUser},
      {"su -p: the owner of HOME alone", root(kUser, std::nullopt, std::nullopt, kUser), true,
       kUser},
      {"su: the login uid alone", root(kUser, std::nullopt, kUser, std::nullopt), true, kUser},
      {"HOME pointed at another user's", root(kOther, kUser, std::nullopt, kOther), true,
       std::nullopt},
      {"the login uid disagreeing", root(kUser, kUser, kOther, kUser), true, std::nullopt},
      {"only a folder names a user", root(kOther, std::nullopt, std::nullopt, std::nullopt), true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const environment_decision decision = decide_environment_user(c.evidence);
    EXPECT_EQ(decision.applies, c.applies);
    EXPECT_EQ(decision.uid, c.uid);
    EXPECT_FALSE(decision.why.empty());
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
  user.identity = {kUser, kUser, {}};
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
      {"/proc/self/fd/7/Caddiwex.log", false},
      {"/etc/os-release", false},
      {"relative/path", false},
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
