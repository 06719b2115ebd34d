// What a program run for the user who started a root run gets: that user's
// identity and the environment of that user's session, nothing of root's.
// Root switches to "nobody".
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/user_programs.h"
#include "core/testing/temp_folder.h"

// File-local names of their own: test files share a translation unit in
// batches.
namespace vrl::user_programs_test {
namespace {

constexpr uid_t kNobody = 65534;

TEST(UserProgramEnvironmentTest, TheUsersOwnSessionAndNothingOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root takes another user's rights";
  const passwd* account = ::getpwuid(kNobody);
  ASSERT_NE(account, nullptr) << "no account for uid 65534";
  const std::string home = account->pw_dir;
  const std::string name = account->pw_name;
  testing::TempFolder dir;
  ::chmod(dir.native().c_str(), 0755);
  // The display's key as the user's session has it, and root's private copy.
  dir.write("Xauthority", "key");
  ::chmod(dir.native("Xauthority").c_str(), 0644);
  dir.write("root-Xauthority", "key");
  ::chmod(dir.native("root-Xauthority").c_str(), 0600);
  // Runtime folders: the user's own, and one of root's under the user's uid.
  dir.mkdir("run/65534");
  ASSERT_EQ(::chown(dir.native("run/65534").c_str(), kNobody, kNobody), 0);
  dir.mkdir("root-run/65534");

  const std::vector<std::string> roots = {
      "HOME=/root",
      "USER=root",
      "LOGNAME=root",
      "MAIL=/var/mail/root",
      "SUDO_UID=65534",
      "DISPLAY=:7",
      "WAYLAND_DISPLAY=wayland-1",
      "LANG=de_DE.UTF-8",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
      "XDG_RUNTIME_DIR=/run/user/0",
      "LC_TIME=C.UTF-8",
      "LD_PRELOAD=/root/lib.so",
      "LANGUAGE=de",
  };
  struct Case {
    const char* name;
    std::string key;                // XAUTHORITY's file
    std::string runtime;            // the users' runtime folders
    const char* path;               // PATH, or none
    std::vector<std::string> kept;  // what of the display and runtime is kept
  };
  const Case cases[] = {
      {"the user's key and runtime folder",
       dir.native("Xauthority"),
       dir.native("run"),
       "/usr/sbin:/usr/bin",
       {"XAUTHORITY=" + dir.native("Xauthority"), "XDG_RUNTIME_DIR=" + dir.native("run/65534")}},
      {"root's private key, a runtime folder of root's, no PATH",
       dir.native("root-Xauthority"),
       dir.native("root-run"),
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> started = roots;
    started.push_back("XAUTHORITY=" + c.key);
    if (c.path != nullptr) started.push_back(std::string("PATH=") + c.path);
    std::vector<std::string> expected = {"HOME=" + home, "USER=" + name, "LOGNAME=" + name,
                                         "DISPLAY=:7", "WAYLAND_DISPLAY=wayland-1"};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    for (const char* locale : {"LANG=de_DE.UTF-8", "LC_TIME=C.UTF-8", "LANGUAGE=de"})
      expected.push_back(locale);
    expected.push_back(std::string("PATH=") +
                       (c.path != nullptr ? c.path : "/usr/local/bin:/usr/bin:/bin"));
    EXPECT_EQ(UserProgramEnvironment({kNobody, kNobody, {kNobody}}, started, c.runtime), expected);
  }
}

}  // namespace
}  // namespace vrl::user_programs_test
