// The program in silent mode as an ordinary user ("nobody") on the
// machine's own folders: the user's paths are taken as the system takes
// them, and a standard output whose reader is gone costs the job nothing.
// Then root's runs in folders of that user's, who renames and plants names
// meanwhile: what a run prints, keeps and sends is the package it made. And
// runs in a network of their own, whose resolver is a stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/child_output.h"
#include "core/testing/intruder.h"
#include "core/testing/temp_folder.h"
#include "platform/unique_fd.h"
#include "testing/dns_standin.h"
#include "testing/netns.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl {
namespace {

constexpr uid_t kNobody = 65534;

using testing::Intruder;

// Holds each open of a file in `folder` until `onOpen` has run, with the
// opener's process id (fanotify's permission events), for as long
// as it lives. Needs root.
class OpenWatch {
 public:
  OpenWatch(const std::string& folder, std::function<void(pid_t opener)> onOpen)
      : onOpen_(std::move(onOpen)) {
    fanotify_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!fanotify_ || !stop_ ||
        ::fanotify_mark(fanotify_.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        folder.c_str()) != 0) {
      why_ = std::string("fanotify: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Watch(); });
  }
  ~OpenWatch() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  const std::string& why() const { return why_; }

 private:
  void Watch() {
    alignas(fanotify_event_metadata) char events[4096];
    for (;;) {
      pollfd fds[2] = {{fanotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(fanotify_.get(), events, sizeof events);
      if (got <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
           FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
        if (event->fd < 0) continue;
        onOpen_(event->pid);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)::write(fanotify_.get(), &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  const std::function<void(pid_t)> onOpen_;
  platform::unique_fd fanotify_;
  platform::unique_fd stop_;
  std::string why_;
  std::thread thread_;
};

// Takes every package away from `reports` (renames each "*.zip" there to
// "taken-away-<n>") when the program next opens a file in `config` after the
// package took its name, and lets that open go on only then: the program
// waits for it, so the package is gone before the program reads its settings
// again. Needs root.
class PackageTaker {
 public:
  PackageTaker(const std::string& config, const std::string& reports)
      : reports_(reports), watch_(config, [this](pid_t) { TakeAway(); }) {}

  const std::string& why() const { return watch_.why(); }
  int taken() const { return taken_.load(); }

 private:
  void TakeAway() {
    for (const auto& e : std::filesystem::directory_iterator(reports_)) {
      if (e.path().extension() != ".zip") continue;
      const int n = taken_.load() + 1;
      std::error_code failed;
      std::filesystem::rename(e.path(), reports_ + "/taken-away-" + std::to_string(n), failed);
      if (!failed) taken_.store(n);
    }
  }

  const std::string reports_;
  std::atomic<int> taken_{0};
  OpenWatch watch_;  // last: its thread ends before the rest goes
};

struct UserOutcome {
  int exitCode = -1;
  int signal = 0;
  std::string err;
};

class SilentProgramAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    ::chmod(dir_.native().c_str(), 0755);
    for (const char* folder :
         {"config", "data", "registry", "reports", "reports/deep", "reports/deep/target"})
      Owned(folder);
    dir_.mkdir("machine");
    // Shared as /tmp is: root's runs take only a temporary folder no one
    // else may rename.
    dir_.mkdir("tmp");
    ::chmod(dir_.native("tmp").c_str(), 01777);
    std::filesystem::create_symlink(dir_.native("reports/deep/target"),
                                    dir_.native("reports/link"));
    for (const char* file :
         {"logs/100%done%/x.log", "logs/a*b/x.log", "logs/a*b/sub/z.log", "logs/aXb/w.log"})
      dir_.write(file, file);
    for (const char* folder : {"logs", "logs/100%done%", "logs/a*b", "logs/a*b/sub", "logs/aXb"})
      ::chmod(dir_.native(folder).c_str(), 0755);
  }

  void Owned(const char* folder) {
    dir_.mkdir(folder);
    ASSERT_EQ(::chown(dir_.native(folder).c_str(), kNobody, kNobody), 0);
  }

  // Runs the program as nobody (or, with `asNobody` false, as root) with
  // standard output a pipe nobody reads.
  UserOutcome Run(const std::vector<std::string>& options, bool asNobody = true) const {
    return Run(options,
               {"HOME=" + dir_.native("data"), "XDG_CONFIG_HOME=" + dir_.native("config"),
                "XDG_DATA_HOME=" + dir_.native("data")},
               asNobody);
  }
  // The same with `home` (HOME and XDG variables).
  UserOutcome Run(const std::vector<std::string>& options, const std::vector<std::string>& home,
                  bool asNobody) const {
    std::vector<std::string> args = {program_};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = home;
    // The machine's own registry hives and system folders are those of the
    // test's "machine": a root run with another user's environment keeps
    // the machine's hives where they are, and its job writes there.
    for (const std::string& more :
         {"TMPDIR=" + dir_.native("tmp"), "VRL_REGISTRY_ROOT=" + dir_.native("registry"),
          "VRL_FOLDER_PREFIX=" + dir_.native("machine"), std::string("PATH=/usr/bin:/bin")})
      env.push_back(more);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(keep);
      std::string more;
      for (const std::string& option : sanitizerOptions_)
        if (option.starts_with(keep) && option[std::strlen(keep)] == '=')
          more = option.substr(std::strlen(keep) + 1);
      if (value == nullptr && more.empty()) continue;
      const std::string joined = std::string(value != nullptr ? value : "") +
                                 (value != nullptr && !more.empty() ? ":" : "") + more;
      env.push_back(std::string(keep) + "=" + joined);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    UserOutcome outcome;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return outcome;
    ::close(out[0]);
    const std::string errPath = dir_.native("stderr");
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0 ||
          (beforeExec_ && !beforeExec_()) || (asNobody && !testing::drop_to_user(runAs_, runAs_)))
        ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    ::close(in);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
      if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    }
    std::ifstream text(errPath, std::ios::binary);
    std::stringstream read;
    read << text.rdbuf();
    outcome.err = read.str();
    return outcome;
  }

  // "logs/big/big.log", 512 KiB of random bytes, which deflating keeps as
  // large as they are, readable by all; its path.
  std::string WriteBigLog() {
    dir_.mkdir("logs/big");
    ::chmod(dir_.native("logs/big").c_str(), 0755);
    std::string bytes(512 * 1024, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& c : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    dir_.write("logs/big/big.log", bytes);
    ::chmod(dir_.native("logs/big/big.log").c_str(), 0644);
    return dir_.native("logs/big/big.log");
  }

  // Runs the program as an account of its own, whose processes alone a
  // limit of processes then counts, with folders "config", "data" and "out"
  // of its own.
  void RunAsAnAccountOfItsOwn() {
    runAs_ = 0x7ffe0000u + static_cast<uid_t>(::getpid() & 0xffff);
    for (const char* folder : {"config", "data", "out"}) {
      dir_.mkdir(folder);
      ASSERT_EQ(::chown(dir_.native(folder).c_str(), runAs_, runAs_), 0);
    }
    // The leak check's own thread is the sanitizer's, not the program's.
    sanitizerOptions_ = {"ASAN_OPTIONS=detect_leaks=0"};
  }

  std::vector<std::string> Packages(const char* folder) const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.native(folder)))
      if (e.path().extension() == ".zip") found.push_back(e.path().string());
    return found;
  }

