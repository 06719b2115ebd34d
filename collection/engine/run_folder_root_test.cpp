// The run's folder against another local user: root's run in a folder that
// user owns while the user renames and plants names as they appear, the run
// as that user, folders that other runs left, and a package folder on a
// file system without Unix owners (an exFAT or FAT stick on a loop device).
// The plan (XML 202) holds a job the tests use to wait, then the packed tool
// and a file list.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/job_table.h"
#include "collection/engine/run_context.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_entries.h"
#include "core/files/file_handle.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/error_messages.h"
#include "platform/win32.h"
#include "testing/installed_product.h"

namespace vrl::support_fwk {
// Named: the test files of a folder are built together.
namespace run_folder_root {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr int kCannotDrop = 120;
constexpr char kSecret[] = "root's own\n";

bool dropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The owner of the package's folder acting against a run there (in its own
// process, as that user): each folder that appears there is renamed away and
// a link to `theirs` put in its place, and each name that then vanishes from
// `theirs` is taken by a link to `victim`. Reports 'r' once its watches are
// set, 's' after each swap; ends when `stop` is closed. Plain system calls
// only: it runs in a child forked from a process with threads.
int act(const char* out, const char* theirs, const char* victim, int report, int stop) {
  if (!dropToNobody()) return kCannotDrop;
  const int outFd = ::open(out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int theirsFd = ::open(theirs, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  const int outWatch = ::inotify_add_watch(watch, out, IN_CREATE | IN_MOVED_TO);
  const int theirsWatch = ::inotify_add_watch(watch, theirs, IN_DELETE | IN_MOVED_FROM);
  if (outFd < 0 || theirsFd < 0 || watch < 0 || outWatch < 0 || theirsWatch < 0) return 3;
  if (::write(report, "r", 1) != 1) return 4;
  int swaps = 0;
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
      if (event->len == 0) continue;
      if (event->wd == outWatch && (event->mask & IN_ISDIR) != 0 &&
          std::strncmp(event->name, "stolen-", 7) != 0) {
        char stolen[16] = "stolen-";
        for (int n = swaps, digit = 7; digit < 15; ++digit, n /= 10)
          stolen[digit] = static_cast<char>('0' + n % 10);
        if (::renameat(outFd, event->name, outFd, stolen) == 0 &&
            ::symlinkat(theirs, outFd, event->name) == 0) {
          ++swaps;
          if (::write(report, "s", 1) != 1) return 6;
        }
      } else if (event->wd == theirsWatch) {
        ::symlinkat(victim, theirsFd, event->name);
      }
    }
  }
}

class Intruder {
 public:
  Intruder(const std::string& out, const std::string& theirs, const std::string& victim) {
    if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report_[0]);
      ::close(stop_[1]);
      ::_exit(act(out.c_str(), theirs.c_str(), victim.c_str(), report_[1], stop_[0]));
    }
    ::close(report_[1]);
    ::close(stop_[0]);
  }
  ~Intruder() {
    ::close(stop_[1]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(report_[0]);
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

  // What it reports next; 0 once it has ended.
  char next() {
    char c = 0;
    ssize_t n;
    while ((n = ::read(report_[0], &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? c : 0;
  }

 private:
  int report_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The output of `argv` run to its end; nullopt when it fails.
std::optional<std::string> command(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

bool kernelHas(const std::string& fileSystem) {
  std::ifstream in("/proc/filesystems");
  for (std::string line; std::getline(in, line);)
    if (line.size() > fileSystem.size() &&
        line.compare(line.size() - fileSystem.size(), fileSystem.size(), fileSystem) == 0 &&
        std::isspace(static_cast<unsigned char>(line[line.size() - fileSystem.size() - 1])))
      return true;
  return false;
}

// A file system without Unix owners, as on a USB stick: FAT from the kernel
// where it has it, else exFAT through FUSE, on a loop device over an image
// in `folder`, mounted at `mountPoint` with `options` (uid=, gid=, umask=).
// Unmounted, detached and removed on every path; reason() says why there is
// none.
class Stick {
 public:
  Stick(const std::string& folder, const std::string& mountPoint, const std::string& options)
      : image_(folder + "/stick.img"), mountPoint_(mountPoint) {
    const bool vfat = kernelHas("vfat");
    if (!vfat && !kernelHas("fuse")) {
      reason_ = "the kernel has neither FAT nor FUSE";
      return;
    }
    {
      std::ofstream image(image_, std::ios::binary);
      image.close();
      if (!image || ::truncate(image_.c_str(), 32 << 20) != 0) {
        reason_ = "cannot make the image";
        return;
      }
    }
    if (!command({vfat ? "mkfs.vfat" : "mkfs.exfat", image_})) {
      reason_ = vfat ? "mkfs.vfat (dosfstools) is missing or failed"
                     : "mkfs.exfat (exfatprogs) is missing or failed";
      return;
    }
    const std::optional<std::string> loop = command({"losetup", "--find", "--show", image_});
    if (!loop || loop->empty()) {
      reason_ = "no loop device";
      return;
    }
    loop_ = loop->substr(0, loop->find('\n'));
    ::mkdir(mountPoint_.c_str(), 0755);
    const bool mounted =
        vfat ? command({"mount", "-t", "vfat", "-o", options, loop_, mountPoint_}).has_value()
             : command({"mount.exfat-fuse", "-o", options + ",allow_other", loop_, mountPoint_})
                   .has_value();
    if (!mounted) {
      reason_ = vfat ? "cannot mount FAT" : "cannot mount exFAT (exfat-fuse) over FUSE";
      return;
    }
    mounted_ = true;
  }
  ~Stick() {
    if (mounted_ && !command({"umount", mountPoint_})) command({"umount", "-l", mountPoint_});
    if (!loop_.empty()) command({"losetup", "-d", loop_});
    ::rmdir(mountPoint_.c_str());
    ::unlink(image_.c_str());
  }
  Stick(const Stick&) = delete;
  Stick& operator=(const Stick&) = delete;

  const std::string& reason() const { return reason_; }
  bool mounted() const { return mounted_; }

 private:
  std::string image_;
  std::string mountPoint_;
  std::string loop_;
  std::string reason_;
  bool mounted_ = false;
};

// A product, a folder for the package that belongs to nobody, a folder of
// nobody's, a file only root may read, a folder for the plan to list, and a
// temporary folder of the test's own.
class RunFolderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(folder_.native().c_str(), 0755);
    for (const char* name : {"out", "theirs", "listed", "tmp"}) {
      folder_.mkdir(name);
      ::chmod(folder_.native(name).c_str(), 0755);
    }
    ::chmod(folder_.native("tmp").c_str(), 01777);
    temporary_.emplace("TMPDIR", folder_.native("tmp"));
    folder_.write("listed/a.txt", "a");
    ASSERT_EQ(::chown(folder_.native("out").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(folder_.native("theirs").c_str(), kNobody, kNobody), 0);
    folder_.write("secret/victim", kSecret);
    ::chmod(folder_.native("secret").c_str(), 0700);
    ::chmod(folder_.native("secret/victim").c_str(), 0600);
    SetJobForTesting(L"systemInfo", [this](cNode*) {
      if (job_) job_();
    });
  }
  void TearDown() override {
    SetJobForTesting(L"systemInfo", {});
    ForgetArchiveNamesForTesting();  // taken for the process otherwise
  }

  std::uint32_t generate(const std::string& package = "out/package.zip") {
    ForgetArchiveNamesForTesting();
    SetPlanResourceForTesting(202);
    std::uint32_t result = InitSupport();
    if (result == 0) {
      SetPackagePath(folder_.path(package));
      result = GenerateSupportPackage(L"comment", {}, {}, {},
                                      PackageInfo | PackageLogs | PackageUiResources);
      CleanupSupport();
    }
    SetPlanResourceForTesting(200);
    return result;
  }

  // generate() as uid 65534 in a child process: its result, or kCannotDrop.
  int generateAsNobody(const std::string& package = "out/package.zip") {
    return generateInAProcess(package, true);
  }
  // generate() in a process of its own, as each run of the program is (as
  // uid 65534 with `asNobody`): its result, kCannotDrop, or -signal when it
  // was killed.
  int generateInAProcess(const std::string& package, bool asNobody = false) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (asNobody && !dropToNobody()) ::_exit(kCannotDrop);
      ::_exit(static_cast<int>(generate(package)));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The package holds what every step made in the run's folder.
  void expectWholePackage(const std::string& package = "out/package.zip") {
    std::vector<std::string> names;
    for (const auto& entry :
         testing::read_package_entries(folder_.native(package), folder_.native("entries.txt")))
      names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"Dobrin/Runvale.exec", "Resources/UiResources.txt",
                                      "info/comment.txt", "xmltree.xml",
                                      folder_.native("listed").substr(1) + "/filelist.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }

  std::vector<std::string> namesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.native(folder)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The run folders anywhere below the test's temporary folder.
  std::vector<std::string> runFoldersInTemporary() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.native("tmp")))
      if (entry.path().filename().string().rfind("CaddiwexTmp", 0) == 0)
        found.push_back(entry.path().string());
    return found;
  }

  testing::TempFolder folder_;
  testing::ScopedEnv listed_{"VRL_TEST_LISTED", folder_.native("listed")};
  std::optional<testing::ScopedEnv> temporary_;  // $TMPDIR, once made
  testing::InstalledProduct product_{testing::product_variant::installer};
  testing::EngineLog log_;
  std::function<void()> job_;
};

// Another user who may write the package's folder (its owner, or a folder
// of root's that its group or everyone may write and that is not sticky)
// could rename root's folder there: the run works in root's temporary
// folder, so there is nothing of the run in theirs to swap; what they plant
// never leads the run anywhere.
TEST_F(RunFolderRoot, WhoeverMayWriteThePackagesFolderSwappingNamesReachesNothingOfTheRun) {
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* why;  // logged
  } cases[] = {
      {"a folder of theirs", kNobody, kNobody, 0755, "(it belongs to uid 65534)"},
      {"root's, everyone may write it", 0, 0, 0777, "(others may write it (mode 0777))"},
      {"root's, their group may write it", 0, kNobody, 0770, "(others may write it (mode 0770))"},
  };
  const std::string out = folder_.native("out");
  const std::string victim = folder_.native("secret/victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(out.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::optional<Intruder> intruder;
    intruder.emplace(out, folder_.native("theirs"), victim);
    const char first = intruder->next();
    if (first == 0) GTEST_SKIP() << "cannot act as uid " << kNobody;
    ASSERT_EQ(first, 'r');
    std::string runFolder;
    struct stat folder {};
    struct stat place {};
    job_ = [&] {
      std::error_code error;
      runFolder = fs::read_symlink(files::native_path(CurrentRun().temporaryFolder()), error);
      ::lstat(runFolder.c_str(), &folder);
      ::lstat(fs::path(runFolder).parent_path().c_str(), &place);
    };

    EXPECT_EQ(generate(), 0u) << log_.text();
    intruder.reset();
    // The run's folder: root's own, private, in a folder that only root may
    // change, below the temporary folder.
    EXPECT_EQ(runFolder.rfind(folder_.native("tmp") + "/", 0), 0u) << runFolder;
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(place.st_mode));
    EXPECT_EQ(place.st_uid, 0u);
    EXPECT_EQ(place.st_mode & 077, 0u);
    EXPECT_TRUE(log_.has("[info", std::string("cannot hold a private folder ") + c.why))
        << log_.text();
    // No folder of the run appeared in theirs, so there was nothing to swap.
    alignas(inotify_event) char events[8192];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        EXPECT_EQ(event->mask & IN_ISDIR, 0u) << event->name;
      }
    ::close(watch);

    EXPECT_EQ(readFile(victim), kSecret);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_empty(folder_.native("theirs")));
    // The package is the file the run created, not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_.native("out/package.zip"))));
    expectWholePackage();
    EXPECT_EQ(namesIn("out"), std::vector<std::string>{"package.zip"});
    EXPECT_EQ(runFoldersInTemporary(), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(out)) fs::remove_all(entry.path());
  }
}

