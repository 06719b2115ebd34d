// The wizard run as root on a user's display: what of that user's
// environment reaches the toolkit. Modules named by GTK_MODULES and in a
// GIO_EXTRA_MODULES folder (the load marker, which marks beside itself that
// it was loaded, and by whom) and an X authority file in a third user's
// private folder: root's own environment loads the modules and opens the
// file, a run that another user started (SUDO_UID) neither. The user's own X
// authority reaches the toolkit as a copy in root's private temporary
// folder, gone once the display is open. Needs root, and an X server of the
// test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/roots_own_run.h"
#include "app/wizard/testing/private_x_server.h"
#include "core/testing/temp_folder.h"

namespace vrl::started_environment_test {
namespace {

using testing::PrivateXServer;

constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;
// How long the wizard may take to show before the test gives up on it.
constexpr std::chrono::seconds kPatience{60};

// The inotify events of one watch, as "<event> <name>" lines.
class Watch {
 public:
  Watch(const std::string& path, std::uint32_t events) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), events) >= 0;
  }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool ok() const { return ok_; }
  // What has come so far, without waiting.
  std::vector<std::string> Events() {
    std::vector<std::string> seen;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return seen;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        for (const auto& [mask, text] : {std::pair{IN_CREATE, "create"},
                                         {IN_OPEN, "open"},
                                         {IN_CLOSE_WRITE, "close-write"},
                                         {IN_CLOSE_NOWRITE, "close-read"},
                                         {IN_DELETE, "delete"}})
          if ((event->mask & mask) != 0) seen.push_back(std::string(text) + " " + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

class WizardStartedEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the wizard as root for a user";
    if (const std::string why = PrivateXServer::unavailable(); !why.empty())
      GTEST_SKIP() << "display test skipped: " << why;
    ASSERT_EQ(::chmod(dir_.native().c_str(), 0755), 0);
    dir_.mkdir_owned("tmp", 0, 01777);
    // Root's private temporary folder, made here so that it can be watched.
    dir_.mkdir_owned("tmp/caddiwex-0", 0, 0700);
    dir_.mkdir_owned("root", 0, 0700);
    dir_.mkdir_owned("home", kUser, 0700);
    dir_.mkdir_owned("third", kThird, 0700);
    dir_.mkdir_owned("modules", 0, 0755);
    dir_.mkdir_owned("modules/gio", 0, 0755);
    dir_.mkdir_owned("prefix", 0, 0755);
    std::filesystem::copy_file(VRL_LOAD_MARKER, dir_.native("modules/gtk-module.so"));
    std::filesystem::copy_file(VRL_LOAD_MARKER, dir_.native("modules/gio/libmarker.so"));
    server_ = std::make_unique<PrivateXServer>(dir_.native("xvfb.log"));
    ASSERT_TRUE(server_->ok()) << server_->why();
  }

  // Root's own environment, or the user's as sudo -E hands it to root, with
  // the modules and `xauthority` (none when empty).
  std::vector<std::string> Environment(bool startedByTheUser, const std::string& xauthority) const {
    const std::string home = dir_.native(startedByTheUser ? "home" : "root");
    std::vector<std::string> env = {
        "HOME=" + home,
        "TMPDIR=" + dir_.native("tmp"),
        "VRL_REGISTRY_ROOT=" + home + "/registry",
        "VRL_FOLDER_PREFIX=" + dir_.native("prefix"),
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + server_->display(),
        "LC_ALL=C",
        "NO_AT_BRIDGE=1",
        "GTK_MODULES=" + dir_.native("modules/gtk-module.so"),
        "GIO_EXTRA_MODULES=" + dir_.native("modules/gio"),
    };
    if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
    if (startedByTheUser) env.push_back("SUDO_UID=" + std::to_string(kUser));
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    return env;
  }

  // Starts the wizard, waits for its window and ends it as a session's end
  // does. False when the window did not show.
  bool ShowWizard(std::vector<std::string> env) {
    std::vector<std::string> args = {CADDIWEX_TEST_PROGRAM_PATH};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.native("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t program = -1;
    const int rc = ::posix_spawn(&program, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    const bool shown = ended >= 0 && server_->WaitForMappedWindow(ended, kPatience) != 0;
    ::kill(program, shown ? SIGTERM : SIGKILL);
    ::waitpid(program, nullptr, 0);
    if (ended >= 0) ::close(ended);
    return shown;
  }

  // Who loaded `module` (the marks it left), and the marks removed.
  std::vector<std::string> LoadedBy(const std::string& module) const {
    std::vector<std::string> by;
    const std::filesystem::path path = dir_.native(module);
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(path.filename().string() + ".loaded-by-")) continue;
      by.push_back(name.substr(name.rfind('-') + 1));
      std::filesystem::remove(entry.path());
    }
    return by;
  }

  testing::TempFolder dir_;
  std::unique_ptr<PrivateXServer> server_;
};