  testing::TempFolder dir_;
  // Runs in the program's process, as root, before it drops to nobody and
  // starts (plain system calls only: a fork of a process with threads).
  std::function<bool()> beforeExec_;
  // Whom "nobody" stands for, and the program run.
  uid_t runAs_ = kNobody;
  std::string program_ = CADDIWEX_TEST_PROGRAM_PATH;
  // Sanitizer settings of the runs, beside the suite's.
  std::vector<std::string> sanitizerOptions_;
};

// For beforeExec_: a tmpfs over `folder` (which exists), `options` as
// mount(8) takes them, in a mount namespace of the program's own, so that
// it goes with the program's process on every path; with `full`, filled to
// its last byte before the program starts.
bool MountTmpfs(const std::string& folder, const std::string& options, bool full) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return false;
  if (!full) return true;
  const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int filler = ::openat(at, "filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (at < 0 || filler < 0) return false;
  static char block[4096];
  while (::write(filler, block, sizeof block) > 0) {
  }
  const bool filled = errno == ENOSPC;
  ::close(filler);
  ::close(at);
  return filled;
}

// Options of a tmpfs for $TMPDIR that holds `inodes` files and folders of
// the program's. ThreadSanitizer's runtime keeps one more of its own there
// for the process's life.
std::string TmpdirInodes(int inodes) {
#if defined(__SANITIZE_THREAD__)
  ++inodes;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  ++inodes;
#endif
#endif
  return "nr_inodes=" + std::to_string(inodes) + ",mode=1777";
}

TEST_F(SilentProgramAsUser, ReportAndLogPathsAreTakenAsTheSystemTakesThem) {
  dir_.write("config/Support.ini", "[Common]\nAutoSend=0\n");
  ::chown(dir_.native("config/Support.ini").c_str(), kNobody, kNobody);
  const UserOutcome made =
      Run({"-silent", "-reportpath", dir_.native("reports/link/.."), "-addlogpath",
           dir_.native("logs/100%done%"), "-addlogpath", dir_.native("logs/a*b")});
  EXPECT_EQ(made.signal, 0) << "the closed standard output ended the process";
  EXPECT_EQ(made.exitCode, 0) << made.err;
  // Beside the link's target, where the system resolves "link/..".
  const std::vector<std::string> packages = Packages("reports");
  ASSERT_EQ(packages.size(), 1u) << made.err;
  const std::string deep = std::filesystem::canonical(dir_.native("reports/deep")).string();
  EXPECT_EQ(std::filesystem::path(packages[0]).parent_path().string(), deep);
  EXPECT_NE(made.err.find("Package: " + packages[0] + "\n"), std::string::npos) << made.err;
  std::vector<std::string> entries =
      testing::run_child("unzip -Z1 '" + packages[0] + "' | grep '/logs/'").lines;
  const std::string logs = dir_.native("logs").substr(1);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{logs + "/100%done%/x.log", logs + "/a*b/x.log"}));

  // A folder that does not exist, which ".." would leave.
  const UserOutcome missing = Run({"-silent", "-reportpath", dir_.native("reports/missing/..")});
  EXPECT_EQ(missing.signal, 0);
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  EXPECT_NE(missing.err.find("Error 3: "), std::string::npos) << missing.err;
  EXPECT_EQ(Packages("reports").size(), 1u);
}