TEST_F(RunFolderRoot, AnOrdinaryUsersRunLeavesItsPackageAlone) {
  const int result = generateAsNobody();
  if (result == kCannotDrop) GTEST_SKIP() << "cannot drop to uid " << kNobody;
  EXPECT_EQ(result, 0);
  expectWholePackage();
  EXPECT_EQ(namesIn("out"), std::vector<std::string>{"package.zip"});
}

// Folders that runs left in root's temporary folder: a dead run's of root's
// goes, another user's and a live run's of root's stay.
TEST_F(RunFolderRoot, ARunRemovesOnlyItsOwnUsersDeadRunFolders) {
  // Made by a first run, so that the folder is the one runs use.
  ASSERT_EQ(generate(), 0u) << log_.text();
  std::string place;
  for (const auto& entry : fs::directory_iterator(folder_.native("tmp")))
    if (entry.path().filename().string().rfind("caddiwex-0", 0) == 0) place = entry.path();
  ASSERT_FALSE(place.empty());
  const std::string dead = place + "/CaddiwexTmp-00000000000000d1";
  const std::string theirs = place + "/CaddiwexTmp-00000000000000e2";
  const std::string live = place + "/CaddiwexTmp-00000000000000f3";
  for (const std::string& folder : {dead, theirs, live}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/left.txt") << "left";
  }
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(generate("out/second.zip"), 0u) << log_.text();
  ::close(held);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(readFile(theirs + "/left.txt"), "left");
  EXPECT_EQ(readFile(live + "/left.txt"), "left");
  expectWholePackage("out/second.zip");
}

