// The run's folder against another local user: root's run in a folder that
// user owns while the user renames and plants names as they appear, and the
// run as that user. The plan (XML 202) holds a job the tests use to wait,
// then the packed tool and a file list.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/job_table.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/package_entries.h"
#include "core/files/file_handle.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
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
// process, as that user): each run folder that appears is renamed away and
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
          std::strncmp(event->name, "CaddiwexTmp", 11) == 0) {
        char stolen[16] = "stolen-";
        for (int n = swaps, at = 7; at < 15; ++at, n /= 10) stolen[at] = static_cast<char>('0' + n % 10);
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

// A product, a folder for the package that belongs to nobody, a folder of
// nobody's, a file only root may read, and a folder for the plan to list.
class RunFolderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(folder_.native().c_str(), 0755);
    for (const char* name : {"out", "theirs", "listed"}) {
      folder_.mkdir(name);
      ::chmod(folder_.native(name).c_str(), 0755);
    }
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

  std::uint32_t generate() {
    ForgetArchiveNamesForTesting();
    SetPlanResourceForTesting(202);
    std::uint32_t result = InitSupport();
    if (result == 0) {
      SetPackagePath(folder_.path("out/package.zip"));
      result = GenerateSupportPackage(L"comment", {}, {}, {},
                                      PackageInfo | PackageLogs | PackageUiResources);
      CleanupSupport();
    }
    SetPlanResourceForTesting(200);
    return result;
  }

  // The package holds what every step made in the run's folder.
  void expectWholePackage() {
    std::vector<std::string> names;
    for (const auto& entry : testing::read_package_entries(folder_.native("out/package.zip"),
                                                           folder_.native("entries.txt")))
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

  testing::TempFolder folder_;
  testing::ScopedEnv listed_{"VRL_TEST_LISTED", folder_.native("listed")};
  testing::InstalledProduct product_{testing::product_variant::installer};
  testing::DefaultLoggerSwap noLog_{nullptr};
  std::function<void()> job_;
};

TEST_F(RunFolderRoot, TheOwnerOfThePackagesFolderSwappingNamesReachesNothingOfTheRun) {
  const std::string victim = folder_.native("secret/victim");
  Intruder intruder(folder_.native("out"), folder_.native("theirs"), victim);
  const char first = intruder.next();
  if (first == 0) GTEST_SKIP() << "cannot act as uid " << kNobody;
  ASSERT_EQ(first, 'r');
  // The run goes on once every folder made for it has been swapped (it may
  // have lost names drawn before the one it works in).
  bool swapped = false;
  job_ = [&] {
    for (;;) {
      bool pending = false;
      for (const auto& entry : fs::directory_iterator(folder_.native("out")))
        pending |= entry.path().filename().string().rfind("CaddiwexTmp", 0) == 0 &&
                   !entry.is_symlink();
      if (!pending || intruder.next() != 's') break;
    }
    // The folder the run works in is one they moved.
    struct stat own {};
    if (::stat(files::native_path(TemporaryFolder()).c_str(), &own) != 0) return;
    for (const auto& entry : fs::directory_iterator(folder_.native("out"))) {
      struct stat st {};
      swapped |= entry.path().filename().string().rfind("stolen-", 0) == 0 &&
                 ::lstat(entry.path().c_str(), &st) == 0 && st.st_dev == own.st_dev &&
                 st.st_ino == own.st_ino;
    }
  };

  EXPECT_EQ(generate(), 0u);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(readFile(victim), kSecret);
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing of the run went into the folder of theirs: what is there are
  // their own links.
  for (const auto& entry : fs::directory_iterator(folder_.native("theirs")))
    EXPECT_TRUE(entry.is_symlink()) << entry.path();
  expectWholePackage();
  // Beside the package: their links, and the folders of the run where they
  // moved them, emptied.
  for (const std::string& name : namesIn("out")) {
    if (name == "package.zip") continue;
    const std::string path = folder_.native("out/" + name);
    if (name.rfind("CaddiwexTmp-", 0) == 0) {
      EXPECT_TRUE(fs::is_symlink(path)) << name;
    } else {
      EXPECT_EQ(name.rfind("stolen-", 0), 0u) << name;
      EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path)) << name;
    }
  }
}

TEST_F(RunFolderRoot, AnOrdinaryUsersRunLeavesItsPackageAlone) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!dropToNobody()) ::_exit(kCannotDrop);
    ::_exit(static_cast<int>(generate()));
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "cannot drop to uid " << kNobody;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expectWholePackage();
  EXPECT_EQ(namesIn("out"), std::vector<std::string>{"package.zip"});
}

}  // namespace
}  // namespace run_folder_root
}  // namespace vrl::support_fwk
