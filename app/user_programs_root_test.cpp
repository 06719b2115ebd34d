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

// Under sudo -E the run was started with the user's own environment: a
// program run for the user gets all of it, in its order (a browser that
// only the user's XDG_DATA_DIRS or PATH finds, as Flatpak's exports, is
// found), but the account's home and names, as under sudo's default
// environment, in place of root's names that sudo set (USER, LOGNAME), the
// display's key only where the user may read it, and the user's runtime
// folder: the one given where it is the user's, else the system's for that
// uid.
TEST(UserProgramEnvironmentTest, TheUsersOwnEnvironmentWhereTheRunWasStartedWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "root test skipped: only root takes another user's rights";
  const passwd* account = ::getpwuid(kNobody);
  ASSERT_NE(account, nullptr) << "no account for uid 65534";
  const std::vector<std::string> accounts = {std::string("HOME=") + account->pw_dir,
                                             std::string("USER=") + account->pw_name,
                                             std::string("LOGNAME=") + account->pw_name};
  testing::TempFolder dir;
  ::chmod(dir.native().c_str(), 0755);
  dir.write_owned("Xauthority", "key", kNobody, 0600);
  dir.write_owned("root-Xauthority", "key", 0, 0600);
  dir.mkdir("run");
  dir.mkdir_owned("run/65534", kNobody, 0700);
  dir.mkdir_owned("own-run", kNobody, 0700);
  dir.mkdir("root-run");
  // As sudo -E hands it over: the user's, with root's names.
  const std::vector<std::string> users = {
      "HOME=/home/u",
      "USER=root",
      "XDG_DATA_DIRS=/home/u/.local/share/flatpak/exports/share:/usr/share",
      "LOGNAME=root",
      "PATH=/home/u/bin:/usr/bin",
      "GTK_MODULES=/home/u/module.so",
      "DISPLAY=:7",
      "HOME=/home/second",
  };
  struct Case {
    const char* name;
    std::string key;
    std::string runtime;
    std::vector<std::string> given;  // what of the display and runtime is given
  };
  const Case cases[] = {
      {"the user's key and runtime folder",
       dir.native("Xauthority"),
       dir.native("own-run"),
       {"XAUTHORITY=" + dir.native("Xauthority"), "XDG_RUNTIME_DIR=" + dir.native("own-run")}},
      {"root's private key, a runtime folder of root's",
       dir.native("root-Xauthority"),
       dir.native("root-run"),
       {"XDG_RUNTIME_DIR=" + dir.native("run/65534")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> started = users;
    started.push_back("XAUTHORITY=" + c.key);
    started.push_back("XDG_RUNTIME_DIR=" + c.runtime);
    std::vector<std::string> expected = accounts;
    for (const char* given :
         {"XDG_DATA_DIRS=/home/u/.local/share/flatpak/exports/share:/usr/share",
          "PATH=/home/u/bin:/usr/bin", "GTK_MODULES=/home/u/module.so", "DISPLAY=:7"})
      expected.push_back(given);
    if (c.given.size() == 2) expected.push_back(c.given.front());
    expected.push_back(c.given.back());
    EXPECT_EQ(UserProgramEnvironment({kNobody, kNobody, {kNobody}}, started, dir.native("run")),
              expected);
  }
}

}  // namespace
}  // namespace vrl::user_programs_test