// Another user planted the name of root's private temporary folder
// ("caddiwex-0" in $TMPDIR: a folder, a link, a file or a FIFO). Each run is
// a process of its own; three are killed in the middle of their work. Every
// run works in the one stand-in the first made, and each next run removes
// what the killed one before it left there; the planted name stays.
TEST_F(RunFolderRoot, RunsBesideAPlantedTemporaryFolderShareOneStandInAndClearTheKilledOnes) {
  const std::string planted = folder_.native("tmp/caddiwex-0");
  struct Case {
    const char* what;
    std::function<int()> plant;  // as 65534: 0, or errno
  } cases[] = {
      {"a folder", [&] { return ::mkdir(planted.c_str(), 0777) == 0 ? 0 : errno; }},
      {"a link",
       [&] {
         return ::symlink(folder_.native("theirs").c_str(), planted.c_str()) == 0 ? 0 : errno;
       }},
      {"a file",
       [&] {
         const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         return fd >= 0 && ::close(fd) == 0 ? 0 : errno;
       }},
      {"a FIFO", [&] { return ::mkfifo(planted.c_str(), 0666) == 0 ? 0 : errno; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t planter = ::fork();
    if (planter == 0) ::_exit(dropToNobody() ? c.plant() : kCannotDrop);
    int status = 0;
    ASSERT_EQ(::waitpid(planter, &status, 0), planter);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop)
      GTEST_SKIP() << "cannot act as uid " << kNobody;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

    // Killed while the plan's first job runs: each leaves its folder, and
    // the next removes it.
    job_ = [] { ::raise(SIGKILL); };
    std::vector<std::string> runFolders;
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(generateInAProcess("out/killed.zip"), -SIGKILL) << "run " << run;
      const std::vector<std::string> left = runFoldersInTemporary();
      EXPECT_EQ(left.size(), 1u) << "run " << run;
      runFolders.insert(runFolders.end(), left.begin(), left.end());
    }
    job_ = {};
    for (int run = 0; run < 2; ++run) {
      const std::string package = "out/package-" + std::to_string(run) + ".zip";
      EXPECT_EQ(generateInAProcess(package), 0) << "run " << run << ": " << log_.text();
      expectWholePackage(package);
    }
    EXPECT_EQ(runFoldersInTemporary(), std::vector<std::string>{});
    std::vector<std::string> standIns;
    for (const auto& entry : fs::directory_iterator(folder_.native("tmp")))
      if (entry.path().string() != planted) standIns.push_back(entry.path().string());
    ASSERT_EQ(standIns.size(), 1u);
    EXPECT_EQ(standIns[0].rfind(planted + "-", 0), 0u) << standIns[0];
    // Each killed run worked in that one too.
    for (const std::string& killed : runFolders)
      EXPECT_EQ(killed.rfind(standIns[0] + "/", 0), 0u) << killed;
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(fs::is_empty(folder_.native("theirs")));

    for (const auto& entry : fs::directory_iterator(folder_.native("tmp")))
      fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(folder_.native("out")))
      fs::remove_all(entry.path());
  }
}

