#include "app/kept_environment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/testing/readme_variables.h"
#include "app/testing/saved_environment.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/program_variables.h"

extern char** environ;

namespace vrl::kept_environment_test {
namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(KeptEnvironment, TheListIsTheOneTheReadmeGives) {
  std::set<std::string> readme;
  for (const auto& [name, testsOnly] :
       testing::ReadmeVariables("### What a run that another user started keeps"))
    readme.insert(name);
  const std::set<std::string> kept(KeptVariables().begin(), KeptVariables().end());
  EXPECT_EQ(kept, readme);
}

// The user's environment as sudo -E hands it to root.
struct UserVariable {
  const char* name;
  const char* value;
  const char* kept;   // what a run that another user started keeps; null: nothing
  bool plan = false;  // a folder of the plan: kept only with the user's environment
  // A folder variable: with the user's environment, the libraries get
  // root's in its place, and the program reads `kept`.
  bool folder = false;
};
constexpr UserVariable kUsersEnvironment[] = {
    {"OPENSSL_CONF", "/home/u/provider.cnf", nullptr},
    {"OPENSSL_MODULES", "/home/u/ossl", nullptr},
    {"GTK_MODULES", "/home/u/module.so", nullptr},
    {"GIO_EXTRA_MODULES", "/home/u/gio", nullptr},
    {"GDK_PIXBUF_MODULE_FILE", "/home/u/loaders.cache", nullptr},
    {"LD_PRELOAD", "/home/u/preload.so", nullptr},
    {"ProgramFiles", "/home/u/opt", nullptr},
    {"ASAN_OPTIONS", "log_path=/home/third/asan", nullptr},
    {"HOME", "/home/u", "/home/u", false, true},
    {"TMPDIR", "/home/u/tmp", "/home/u/tmp", false, true},
    {"XDG_CONFIG_HOME", "/home/u/cfg", "/home/u/cfg", false, true},
    {"XDG_RUNTIME_DIR", "/run/user/7", "/run/user/7", false, true},
    {"VorelLogFolder", "/home/u/logs", "/home/u/logs", true},
    {"SUDO_USER", "u", "u"},
    {"LC_TIME", "de_DE.UTF-8", "de_DE.UTF-8"},
    {"DISPLAY", ":1", ":1"},
    {"https_proxy", "http://proxy:3128", "http://proxy:3128"},
    {"PATH", "/home/u/bin:/usr/bin", kSystemPath},
    {"XAUTHORITY", "/home/u/.Xauthority", "/dev/null"},
    // What the run sets for its libraries: no accessibility bridge, no
    // session bus, the toolkit's settings in memory.
    {"NO_AT_BRIDGE", "0", "1"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/home/u/bus", "disabled:"},
    {"GSETTINGS_BACKEND", "dconf", "memory"},
};

// Root's home of the account database, and its runtime folder where the
// system made one.
std::optional<std::string> RootsFolder(const char* name) {
  if (std::string_view(name) == "HOME") {
    const passwd* root = ::getpwuid(0);
    return root != nullptr ? std::optional<std::string>(root->pw_dir) : std::nullopt;
  }
  struct stat st {};
  if (std::string_view(name) == "XDG_RUNTIME_DIR" && ::lstat("/run/user/0", &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0)
    return "/run/user/0";
  return std::nullopt;
}

TEST(KeptEnvironment, ARunAnotherUserStartedKeepsTheListedVariablesAndTheSystemsPath) {
  const struct {
    const char* what;
    bool startedByAnotherUser;
    bool usersEnvironment;  // the rule of platform/environment_user.h applies
  } cases[] = {{"root's own", false, false},
               {"another user's", true, true},
               {"another user's with root's own environment", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::SavedEnvironment saved;
    ::clearenv();
    for (const UserVariable& v : kUsersEnvironment) ::setenv(v.name, v.value, 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    std::optional<platform::run_starter> starter;
    if (c.startedByAnotherUser)
      starter = platform::run_starter{vrl::platform::fs_identity{65534, 65534, {}}, "SUDO_UID"};
    std::optional<platform::environment_user> rule;
    if (c.usersEnvironment)
      rule =
          platform::environment_user{vrl::platform::fs_identity{65534, 65534, {}}, "SUDO_UID", {}};
    const platform::scoped_environment_user user(rule, starter);
    KeepListedEnvironment();
    std::size_t count = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) ++count;
    std::size_t given = 0;
    for (const UserVariable& v : kUsersEnvironment) {
      SCOPED_TRACE(v.name);
      const char* want = !c.startedByAnotherUser         ? v.value
                         : v.plan && !c.usersEnvironment ? nullptr
                                                         : v.kept;
      const std::optional<std::string> program =
          want != nullptr ? std::optional<std::string>(want) : std::nullopt;
      EXPECT_EQ(Variable(v.name), v.folder && c.usersEnvironment ? RootsFolder(v.name) : program)
          << "given to the libraries";
      const char* read = platform::program_variable(v.name);
      EXPECT_EQ(read != nullptr ? std::optional<std::string>(read) : std::nullopt, program)
          << "read by the program";
      if (Variable(v.name)) ++given;
    }
    // Named by its socket's name alone, the display is in the user's
    // runtime folder, which the libraries no longer find.
    EXPECT_EQ(Variable("WAYLAND_DISPLAY"),
              c.usersEnvironment ? "/run/user/7/wayland-1" : "wayland-1");
    EXPECT_EQ(count, given + 1);
    EXPECT_EQ(StartersXauthorityFile(), c.startedByAnotherUser
                                            ? std::optional<std::string>("/home/u/.Xauthority")
                                            : std::nullopt);
  }
}

// Without XAUTHORITY the X library reads $HOME/.Xauthority: that is the
// user's file then. Of a name given twice, the first counts, as for getenv.
TEST(KeptEnvironment, TheUsersXauthorityIsTheOneTheXLibraryWouldRead) {
  const struct {
    std::vector<const char*> environment;
    std::optional<std::string> file;
  } cases[] = {
      {{"HOME=/home/u/"}, "/home/u/.Xauthority"},
      {{"HOME=/home/u", "XAUTHORITY="}, "/home/u/.Xauthority"},
      {{"XAUTHORITY=/run/user/7/xauth", "XAUTHORITY=/home/third/x", "HOME=/home/u"},
       "/run/user/7/xauth"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const testing::SavedEnvironment saved;
    std::vector<char*> entries;
    for (const char* entry : c.environment) entries.push_back(const_cast<char*>(entry));
    entries.push_back(nullptr);
    environ = entries.data();
    const platform::scoped_environment_user user(
        std::nullopt,
        platform::run_starter{vrl::platform::fs_identity{65534, 65534, {}}, "SUDO_UID"});
    KeepListedEnvironment();
    EXPECT_EQ(StartersXauthorityFile(), c.file);
    EXPECT_EQ(Variable("XAUTHORITY"), std::optional<std::string>("/dev/null"));
  }
}

// Where root has no runtime folder and the display is a Wayland display
// without X, the toolkit's XDG_RUNTIME_DIR names a folder of the run's own
// in the system's /run while the object lives (0700, the effective user's,
// a new one), and the folder goes with it, with what the libraries put in
// it (never what a link there leads to), and XDG_RUNTIME_DIR with it.
TEST(KeptEnvironment, AWaylandDisplayWithoutXGetsARuntimeFolderOfTheRunsOwnForItsOpening) {
  testing::TempFolder dir;
  dir.mkdir("run");
  const std::string outside = dir.native("outside");
  dir.write("outside", "not the run's");
  const platform::scoped_host_paths paths(
      platform::current_host_paths()->with_folder_prefix(dir.native()));
  const testing::SavedEnvironment saved;
  ::clearenv();
  ::setenv("WAYLAND_DISPLAY", "/run/user/7/wayland-1", 1);
  const platform::scoped_environment_user user(
      std::nullopt,
      platform::run_starter{vrl::platform::fs_identity{65534, 65534, {}}, "SUDO_UID"});
  std::string folder;
  {
    const ToolkitRuntimeFolder runtime;
    folder = runtime.path();
    EXPECT_EQ(runtime.why(), "");
    EXPECT_EQ(Variable("XDG_RUNTIME_DIR"), folder);
    EXPECT_TRUE(folder.starts_with(dir.native("run/caddiwex-runtime-"))) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // What libraries may leave there.
    std::filesystem::create_directories(folder + "/a/b");
    std::ofstream(folder + "/a/b/socket") << "x";
    std::filesystem::create_symlink(outside, folder + "/a/link");
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(Variable("XDG_RUNTIME_DIR"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace vrl::kept_environment_test