// Without XAUTHORITY the X library reads ~/.Xauthority, here a link of the
// user's to the third user's file.
TEST_F(WizardStartedEnvironment, ARunAnotherUserStartedLoadsNoToolkitModuleOfTheirs) {
  dir_.mkdir_owned("third/x", kThird, 0700);
  const std::string thirds =
      dir_.write_owned("third/x/Xauthority", "a third user's cookies", kThird);
  const std::string link = dir_.native("home/.Xauthority");
  ASSERT_EQ(::symlink(thirds.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  const struct {
    const char* what;
    bool startedByTheUser;
    std::string xauthority;
    std::vector<std::string> loadedBy;  // uids
    std::vector<std::string> thirdsOpened;
  } cases[] = {
      {"root's own", false, thirds, {"0"}, {"open ", "close-read "}},
      {"another user's", true, thirds, {}, {}},
      {"another user's, through ~/.Xauthority", true, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.startedByTheUser && !testing::RootsOwnRunsCanBeHad()) {
      std::cout << c.what << " left out: this process has the login uid of another user\n";
      continue;
    }
    Watch watch(thirds, IN_OPEN | IN_CLOSE_NOWRITE);
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(ShowWizard(Environment(c.startedByTheUser, c.xauthority)))
        << "the wizard did not show: " << testing::read_file(dir_.native("stderr"));
    EXPECT_EQ(LoadedBy("modules/gtk-module.so"), c.loadedBy) << "GTK_MODULES";
    EXPECT_EQ(LoadedBy("modules/gio/libmarker.so"), c.loadedBy) << "GIO_EXTRA_MODULES";
    EXPECT_EQ(watch.Events(), c.thirdsOpened) << "the third user's X authority file";
  }
}

// The user's own X authority file, named by XAUTHORITY or found in HOME as
// the X library would: read through a copy of root's, which goes once the
// toolkit has read it.
TEST_F(WizardStartedEnvironment, TheUsersOwnXauthorityReachesTheToolkitAsACopyOfRoots) {
  const std::string named = dir_.write_owned("home/xauth", "the user's cookies", kUser);
  dir_.write_owned("home/.Xauthority", "the user's cookies", kUser);
  const std::string privateFolder = dir_.native("tmp/caddiwex-0");
  for (const std::string& xauthority : {named, std::string()}) {
    SCOPED_TRACE(xauthority);
    Watch watch(privateFolder, IN_CREATE | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE);
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(ShowWizard(Environment(true, xauthority)))
        << "the wizard did not show: " << testing::read_file(dir_.native("stderr"));
    // Made, read by the X library, removed; nothing is left there.
    std::vector<std::string> copy;
    for (const std::string& event : watch.Events())
      if (const std::size_t name = event.find(" xauthority-"); name != std::string::npos)
        copy.push_back(event.substr(0, name));
    ASSERT_FALSE(copy.empty()) << "no copy was made";
    EXPECT_EQ(copy.front(), "create");
    EXPECT_EQ(copy.back(), "delete");
    EXPECT_EQ(std::count(copy.begin(), copy.end(), "close-read"), 1) << "read once";
    EXPECT_TRUE(std::filesystem::is_empty(privateFolder));
  }
}

}  // namespace
}  // namespace vrl::started_environment_test