// A package folder on a stick, as root and as the user, on sticks of
// either and with folders open to all or not: the run works in the
// temporary folder, the package is whole, and nothing else is left on the
// stick or in the temporary folder.
TEST_F(RunFolderRoot, APackageOnAStickWithoutUnixOwnersIsMadeAsRootAndAsTheUser) {
  struct Case {
    const char* name;
    const char* options;
    bool asNobody;
  };
  const Case cases[] = {
      {"root, on a stick of root's with folders 0755", "uid=0,gid=0,umask=022", false},
      {"root, on a stick of another user's", "uid=65534,gid=65534,umask=022", false},
      {"the user, on a stick of theirs with folders 0755", "uid=65534,gid=65534,umask=022", true},
      {"the user, on a stick of theirs open to all", "uid=65534,gid=65534,umask=000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stick stick(folder_.native(), folder_.native("stick"), c.options);
    if (!stick.mounted()) GTEST_SKIP() << "no stick to test with: " << stick.reason();
    if (c.asNobody) {
      const int result = generateAsNobody("stick/package.zip");
      if (result == kCannotDrop) GTEST_SKIP() << "cannot drop to uid " << kNobody;
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_EQ(generate("stick/package.zip"), 0u) << log_.text();
      EXPECT_TRUE(log_.has("[info", "cannot hold a private folder")) << log_.text();
    }
    expectWholePackage("stick/package.zip");
    EXPECT_EQ(namesIn("stick"), std::vector<std::string>{"package.zip"});
    EXPECT_EQ(runFoldersInTemporary(), std::vector<std::string>{});
  }
}

// Where no private folder can be had (the temporary folder is on the stick
// too), the run fails naming the folder and why, and leaves no folder.
TEST_F(RunFolderRoot, NoPrivateFolderFailsNamingTheFolderAndWhy) {
  const Stick stick(folder_.native(), folder_.native("stick"), "uid=0,gid=0,umask=022");
  if (!stick.mounted()) GTEST_SKIP() << "no stick to test with: " << stick.reason();
  ASSERT_EQ(::mkdir(folder_.native("stick/tmp").c_str(), 0755), 0);
  const testing::ScopedEnv onTheStick("TMPDIR", folder_.native("stick/tmp"));
  EXPECT_EQ(generate("stick/package.zip"), static_cast<std::uint32_t>(win::ERROR_APP_INIT_FAILURE));
  const std::optional<platform::path_failure> failure = GenerationFailure();
  ASSERT_TRUE(failure);
  const std::string text = platform::path_failure_text(*failure);
  EXPECT_NE(text.find("'" + folder_.native("stick/tmp/caddiwex-0"), 0), std::string::npos) << text;
  EXPECT_NE(text.find("not private"), std::string::npos) << text;
  EXPECT_TRUE(log_.has("[error", text)) << log_.text();
  // The package's folder by where it is, not by the descriptor it is reached through.
  EXPECT_TRUE(log_.has("the package's folder '" + folder_.native("stick") + "' cannot hold",
                       "a folder made there"))
      << log_.text();
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder_.native("stick")))
    if (entry.path().filename().string().rfind("CaddiwexTmp", 0) == 0)
      left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder_.native("stick/package.zip")));
}

}  // namespace
}  // namespace run_folder_root
}  // namespace vrl::support_fwk
