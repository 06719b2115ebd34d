// The package under a temporary name until it is whole: what a kill leaves,
// what the next run clears, and the final name that is never replaced.
#include "collection/engine/package_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "core/exceptions.h"
#include "core/testing/child_output.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/error_messages.h"
#include "platform/last_error.h"
#include "platform/testing/allocation_failures.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
// Named: the test files of a folder are built together.
namespace package_file_test {
namespace {

namespace fs = std::filesystem;

constexpr char kDeadName[] = "CaddiwexPackage-00000000000000a1.part";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PackageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.mkdir("out");
    out_.reset(::open(folder_.native("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(out_);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_.native("out")))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::vector<std::string> temporaryPackages() const {
    std::vector<std::string> found;
    for (const std::string& name : names())
      if (name.rfind("CaddiwexPackage-", 0) == 0) found.push_back(name);
    return found;
  }

  testing::TempFolder folder_;
  platform::unique_fd out_;
  testing::DefaultLoggerSwap noLog_{nullptr};
};

TEST_F(PackageFileTest, ClearingTakesOnlyTheDeadTemporaryPackagesOfTheUser) {
  folder_.write("outside", "not theirs to delete");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool kept;
  };
  std::vector<platform::unique_fd> held;
  const Case cases[] = {
      {"a run that ended left it", [](const std::string& path) { std::ofstream(path) << "PK"; },
       false},
      {"a live run holds it",
       [&](const std::string& path) {
         std::ofstream(path) << "PK";
         held.emplace_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_EQ(::flock(held.back().get(), LOCK_EX | LOCK_NB), 0);
       },
       true},
      {"a link named as one",
       [&](const std::string& path) { fs::create_symlink(folder_.native("outside"), path); }, true},
      {"a folder named as one", [](const std::string& path) { fs::create_directory(path); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.native(std::string("out/") + kDeadName);
    c.make(path);
    // Names of another form are never a package's, whatever they hold.
    for (const char* other : {"CaddiwexPackage-00000000000000A1.part",
                              "CaddiwexPackage-00000000000000a1.zip", "CaddiwexPackage-a1.part"})
      std::ofstream(folder_.native(std::string("out/") + other)) << "PK";
    {
      // Nothing of the sweep allocates: it clears where memory is refused.
      const testing::RefusedAllocation refusal(1);
      ClearDeadPackages(out_.get());
      EXPECT_FALSE(refusal.refused());
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.kept);
    EXPECT_EQ(readFile(folder_.native("outside")), "not theirs to delete");
    EXPECT_EQ(temporaryPackages().size(), c.kept ? 4u : 3u);
    held.clear();
    for (const std::string& name : names()) fs::remove_all(folder_.native("out/" + name));
  }
}

TEST_F(PackageFileTest, TheFinalNameIsNeverReplaced) {
  {
    SCOPED_TRACE("taken before the run");
    folder_.write("out/package.zip", "someone else's");
    try {
      PackageFile package(out_, "package.zip");
      ADD_FAILURE() << "made beside a taken name";
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), static_cast<int>(win::ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"package.zip"});
    fs::remove(folder_.native("out/package.zip"));
  }
  {
    SCOPED_TRACE("taken while the package is written");
    PackageFile package(out_, "package.zip");
    ASSERT_EQ(temporaryPackages().size(), 1u);
    folder_.write("out/package.zip", "someone else's");
    EXPECT_EQ(package.Finish(), win::ERROR_FILE_EXISTS);
    // What the user reads: the package, its folder and the system's reason.
    EXPECT_EQ(platform::path_failure_text(package.Unwritten(package.finishError())),
              "The package 'package.zip' cannot be written in the folder \"" +
                  fs::canonical(folder_.native("out")).string() + "\": File exists.");
    EXPECT_FALSE(package.Take());
    EXPECT_EQ(readFile(folder_.native("out/package.zip")), "someone else's");
    EXPECT_EQ(names(), std::vector<std::string>{"package.zip"});
    fs::remove(folder_.native("out/package.zip"));
  }
  {
    SCOPED_TRACE("the temporary name moved and another file put there");
    PackageFile package(out_, "package.zip");
    const std::vector<std::string> temporary = temporaryPackages();
    ASSERT_EQ(temporary.size(), 1u);
    fs::rename(folder_.native("out/" + temporary[0]), folder_.native("out/moved"));
    folder_.write("out/" + temporary[0], "planted");
    EXPECT_EQ(package.Finish(), win::ERROR_FILE_INVALID);
    EXPECT_EQ(package.finishError(), 0);  // no reason of the system's
    EXPECT_FALSE(fs::exists(folder_.native("out/package.zip")));
    EXPECT_EQ(readFile(folder_.native("out/" + temporary[0])), "planted");
  }
}

TEST_F(PackageFileTest, AFinishedPackageIsHeldUnderItsFinalNameOnly) {
  PackageFile package(out_, "package.zip");
  const files::file_handle output = package.Output(L"package");
  ASSERT_EQ(::write(output.fd(), "PK", 2), 2);
  EXPECT_EQ(package.Finish(), 0u);
  std::optional<platform::held_file> made = package.Take();
  ASSERT_TRUE(made);
  EXPECT_EQ(names(), std::vector<std::string>{"package.zip"});
  EXPECT_TRUE(made->named());
  EXPECT_EQ(made->path(),
            files::wide_path(fs::canonical(folder_.native("out")).string()) + L"/package.zip");
  // Still the run's: a later run leaves it, and its lock tells it is live.
  const platform::unique_fd other(
      ::open(folder_.native("out/package.zip").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  fs::rename(folder_.native("out/package.zip"), folder_.native("out/moved.zip"));
  EXPECT_FALSE(made->named());
  EXPECT_FALSE(made->remove());
  EXPECT_TRUE(fs::exists(folder_.native("out/moved.zip")));
}

// Where the file system refuses locks (ENOLCK, as NFS without a lock
// service) the package is not made, nothing is left and the failure names
// the folder and the system's reason after the first draw; a lock that a
// run clearing dead packages holds for a moment costs only that draw.
TEST_F(PackageFileTest, ATemporaryPackageWhoseLockFailsIsDeletedBeforeTheNextDraw) {
  struct Case {
    const char* what;
    std::function<int(int draw)> fault;
    int draws;  // locks tried
    bool made;
  } cases[] = {
      {"no locks on this file system", [](int) { return ENOLCK; }, 1, false},
      {"locks refused otherwise", [](int) { return EIO; }, 1, false},
      {"held by a run clearing dead packages, three times",
       [](int draw) { return draw < 3 ? EWOULDBLOCK : 0; }, 4, true},
  };
  const std::string folder = fs::canonical(folder_.native("out")).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int draws = 0;
    SetPackageLockFaultForTesting([&](int) {
      // Each file whose lock failed is gone when the next is drawn.
      EXPECT_EQ(temporaryPackages().size(), 1u);
      return c.fault(draws++);
    });
    std::optional<PackageFile> package;
    std::string message;
    int code = 0;
    try {
      package.emplace(out_, "package.zip");
    } catch (const exceptions::error& e) {
      message = e.what();
      code = e.code();
    }
    SetPackageLockFaultForTesting(nullptr);
    EXPECT_EQ(draws, c.draws);
    EXPECT_EQ(package.has_value(), c.made) << message;
    if (c.made) {
      EXPECT_EQ(temporaryPackages().size(), 1u);
      package.reset();
    } else {
      const int err = c.fault(0);
      EXPECT_EQ(code, static_cast<int>(win::error_from_errno(err)));
      EXPECT_EQ(message, "The package 'package.zip' cannot be locked in the folder \"" + folder +
                             "\": " + ::strerrordesc_np(err) + ".");
    }
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// A generation killed (SIGKILL: no clean-up runs) at many points, from its
// first write to the package until after its end: no name of a package ever
// holds a torn zip, and the next run clears what the killed ones left.
class PackageKillTest : public PackageFileTest {
 protected:
  void SetUp() override {
    PackageFileTest::SetUp();
    ForgetArchiveNamesForTesting();
    ASSERT_EQ(InitSupport(), 0u);
    SetPackagePath(folder_.path("out/package.zip"));
    // Hardly compressible, so that writing the package takes a while.
    std::mt19937_64 random(7);
    for (int i = 0; i < 6; ++i) {
      std::string bytes(3 << 20, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      attachments_.push_back(folder_.write("files/part" + std::to_string(i) + ".bin", bytes));
    }
  }
  void TearDown() override {
    CleanupSupport();
    ForgetArchiveNamesForTesting();
  }

  // Forks a generation and kills it once the folder saw `writes` writes or
  // the package took its name; how it ended.
  int generateAndKill(int writes) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder_.native("out").c_str(),
                                         IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0)
      return -1;
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(static_cast<int>(GenerateSupportPackage(nullptr, {}, attachments_, {}, 0)));
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int seen = 0;
    bool named = false;
    while (!named && seen < writes) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      alignas(inotify_event) char events[8192];
      const ssize_t got = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_MODIFY) != 0) ++seen;
        if ((event->mask & (IN_MOVED_TO | IN_CREATE)) != 0 && event->len > 0 &&
            std::string(event->name).ends_with(".zip"))
          named = true;
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ended);
    ::close(watch);
    return status;
  }

  std::vector<std::wstring> attachments_;
};

TEST_F(PackageKillTest, AKilledRunLeavesNoTornPackageAndTheNextRunClearsWhatItLeft) {
  int leftBehind = 0;
  for (const int writes : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 1 << 30}) {
    SCOPED_TRACE(writes);
    const int status = generateAndKill(writes);
    ASSERT_NE(status, -1);
    for (const std::string& name : names()) {
      if (!name.ends_with(".zip")) continue;
      const std::string path = folder_.native("out/" + name);
      EXPECT_EQ(testing::run_child("unzip -tq '" + path + "' >/dev/null 2>&1; echo $?").lines,
                std::vector<std::string>{"0"})
          << name << " is torn";
      fs::remove(path);
    }
    if (WIFSIGNALED(status) && !temporaryPackages().empty()) ++leftBehind;
  }
  // The first kills come at the package's first writes, long before its end.
  EXPECT_GT(leftBehind, 0);
  EXPECT_EQ(GenerateSupportPackage(nullptr, {}, {attachments_[0]}, {}, 0), 0u);
  EXPECT_EQ(temporaryPackages(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(folder_.native("out/package.zip")));
}

}  // namespace
}  // namespace package_file_test
}  // namespace vrl::support_fwk