// The folders below `folder` with their owners, one "path uid" each.
std::vector<std::string> FolderOwners(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(e.path().string().substr(folder.size()) + " " + std::to_string(st.st_uid));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The package a run printed as "Package: ".
std::string PackageOf(const UserOutcome& run) {
  const std::size_t at = run.err.find("Package: ");
  if (at == std::string::npos) return {};
  return run.err.substr(at + 9, run.err.find('\n', at) - at - 9);
}

// The entry `name` of the zip `package`; empty when it has none.
std::string EntryOf(const std::string& package, const std::string& name) {
  std::string text;
  for (const std::string& line :
       testing::run_child("unzip -p '" + package + "' '" + name + "' 2>/dev/null").lines)
    text += line + "\n";
  return text;
}

// sudo -E and su -p keep the user's home: what root makes there stays the
// user's to use.
TEST_F(SilentProgramAsUser, ARootRunInTheUsersHomeLeavesItsFoldersToTheUserWhoseRunsThenSucceed) {
  Owned("home");  // a fresh account: no .config, no .local
  const std::string home = dir_.native("home");
  const UserOutcome root = Run({"-silent"}, {"HOME=" + home}, false);
  ASSERT_EQ(root.exitCode, 0) << root.err;
  const std::string nobody = " " + std::to_string(kNobody);
  const std::vector<std::string> folders = FolderOwners(home);
  EXPECT_EQ(folders, (std::vector<std::string>{"/.config" + nobody, "/.local" + nobody,
                                               "/.local/share" + nobody,
                                               "/.local/share/VorelSupport" + nobody}));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.config/Support.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  const UserOutcome user = Run({"-silent"}, {"HOME=" + home}, true);
  EXPECT_EQ(user.exitCode, 0) << user.err;
  EXPECT_EQ(Packages("home").size(), 2u) << user.err;
  // With its own log, root's moved aside.
  EXPECT_EQ(user.err.find("Left out"), std::string::npos) << user.err;
  EXPECT_NE(EntryOf(PackageOf(user), "Caddiwex.log").find(PackageOf(user)), std::string::npos);
}

// sudo -E with the user's settings folder a link out of the user's own
// folders: root's run reads and writes nothing there, and its log says why
// once.
TEST_F(SilentProgramAsUser, ARootRunLeavesASettingsFolderLinkedOutOfTheUsersOwnAlone) {
  dir_.mkdir("empty");
  dir_.write("roots/Support.ini", "[Common]\nLatestPackage=/root/kept.zip\nAutoSend=0\n");
  dir_.write("third/Support.ini", "[Common]\nLatestPackage=/home/third/kept.zip\n");
  for (const char* folder : {"empty", "roots", "third"}) ::chmod(dir_.native(folder).c_str(), 0700);
  for (const char* owned : {"third", "third/Support.ini"})
    ASSERT_EQ(::chown(dir_.native(owned).c_str(), kNobody - 1, kNobody - 1), 0);
  struct Case {
    const char* name;
    const char* link;        // in the user's home
    const char* configHome;  // XDG_CONFIG_HOME below the home; null: none
    const char* target;
  };
  const Case cases[] = {
      {"~/.config to an empty root-only folder", ".config", nullptr, "empty"},
      {"XDG_CONFIG_HOME to root's own settings", "cfg", "cfg", "roots"},
      {"~/.config to a third user's private folder", ".config", nullptr, "third"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own, where the log holds this run's lines alone.
    const std::string name = "home" + std::to_string(++n);
    Owned(name.c_str());
    const std::string home = dir_.native(name);
    const std::string link = home + "/" + c.link;
    std::filesystem::create_symlink(dir_.native(c.target), link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    const std::vector<std::string> before = testing::FolderHolding(dir_.native(c.target));
    std::vector<std::string> environment = {"HOME=" + home};
    if (c.configHome != nullptr)
      environment.push_back("XDG_CONFIG_HOME=" + home + "/" + c.configHome);
    const UserOutcome root = Run({"-silent"}, environment, false);
    EXPECT_EQ(root.signal, 0);
    EXPECT_EQ(testing::FolderHolding(dir_.native(c.target)), before);
    const std::string log = EntryOf(PackageOf(root), "Caddiwex.log");
    std::size_t said = 0;
    for (std::size_t at = log.find("is not used"); at != std::string::npos;
         at = log.find("is not used", at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << root.err << log;
    EXPECT_NE(log.find("The settings folder \"" + link + "\""), std::string::npos) << log;
  }
}

// After a root run in the user's home (sudo -E), the user's own runs log and
// pack their log again: root's log there, which the user may not open, is
// moved aside and stays root's, and the user's log goes on where it was.
TEST_F(SilentProgramAsUser, AfterARootRunInTheUsersHomeTheUsersRunsLogAndPackTheirLog) {
  Owned("home");
  const std::string home = dir_.native("home");
  const std::string work = home + "/.local/share/VorelSupport";
  const UserOutcome first = Run({"-silent"}, {"HOME=" + home}, true);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const UserOutcome root = Run({"-silent"}, {"HOME=" + home}, false);
  ASSERT_EQ(root.exitCode, 0) << root.err;
  const UserOutcome second = Run({"-silent"}, {"HOME=" + home}, true);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err.find("Left out"), std::string::npos) << second.err;

  const std::string log = EntryOf(PackageOf(second), "Caddiwex.log");
  EXPECT_NE(log.find(PackageOf(second)), std::string::npos) << "the package lacks its run's log";
  EXPECT_NE(log.find(PackageOf(first)), std::string::npos) << "the user's earlier lines are gone";
  EXPECT_EQ(log.find(PackageOf(root)), std::string::npos) << "root's lines reached the user";
  EXPECT_NE(EntryOf(PackageOf(root), "Caddiwex.log").find(PackageOf(root)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat((work + "/Caddiwex.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // Root's log, moved aside, is still root's alone.
  ASSERT_EQ(::lstat((work + "/Caddiwex.log.old").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream old(work + "/Caddiwex.log.old", std::ios::binary);
  std::stringstream oldText;
  oldText << old.rdbuf();
  EXPECT_NE(oldText.str().find(PackageOf(root)), std::string::npos);
}

// A run that can write no log says so: the log's name holds root's file in
// a work folder the user may write but does not own, so that the user can
// neither open that file nor move it aside.
TEST_F(SilentProgramAsUser, ARunThatCanWriteNoLogNamesItAsLeftOut) {
  Owned("home");
  const std::string home = dir_.native("home");
  const std::string work = home + "/.local/share/VorelSupport";
  for (const char* folder : {"/.local", "/.local/share"}) {
    ASSERT_EQ(::mkdir((home + folder).c_str(), 0700), 0);
    ASSERT_EQ(::chown((home + folder).c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::chown(work.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0770), 0);
  dir_.write("home/.local/share/VorelSupport/Caddiwex.log", "\xEF\xBB\xBFroot's\r\n");
  ASSERT_EQ(::chmod((work + "/Caddiwex.log").c_str(), 0600), 0);

  const UserOutcome user = Run({"-silent"}, {"HOME=" + home}, true);
  EXPECT_EQ(user.exitCode, 0) << user.err;
  EXPECT_NE(user.err.find("Left out of the support file: File \"Caddiwex.log\": the file may "
                          "not be read\n"),
            std::string::npos)
      << user.err;
  const std::string package = PackageOf(user);
  ASSERT_FALSE(package.empty()) << user.err;
  EXPECT_TRUE(EntryOf(package, "Caddiwex.log").empty());
}

TEST_F(SilentProgramAsUser, AWorkFolderTheUserCannotUseIsNamedWithTheSystemsReason) {
  // What a root run of an older version left in the user's home.
  Owned("home");
  const std::string home = dir_.native("home");
  for (const char* folder : {"/.local", "/.local/share", "/.local/share/VorelSupport"})
    ASSERT_EQ(::mkdir((home + folder).c_str(), 0700), 0);
  const UserOutcome user = Run({"-silent"}, {"HOME=" + home}, true);
  EXPECT_EQ(user.exitCode, 1) << user.err;
  EXPECT_NE(user.err.find("Error 5: Cannot make the work folder \"" + home +
                          "/.local/share/VorelSupport\": Permission denied.\n"),
            std::string::npos)
      << user.err;
}

// A report folder the package cannot be made in: the user's run in a folder
// of root's, or in one the user may not even open (as an exFAT stick that
// root mounted without allow_other), and root's run on a read-only file
// system (mounted in the program's own mount namespace). The failure names
// the folder and the system's reason, on standard error and in the log.
TEST_F(SilentProgramAsUser, AReportFolderThatCannotTakeThePackageIsNamedWithTheSystemsReason) {
  dir_.write("config/Support.ini", "[Common]\nAutoSend=0\n");
  ASSERT_EQ(::chown(dir_.native("config/Support.ini").c_str(), kNobody, kNobody), 0);
  for (const char* folder : {"roots", "closed", "readonly"}) dir_.mkdir(folder);
  ::chmod(dir_.native("roots").c_str(), 0755);
  ::chmod(dir_.native("closed").c_str(), 0700);
  const std::string readonly = dir_.native("readonly");
  struct Case {
    const char* what;
    const char* folder;
    bool asNobody;
    bool readOnly;
    std::string error;   // the line's start
    std::string reason;  // its end, after the folder
  } cases[] = {
      {"the user, a folder of root's", "roots", true, false, "Error 575: The package '",
       "' cannot be created in the folder \"" + dir_.native("roots") + "\": Permission denied.\n"},
      {"the user, a folder they may not open", "closed", true, false,
       "Error 5: Cannot open the package's folder \"",
       dir_.native("closed") + "\": Permission denied.\n"},
      {"root, a read-only file system", "readonly", false, true, "Error 575: The package '",
       "' cannot be created in the folder \"" + readonly + "\": Read-only file system.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.readOnly) {
      beforeExec_ = [&] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", readonly.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
      };
    }
    const UserOutcome made = Run({"-silent", "-reportpath", dir_.native(c.folder)}, c.asNobody);
    beforeExec_ = {};
    ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
    EXPECT_EQ(made.exitCode, 1) << made.err;
    const std::size_t line = made.err.find(c.error);
    ASSERT_NE(line, std::string::npos) << made.err;
    const std::size_t end = made.err.find('\n', line);
    EXPECT_TRUE(made.err.substr(line, end + 1 - line).ends_with(c.reason)) << made.err;
    EXPECT_EQ(made.err.find("Package: "), std::string::npos) << made.err;
    // The reason in the log too.
    std::ifstream log(dir_.native("data/VorelSupport/Caddiwex.log"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find(c.reason.substr(0, c.reason.size() - 2)), std::string::npos)
        << text.str();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.native(c.folder)));
  }
}

// A root run whose package folder belongs to another user: once the package
// has its name, that user renames it away and puts a link to a file only
// root may read in its place. The upload sends nothing (the name no longer
// leads to the file the run made), says why, and neither prints nor keeps
// the link as the package.
TEST_F(SilentProgramAsUser, ARootRunSendsOnlyThePackageItMade) {
  if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  testing::ServiceStandIn service;
  service.script("/V1/MD", {200, std::string("\x12\x07\x08\x02\x12\x03\x0a\xff\x01", 9)});
  // The usage event before the upload waits: the owner acts meanwhile.
  testing::ServiceStandIn::Reply slow;
  slow.stall_ms = 1500;
  service.script("/collect*", slow);
  dir_.write("config/Support.ini",
             "[Services]\nSupportCaseService=127.0.0.1:" + std::to_string(service.https_port()) +
                 "\nCaFile=" + service.ca_file() + "\nUsageCollector=127.0.0.1:" +
                 std::to_string(service.http_port()) + "\nUsageProperty=UA-TEST\n");
  dir_.write("secret/victim", "root's own\n");
  const std::string victim = dir_.native("secret/victim");
  ::chmod(dir_.native("secret").c_str(), 0700);
  ::chmod(victim.c_str(), 0600);
  const std::string reports = dir_.native("reports");

  Intruder intruder([&](int report, int stop) {
    const int folder = ::open(reports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (folder < 0 || watch < 0 ||
        ::inotify_add_watch(watch, reports.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      return 3;
    if (::write(report, "r", 1) != 1) return 4;
    alignas(inotify_event) char events[8192];
    for (;;) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 5;
      }
      if (fds[1].revents != 0) return 0;
      const ssize_t got = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::size_t length = event->len == 0 ? 0 : ::strlen(event->name);
        if (length < 4 || ::strcmp(event->name + length - 4, ".zip") != 0) continue;
        // Once: the link it plants is a new ".zip" name too.
        if (::renameat(folder, event->name, folder, "taken-away") == 0 &&
            ::symlinkat(victim.c_str(), folder, event->name) == 0) {
          if (::write(report, "s", 1) != 1) return 6;
          return ::poll(&fds[1], 1, -1) < 0 ? 7 : 0;
        }
      }
    }
  });
  const char ready = intruder.next();
  if (ready == 0) GTEST_SKIP() << "cannot act as uid " << kNobody;
  ASSERT_EQ(ready, 'r');

  const UserOutcome made = Run({"-silent", "-reportpath", reports}, false);
  intruder.Stop();
  EXPECT_EQ(intruder.next(), 's') << "the package never took its name: " << made.err;
  EXPECT_EQ(made.signal, 0);
  EXPECT_EQ(made.exitCode, 1) << made.err;
  EXPECT_NE(made.err.find("is no longer the file this run made; nothing was sent"),
            std::string::npos)
      << made.err;
  EXPECT_EQ(made.err.find("Package: "), std::string::npos) << made.err;
  EXPECT_EQ(made.err.find("File ID: "), std::string::npos) << made.err;
  const std::string secretDigest = testing::sha256_of_file(victim);
  for (const auto& record : service.records()) {
    EXPECT_NE(record.target.rfind("/V1/", 0), 0u) << record.target << " was sent";
    EXPECT_NE(record.sha256, secretDigest) << "the secret went to " << record.target;
  }
  std::ifstream settings(dir_.native("config/Support.ini"));
  for (std::string line; std::getline(settings, line);)
    EXPECT_NE(line.rfind("LatestPackage=", 0), 0u) << line;
  // The package the run made is whole where its owner moved it.
  EXPECT_EQ(
      testing::run_child("unzip -tq '" + reports + "/taken-away' >/dev/null 2>&1; echo $?").lines,
      std::vector<std::string>{"0"});
}

// Root runs with -reportpath naming a folder whose parent belongs to another
// user, who keeps exchanging that folder with a link to a folder of root's:
// each run makes its package in the folder it opened, and prints the path
// where that folder was when the package took its name.
TEST_F(SilentProgramAsUser, AReportFolderSwappedWithALinkIsOpenedOnce) {
  dir_.write("config/Support.ini", "[Common]\nAutoSend=0\n");
  Owned("parent");
  Owned("parent/out");
  dir_.mkdir("mine");
  ::chmod(dir_.native("mine").c_str(), 0755);
  std::filesystem::create_symlink(dir_.native("mine"), dir_.native("parent/decoy"));
  ASSERT_EQ(::lchown(dir_.native("parent/decoy").c_str(), kNobody, kNobody), 0);
  const std::string base = std::filesystem::canonical(dir_.native()).string();
  const platform::unique_fd theirs(
      ::open(dir_.native("parent/out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const platform::unique_fd mine(
      ::open(dir_.native("mine").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(theirs && mine);

  const std::string parent = dir_.native("parent");
  Intruder swapper([&](int report, int stop) {
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::write(report, "r", 1) != 1) return 3;
    pollfd stopped{stop, POLLIN, 0};
    for (;;) {
      for (int i = 0; i < 64; ++i)
        if (::renameat2(folder, "out", folder, "decoy", RENAME_EXCHANGE) != 0) return 4;
      if (::poll(&stopped, 1, 0) != 0) return 0;
    }
  });
  const char ready = swapper.next();
  if (ready == 0) GTEST_SKIP() << "cannot act as uid " << kNobody;
  ASSERT_EQ(ready, 'r');

  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const UserOutcome made = Run({"-silent", "-reportpath", parent + "/out"}, false);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const std::string line = [&] {
      const std::size_t at = made.err.find("Package: ");
      return at == std::string::npos ? std::string()
                                     : made.err.substr(at + 9, made.err.find('\n', at) - at - 9);
    }();
    ASSERT_FALSE(line.empty()) << made.err;
    const std::filesystem::path printed(line);
    const std::string folder = printed.parent_path().string();
    // Their folder is at either of their names; root's stays where it is.
    const int expected = folder == base + "/mine" ? mine.get()
                         : folder == base + "/parent/out" || folder == base + "/parent/decoy"
                             ? theirs.get()
                             : -1;
    ASSERT_NE(expected, -1) << line;
    struct stat st {};
    EXPECT_EQ(::fstatat(expected, printed.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW), 0)
        << line << " is not where the package was made";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << line;
  }
  swapper.Stop();
}

// The package's folder is open to others, so the run works in the private
// temporary folder, whose disk is full (no byte left, or no inode left
// beyond the run's folders): the files the run makes for the package (the
// comment with the user's address, the item tree) cannot be written there,
// and the run names each with why, as root and as the user.
TEST_F(SilentProgramAsUser, FilesTheRunCannotWriteForItsPackageAreNamedAsLeftOut) {
  dir_.mkdir("open");
  ::chmod(dir_.native("open").c_str(), 0777);
  const std::string tmp = dir_.native("tmp");
  const struct {
    std::string options;
    bool full;
  } disks[] = {{"size=64k,mode=1777", true}, {TmpdirInodes(3), false}};
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.options);
    beforeExec_ = [&] { return MountTmpfs(tmp, disk.options, disk.full); };
    for (const bool asNobody : {false, true}) {
      SCOPED_TRACE(asNobody ? "as nobody" : "as root");
      const UserOutcome made = Run({"-silent", "-email", "ann@host.test", "-description", "disk",
                                    "-reportpath", dir_.native("open")},
                                   asNobody);
      ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
      EXPECT_EQ(made.exitCode, 0) << made.err;
      const std::size_t at = made.err.find("Package: ");
      ASSERT_NE(at, std::string::npos) << made.err;
      const std::string package = made.err.substr(at + 9, made.err.find('\n', at) - at - 9);
      const std::vector<std::string> entries =
          testing::run_child("unzip -Z1 '" + package + "'").lines;
      EXPECT_FALSE(entries.empty()) << package;
      for (const std::string name : {"info/comment.txt", "xmltree.xml"}) {
        EXPECT_NE(made.err.find("Left out of the support file: File \"" + name +
                                "\": there was no space left to save it\n"),
                  std::string::npos)
            << made.err;
        EXPECT_EQ(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
      }
    }
  }
  beforeExec_ = {};
}

// No inode is left on the temporary folder's disk for the run's folder: the
// run fails naming the folder and the system's reason, as root and as the
// user.
TEST_F(SilentProgramAsUser, ARunFolderTheDiskHasNoRoomForIsNamedWithWhy) {
  dir_.mkdir("open");
  ::chmod(dir_.native("open").c_str(), 0777);
  const std::string tmp = dir_.native("tmp");
  // The root and the user's private folder take the two.
  beforeExec_ = [&] { return MountTmpfs(tmp, TmpdirInodes(2), false); };
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    const UserOutcome made = Run({"-silent", "-reportpath", dir_.native("open")}, asNobody);
    ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
    EXPECT_EQ(made.exitCode, 1) << made.err;
    const std::string user = std::to_string(asNobody ? kNobody : 0);
    EXPECT_NE(made.err.find("Error 575: Cannot make the run's folder in \"" + tmp + "/caddiwex-" +
                            user + "\": No space left on device.\n"),
              std::string::npos)
        << made.err;
    EXPECT_TRUE(Packages("open").empty()) << made.err;
  }
  beforeExec_ = {};
}

// The starter set a file-size limit (ulimit -f) and left SIGXFSZ at its
// default, which would end the run at its first long write: the run names
// the file the limit keeps out of its package and makes the package with the
// rest; where the limit cuts the package itself short, the run fails and
// says why, leaving no package.
TEST_F(SilentProgramAsUser, AFileSizeLimitIsNamedWhereItLeavesAFileOutAndFailsACutPackage) {
  const std::string big = WriteBigLog();
  dir_.mkdir("out");
  ::chmod(dir_.native("out").c_str(), 0777);
  const struct {
    const char* what;
    rlim_t limit;
    bool asNobody;
    int exitCode;
    const char* said;
  } cases[] = {
      {"a file past the limit", 256 * 1024, true, 0,
       "\": the file size limit kept it from being saved\n"},
      // Its standard error, a file here, takes the limit's first bytes:
      // room for the notice of the log the limit cuts short, then the error.
      {"the package past the limit", 1024, false, 1, "Error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    beforeExec_ = [&] {
      const rlimit size{c.limit, c.limit};
      return ::signal(SIGXFSZ, SIG_DFL) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &size) == 0;
    };
    const UserOutcome made =
        Run({"-silent", "-reportpath", dir_.native("out"), "-addlogpath", big}, c.asNobody);
    beforeExec_ = {};
    ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
    EXPECT_EQ(made.signal, 0) << made.err;
    EXPECT_EQ(made.exitCode, c.exitCode) << made.err;
    EXPECT_NE(made.err.find(c.said), std::string::npos) << made.err;
    if (c.exitCode == 0) {
      EXPECT_NE(made.err.find("Left out of the support file: File \"" + big.substr(1) + c.said),
                std::string::npos)
          << made.err;
      EXPECT_EQ(Packages("out").size(), 1u);
    } else {
      EXPECT_EQ(made.err.find("Support file was created"), std::string::npos) << made.err;
      EXPECT_EQ(Packages("out"), std::vector<std::string>{}) << made.err;
    }
    for (const std::string& package : Packages("out")) std::filesystem::remove(package);
  }
}

// For beforeExec_: the lowest limit of processes and threads an ordinary
// user's starter may set (ulimit -u 1), which refuses every thread and every
// tool of the account's.
bool OneProcessAtMost() {
  const rlimit one{1, 1};
  return ::setrlimit(RLIMIT_NPROC, &one) == 0;
}

// The entries of the package at `zip`, by name.
std::vector<std::string> EntryNames(const std::string& zip) {
  const testing::ChildResult listed = testing::run_child("unzip -Z1 '" + zip + "'");
  std::vector<std::string> names = listed.lines;
  std::sort(names.begin(), names.end());
  return names;
}

// A limit of processes and threads as an ordinary user's starter may set it
// (ulimit -u), here the lowest: every thread and every tool is refused.
// The run still makes its package, and whatever of the program's own plan
// a plain run of that user packs and the limited run does not is named on
// a line of its own, beside the line of what ran short. The program as
// built, in a network of its own. (A limit of open files low enough to keep
// files out also starves the sanitizers' own checks, which then stop the
// program: NativeJobBackend.WhatRanShortIsOneLineBesideTheFilesNamed holds
// that line.)
TEST_F(SilentProgramAsUser, WhatALimitOfProcessesKeepsOutOfThePackageIsNamed) {
  ASSERT_NO_FATAL_FAILURE(RunAsAnAccountOfItsOwn());
  program_ = CADDIWEX_PATH;
  const auto run = [&](bool limited) {
    beforeExec_ = [limited] {
      return ::unshare(CLONE_NEWNET) == 0 && (!limited || OneProcessAtMost());
    };
    const UserOutcome made = Run({"-silent", "-reportpath", dir_.native("out")});
    beforeExec_ = {};
    std::vector<std::string> entries;
    for (const std::string& package : Packages("out")) {
      entries = EntryNames(package);
      std::filesystem::remove(package);
    }
    return std::pair{made, entries};
  };
  const auto [plain, all] = run(false);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_GT(all.size(), 20u) << plain.err;
  const auto [made, entries] = run(true);
  ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
  EXPECT_EQ(made.signal, 0) << made.err;
  EXPECT_EQ(made.exitCode, 0) << made.err;
  std::vector<std::string> missing;
  std::set_difference(all.begin(), all.end(), entries.begin(), entries.end(),
                      std::back_inserter(missing));
  EXPECT_GE(missing.size(), 5u) << "the limit kept (almost) nothing out";
  for (const std::string& entry : missing)
    EXPECT_NE(made.err.find("Left out of the support file: File \"" + entry +
                            "\": the limit of processes and threads kept it from being made\n"),
              std::string::npos)
        << entry << " is not named:\n"
        << made.err;
  EXPECT_NE(made.err.find("Left out of the support file: Other files: the limit of processes "
                          "and threads may have kept some of them out"),
            std::string::npos)
      << made.err;
}

// Where the limit of processes leaves no thread to watch the cancel signals
// with, SIGTERM still ends the run: at once, by its default action, not
// blocked while the run goes on to its end. It is sent as the run first
// opens a file in its report folder, which open waits for it: past the
// program's start, which blocks the cancel signals, so that one left blocked
// would stay pending.
TEST_F(SilentProgramAsUser, WithoutAThreadToWatchThemCancelSignalsStillEndTheRun) {
  ASSERT_NO_FATAL_FAILURE(RunAsAnAccountOfItsOwn());
  std::atomic<pid_t> signalled{0};
  const OpenWatch watch(dir_.native("out"), [&](pid_t opener) {
    pid_t none = 0;
    if (opener != ::getpid() && signalled.compare_exchange_strong(none, opener))
      ::kill(opener, SIGTERM);
  });
  if (!watch.why().empty()) GTEST_SKIP() << watch.why();
  beforeExec_ = [] { return ::unshare(CLONE_NEWNET) == 0 && OneProcessAtMost(); };
  const UserOutcome made = Run({"-silent", "-reportpath", dir_.native("out")});
  beforeExec_ = {};
  ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
  ASSERT_NE(signalled.load(), 0) << "the run opened no file in its report folder: " << made.err;
  EXPECT_EQ(made.signal, SIGTERM) << "exit code " << made.exitCode << ": " << made.err;
}

// Under a limit of memory, glibc may leave ENOMEM in errno after an
// allocation that succeeded (a thread that cannot reserve an arena of its
// own). The program built to leave it after every allocation makes a whole
// package of a fresh account (no settings folder yet), as root, as root
// with that account's environment (the sudo rule) and as the ordinary user
// itself, and names nothing as kept out by memory. The program's own plan,
// in a network of its own.
TEST_F(SilentProgramAsUser, ALeftoverErrnoOfAnAllocationClaimsNoShortage) {
  program_ = CADDIWEX_STALE_ERRNO_PROGRAM_PATH;
  beforeExec_ = [] { return ::unshare(CLONE_NEWNET) == 0; };
  const struct {
    const char* name;
    bool asNobody;
    bool nobodysHome;
  } cases[] = {
      {"root", false, false},
      {"root-for-nobody", false, true},
      {"nobody", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = c.name;
    const std::string reports = home + "-reports";
    for (const std::string& folder : {home, reports, home + "-registry"}) {
      if (c.nobodysHome) {
        Owned(folder.c_str());
      } else {
        dir_.mkdir(folder);
      }
    }
    const std::string fresh = dir_.native(home);
    // A store of the account's own: the test's is nobody's, and root's own
    // run names no folder but root's.
    const UserOutcome made = Run({"-silent", "-reportpath", dir_.native(reports)},
                                 {"HOME=" + fresh, "XDG_CONFIG_HOME=" + fresh + "/.config",
                                  "XDG_DATA_HOME=" + fresh + "/.local/share",
                                  "VRL_REGISTRY_ROOT=" + dir_.native(home + "-registry")},
                                 c.asNobody);
    ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.err.find("memory"), std::string::npos) << made.err;
    EXPECT_EQ(Packages(reports.c_str()).size(), 1u) << made.err;
  }
}

// The package's own disk fills up while the package is written: the file it
// refuses is named with why, and the package is made with the rest.
TEST_F(SilentProgramAsUser, FilesThePackagesFullDiskRefusesAreNamedAsLeftOut) {
  const std::string big = WriteBigLog();
  dir_.mkdir("small");
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    // The user's own folder: the run works beside the package, on that disk.
    const std::string small = dir_.native("small");
    const std::string options = "size=256k,mode=0700,uid=" + std::to_string(asNobody ? kNobody : 0);
    beforeExec_ = [&] { return MountTmpfs(small, options, false); };
    const UserOutcome made = Run(
        {"-silent", "-email", "ann@host.test", "-reportpath", small, "-addlogpath", big}, asNobody);
    beforeExec_ = {};
    ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.err.find("Package: " + dir_.native("small") + "/"), std::string::npos)
        << made.err;
    EXPECT_NE(made.err.find("Left out of the support file: File \"" + big.substr(1) +
                            "\": there was no space left to save it\n"),
              std::string::npos)
        << made.err;
    EXPECT_EQ(made.err.find("File \"info/comment.txt\""), std::string::npos) << made.err;
  }
}

// The package's own disk is full before the run starts: nothing goes in, and
// the run says which package, where and why, as root and as the user.
TEST_F(SilentProgramAsUser, APackageItsFullDiskRefusesEverythingSaysWhy) {
  dir_.mkdir("small");
  const std::string small = dir_.native("small");
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    const std::string options = "size=64k,mode=0700,uid=" + std::to_string(asNobody ? kNobody : 0);
    beforeExec_ = [&] { return MountTmpfs(small, options, true); };
    const UserOutcome made = Run({"-silent", "-reportpath", small}, asNobody);
    beforeExec_ = {};
    ASSERT_NE(made.exitCode, 126) << "cannot set the run up";
    EXPECT_EQ(made.exitCode, 1) << made.err;
    EXPECT_NE(made.err.find("Error 18: The package '"), std::string::npos) << made.err;
    EXPECT_NE(made.err.find(".zip' cannot be written in the folder \"" + small +
                            "\": No space left on device.\n"),
              std::string::npos)
        << made.err;
    EXPECT_EQ(made.err.find("Package: "), std::string::npos) << made.err;
  }
}

// No service is configured, so nothing is to be sent: a package renamed
// away before the run ends still ends the run as its upload would (1006),
// and the name is neither printed nor kept as the package, as root and as
// the user.
TEST_F(SilentProgramAsUser, APackageRenamedAwayWithNoServiceEndsTheRunWith1006) {
  dir_.write("config/Support.ini", "[Common]\nSystemInfo=1\n");
  ::chown(dir_.native("config/Support.ini").c_str(), kNobody, kNobody);
  const std::string reports = dir_.native("reports");
  const PackageTaker taker(dir_.native("config"), reports);
  if (!taker.why().empty()) GTEST_SKIP() << taker.why();
  int taken = 0;
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    const UserOutcome made = Run({"-silent", "-reportpath", reports}, asNobody);
    ASSERT_EQ(taker.taken(), ++taken) << "the package was not taken away: " << made.err;
    EXPECT_EQ(made.exitCode, 1) << made.err;
    EXPECT_NE(made.err.find("Error 1006: The package '" + reports + "/"), std::string::npos)
        << made.err;
    EXPECT_NE(made.err.find(".zip' is no longer the file this run made; nothing was sent\n"),
              std::string::npos)
        << made.err;
    EXPECT_EQ(made.err.find("Package: "), std::string::npos) << made.err;
  }
  std::ifstream settings(dir_.native("config/Support.ini"));
  for (std::string line; std::getline(settings, line);)
    EXPECT_NE(line.rfind("LatestPackage=", 0), 0u) << line;
}

// Whether `text` holds one of `pieces`, as UTF-8 or as UTF-16LE (the
// package's xmltree.xml).
bool HoldsAnyOf(const std::string& text, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    std::string wide;
    for (const char c : piece) wide += {c, '\0'};
    if (text.find(piece) != std::string::npos || text.find(wide) != std::string::npos) return true;
  }
  return false;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A proxy variable whose password holds an "@" and then a "#", "/" or "?",
// so that libcurl would take "kx9w", a piece of it, for the proxy's host,
// in a network of the run's own, whose resolver is a stand-in that knows
// the proxy's own name, and that piece or not, both on loopback, where a
// proxy stand-in listens on the proxy's port, and on the port libcurl would
// take or not (libcurl's words name a host it cannot resolve or connect
// to). The program with the network-status report, whose external address
// is asked through the proxy and whose connectivity check (plain HTTP, from
// the address of a link of the run's network) goes through it too, and
// the upload: no name is looked up, nothing connects, standard error says
// how a password writes those characters, the log says it for the
// connectivity check once a run and the report beside the check's grade,
// and no piece of the password is on standard error, in the log, or in the
// package of the next run, whose log holds the first run's.
TEST(SilentProgramInItsOwnNetwork, AProxyWhoseHostReadsTwoWaysIsNeitherLookedUpNorConnectedTo) {
  testing::TempFolder dir;
  for (const char* folder : {"config", "data", "home", "tmp", "reports", "registry", "root"})
    dir.mkdir(folder);
  dir.write("config/Support.ini",
            "[Common]\n[Services]\nSupportCaseService=127.0.0.1:9\nIpInfo=127.0.0.1:9\n"
            "ConnectivityCheck=127.0.0.1:9\n");
  const std::vector<std::string> pieces = {"zq7", "kx9w"};
  const std::string log = dir.native("data/VorelSupport/Caddiwex.log");
  const std::string sentence =
      "The proxy's value cannot be read: its host reads two ways. In a password, \"@\", \"#\", "
      "\"/\" and \"?\" are written as %40, %23, %2F and %3F (proxy http://ann:***";
  // Runs the program (plain system calls: in the isolated child); its exit
  // code, or -1.
  const auto run_program = [&](const std::string& proxy, const std::string& err) {
    std::vector<std::string> args = {
        CADDIWEX_SETTINGS_PROGRAM_PATH, "-silent", "-email", "a@b.example", "-reportpath",
        dir.native("reports")};
    std::vector<std::string> env = {
        "HOME=" + dir.native("home"),
        "XDG_CONFIG_HOME=" + dir.native("config"),
        "XDG_DATA_HOME=" + dir.native("data"),
        "TMPDIR=" + dir.native("tmp"),
        "VRL_REGISTRY_ROOT=" + dir.native("registry"),
        "VRL_FOLDER_PREFIX=" + dir.native("root"),
        "PATH=/usr/bin:/bin",
        "https_proxy=" + proxy,
        "http_proxy=" + proxy,
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  const struct {
    const char* separator;
    bool answered;  // the stand-in answers the piece's name with 127.0.0.1
    bool listened;  // a proxy stand-in listens where libcurl would go
  } cases[] = {{"#", false, false}, {"/", true, true}, {"?", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.separator);
    std::filesystem::remove_all(dir.native("reports"));
    dir.mkdir("reports");
    std::filesystem::remove(log);
    const std::string proxy =
        std::string("http://ann:zq7@kx9w") + c.separator + "1@proxy.corp.test:3128";
    // The child's exit code: what went wrong, a bit each.
    enum : int {
      kLookedUp = 1,
      kConnected = 2,
      kRunFailed = 4,
      kNoStandIn = 8,
      kNoMarker = 16,
      kNoLink = 32
    };
    const testing::IsolatedRun run = testing::run_in_private_network(
        [&] {
          testing::DnsStandin dns;
          if (!dns.ok()) return int{kNoStandIn};
          // A link whose address the connectivity check checks, its other
          // end in this namespace too: nothing sent out of it leaves.
          if (!testing::ip("link add vrl-d0 type veth peer name vrl-d1") ||
              !testing::ip("addr add 10.9.0.2/24 dev vrl-d0") ||
              !testing::ip("link set vrl-d1 up") || !testing::ip("link set vrl-d0 up") ||
              !testing::ip("route add default via 10.9.0.1 dev vrl-d0"))
            return int{kNoLink};
          for (const char* name : {"proxy.corp.test", "marker.test"}) dns.add(name, {"127.0.0.1"});
          if (c.answered) dns.add("kx9w", {"127.0.0.1"});
          testing::ProxyStandIn::Options options;
          options.port = 3128;
          const testing::ProxyStandIn meant(options);
          options.port = 1080;  // libcurl's, where the value names none
          std::optional<testing::ProxyStandIn> piece;
          if (c.listened) piece.emplace(options);
          int failed = 0;
          for (const char* err : {"stderr-1", "stderr-2"}) {
            if (run_program(proxy, dir.native(err)) != 2) failed |= kRunFailed;
          }
          // A lookup of the test's own, after the runs': the stand-in has
          // read every query that came before it.
          addrinfo* found = nullptr;
          if (::getaddrinfo("marker.test", nullptr, nullptr, &found) != 0 ||
              !dns.wait_for_query("marker.test", testing::kLabAnswerWait))
            return failed | kNoMarker;
          ::freeaddrinfo(found);
          for (const char* name : {"kx9w", "proxy.corp.test"}) {
            if (dns.wait_for_query(name, std::chrono::milliseconds(0))) failed |= kLookedUp;
          }
          if (!meant.requests().empty() || (piece && !piece->requests().empty()))
            failed |= kConnected;
          return failed;
        },
        "nameserver 127.0.0.1\n");
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0)
        << "1: a name looked up, 2: a proxy connected to, 4: a run's "
           "exit code not 2, 8: no DNS stand-in, 16: no lookup of the test's, 32: no link";
    for (const char* err : {"stderr-1", "stderr-2"}) {
      const std::string text = ReadWhole(dir.native(err));
      EXPECT_NE(text.find("Error 12007: " + sentence), std::string::npos) << text;
      EXPECT_FALSE(HoldsAnyOf(text, pieces)) << text;
    }
    // The upload's failure, the external address's query, and the
    // connectivity check's, once in each of the two runs.
    const std::string logged = ReadWhole(log);
    EXPECT_NE(logged.find("Brennix client: " + sentence), std::string::npos);
    EXPECT_NE(logged.find("The ip-info query failed (error 12007): " + sentence),
              std::string::npos);
    const std::string checked = "The connectivity check failed (error 12007): " + sentence;
    const std::size_t first = logged.find(checked);
    EXPECT_NE(first, std::string::npos) << logged;
    if (first != std::string::npos) {
      const std::size_t second = logged.find(checked, first + 1);
      EXPECT_NE(second, std::string::npos) << logged;
      EXPECT_EQ(logged.find("The connectivity check failed", second + 1), std::string::npos)
          << logged;
    }
    EXPECT_FALSE(HoldsAnyOf(ReadWhole(log), pieces));
    std::string packed;
    for (const auto& e : std::filesystem::directory_iterator(dir.native("reports"))) {
      testing::run_child("unzip -p '" + e.path().string() + "' > '" + dir.native("unpacked") + "'");
      packed += ReadWhole(dir.native("unpacked"));
    }
    EXPECT_NE(packed.find(sentence), std::string::npos)
        << "the first run's log, in the second's package";
    // Beside the grade of the link's adapter in each run's report.
    const std::string beside = "\r\nconnectivity check: failed (error 12007): " + sentence;
    EXPECT_NE(packed.find(beside), std::string::npos) << packed;
    EXPECT_NE(packed.find(beside, packed.find(beside) + 1), std::string::npos) << packed;
    EXPECT_FALSE(HoldsAnyOf(packed, pieces));
  }
}

}  // namespace
}  // namespace vrl
