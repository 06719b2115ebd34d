#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/log/application_log.h"
#include "core/log/logger.h"
#include "core/testing/intruder.h"
#include "core/testing/log_fixture.h"
#include "platform/environment_user.h"

namespace vrl::log {
namespace {

using testing::example_line;
using testing::kMark;
using testing::read_file;

constexpr source_record kSource = make_source("caddiwex");
constexpr uid_t kOtherUser = 65534;

// `body` in a forked child (which may give up root); its exit code, or -1.
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogFileOwner, AMarkedFileOfAnotherUserIsMovedAwayInsteadOfJoined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user owns";
  testing::TempFolder dir;
  testing::DebugOutputCapture debug;
  // Planted in a shared folder, open to everyone.
  const std::string planted = kMark + "planted\r\n";
  dir.write("Caddiwex.log", planted);
  ASSERT_EQ(::chown(dir.native("Caddiwex.log").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(dir.native("Caddiwex.log").c_str(), 0666), 0);

  auto logger = std::make_shared<Logger>();
  logger->SetEventStampForTesting(&testing::stamp_example);
  logger->OpenFile(dir.path("Caddiwex.log").c_str(), 1000, level::info);
  const std::string text = "ours";
  logger->Write(level::info, kSource, text.data(), text.size());

  EXPECT_EQ(read_file(dir.native("Caddiwex.log")), kMark + example_line("ours"));
  EXPECT_EQ(read_file(dir.native("Caddiwex.log.old")), planted);
  struct stat st {};
  ASSERT_EQ(::stat(dir.native("Caddiwex.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(debug.texts().empty());
}

// Another user's process moved this one's log away and put a log of its own
// under the name: following the log, this process leaves that file alone
// and goes on in its own file, under its new name.
TEST(LogFileOwner, AFileOfAnotherUserThatTakesTheNameMeanwhileIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user owns";
  testing::TempFolder dir;
  auto logger = std::make_shared<Logger>();
  logger->SetEventStampForTesting(&testing::stamp_example);
  logger->OpenFile(dir.path("Caddiwex.log").c_str(), 1000, level::info);
  const auto write = [&](const std::string& text) {
    logger->Write(level::info, kSource, text.data(), text.size());
  };
  write("before");
  ASSERT_EQ(::rename(dir.native("Caddiwex.log").c_str(), dir.native("Caddiwex.log.old").c_str()),
            0);
  const std::string theirs = kMark + "theirs\r\n";
  dir.write("Caddiwex.log", theirs);
  ASSERT_EQ(::chown(dir.native("Caddiwex.log").c_str(), kOtherUser, kOtherUser), 0);
  write("after");

  EXPECT_EQ(read_file(dir.native("Caddiwex.log")), theirs);
  EXPECT_EQ(read_file(dir.native("Caddiwex.log.old")),
            kMark + example_line("before") + example_line("after"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.native("Caddiwex.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
}

// Root's log in a user's work folder (sudo -E keeps the user's HOME). Right
// after it opened, the user exchanges the folder with a link to a folder
// only root may open and then moves root's log away in it: the log follows
// and rotates in the folder it opened, and nothing appears in root's folder.
TEST(ApplicationLogOfRoot, AWorkFolderExchangedWithALinkLeadsTheLogNowhereElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempFolder dir;
  ASSERT_EQ(::chmod(dir.native().c_str(), 0755), 0);
  for (const char* folder : {"share", "share/work"}) {
    dir.mkdir(folder);
    ASSERT_EQ(::chown(dir.native(folder).c_str(), kOtherUser, kOtherUser), 0);
  }
  ASSERT_EQ(::chmod(dir.native("share").c_str(), 0755), 0);
  dir.mkdir("secret");
  ASSERT_EQ(::chmod(dir.native("secret").c_str(), 0700), 0);
  auto logger = std::make_shared<Logger>();
  logger->SetEventStampForTesting(&testing::stamp_example);
  const testing::DefaultLoggerSwap swap(logger);
  const auto write = [&](const std::string& text) {
    logger->Write(level::info, kSource, text.data(), text.size());
  };
  try {
    start_application_log(dir.path("share/work"));
  } catch (const exceptions::error&) {
    // The version of this test program is no concern here.
  }
  // The same file as the start named it, with a limit that the lines below
  // pass.
  logger->OpenFile(logger->GetFilePath().c_str(), 400, level::info);
  write("before");

  const std::string share = dir.native("share");
  const std::string secret = dir.native("secret");
  testing::Intruder user([&](int, int) {
    const int folder = ::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::symlinkat(secret.c_str(), folder, "link") != 0 ||
        ::renameat2(folder, "work", folder, "link", RENAME_EXCHANGE) != 0)
      return 3;
    // Root's folder is "link" now.
    return ::renameat(folder, "link/Caddiwex.log", folder, "link/moved.log") == 0 ? 0 : 4;
  });
  const int acted = user.Stop();
  if (acted == 120) GTEST_SKIP() << "cannot act as uid " << kOtherUser;
  ASSERT_EQ(acted, 0);
  write("after");
  EXPECT_EQ(read_file(dir.native("share/link/Caddiwex.log")), kMark + example_line("after"));
  for (int i = 0; i < 5; ++i) write("more");

  EXPECT_TRUE(std::filesystem::is_empty(secret));
  EXPECT_NE(read_file(dir.native("share/link/moved.log")).find(example_line("before")),
            std::string::npos);
  EXPECT_EQ(
      read_file(dir.native("share/link/Caddiwex.log.old")).rfind(kMark + example_line("after"), 0),
      0u);
  EXPECT_EQ(read_file(dir.native("share/link/Caddiwex.log")), kMark + example_line("more"));
}

// Root's run and the user's run start at once in the user's work folder:
// each makes its new log under a temporary name, and the other's log takes
// the log name first. The one that finds the other's file there moves it
// aside as it would have found it at its start (root rotates the user's log
// to ".old"; the user moves root's log, which it may not open, to ".old"),
// takes the name itself, and leaves no temporary file behind.
TEST(LogFileOwner,
     ARunWhoseNewLogFindsTheNameTakenByTheOtherUsersRunTakesItAndLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* who;
    uid_t runs_as;  // the run whose log is made
    uid_t other;    // the run whose log takes the name first
  } cases[] = {{"root's run", 0, kOtherUser}, {"the user's run", kOtherUser, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    testing::TempFolder dir;
    dir.mkdir("work");
    const std::string work = dir.native("work");
    ASSERT_EQ(::chmod(dir.native().c_str(), 0755), 0);
    ASSERT_EQ(::chown(work.c_str(), kOtherUser, kOtherUser), 0);
    const std::string theirs = kMark + "the other run's line\r\n";
    const int code = run_in_child([&] {
      // The other run, as its own user, puts its log under the name once
      // asked.
      testing::Intruder other(
          [&](int report, int stop) {
            if (::write(report, "r", 1) != 1) return 3;
            pollfd asked{stop, POLLIN, 0};
            if (::poll(&asked, 1, -1) != 1) return 4;
            const int folder = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int file = ::openat(folder, "theirs", O_WRONLY | O_CREAT | O_EXCL, 0600);
            const auto size = static_cast<ssize_t>(theirs.size());
            return file >= 0 && ::write(file, theirs.data(), theirs.size()) == size &&
                           ::renameat(folder, "theirs", folder, "Caddiwex.log") == 0
                       ? 0
                       : 5;
          },
          c.other);
      if (other.next() != 'r') return 100;
      if (c.runs_as != 0 && !testing::drop_to_user(c.runs_as, c.runs_as)) return 100;
      int acted = -1;
      set_before_new_log_takes_name_ForTesting([&](const std::wstring&) {
        if (acted < 0) acted = other.Stop();
      });
      auto logger = std::make_shared<Logger>();
      logger->SetEventStampForTesting(&testing::stamp_example);
      logger->OpenFile(files::wide_path(work + "/Caddiwex.log").c_str(), 1000, level::info);
      set_before_new_log_takes_name_ForTesting(nullptr);
      const std::string text = "ours";
      logger->Write(level::info, kSource, text.data(), text.size());
      int failed = acted == 0 ? 0 : 10;
      const auto check = [&](bool good, const std::string& what) {
        if (!good) std::fprintf(stderr, "%s\n", what.c_str());
        failed += good ? 0 : 1;
      };
      check(logger->GetFilePath() == files::wide_path(work + "/Caddiwex.log"),
            "the log is written as " + files::native_path(logger->GetFilePath()));
      std::string left;
      for (const auto& entry : std::filesystem::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (name != "Caddiwex.log" && name != "Caddiwex.log.old") left += " " + name;
      }
      check(left.empty(), "left in the work folder:" + left);
      struct stat st {};
      check(::stat((work + "/Caddiwex.log").c_str(), &st) == 0 && st.st_uid == c.runs_as,
            "the log's name holds another's file");
      check(::stat((work + "/Caddiwex.log.old").c_str(), &st) == 0 && st.st_uid == c.other,
            "the other run's log is not in \".old\"");
      logger.reset();
      return failed;
    });
    if (code == 100) GTEST_SKIP() << "cannot act as uid " << kOtherUser;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(dir.native("work/Caddiwex.log.old")), theirs);
  }
}

// The log names its folder through the descriptor it holds; then /proc
// stops being what it was (an empty file system mounted over it, as when it
// is unmounted). Following its file, the logger makes nothing by that name:
// no "self/fd/<n>" folder and no log appear there, and the lines go on in
// the file they went to.
TEST(ApplicationLogOfRoot, ALogWhoseFolderProcNoLongerNamesMakesNothingThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /proc";
  testing::TempFolder dir;
  dir.mkdir("work");
  const int code = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 100;
    auto logger = std::make_shared<Logger>();
    logger->SetEventStampForTesting(&testing::stamp_example);
    const testing::DefaultLoggerSwap swap(logger);
    try {
      start_application_log(dir.path("work"));
    } catch (const exceptions::error&) {
      // The version of this test program is no concern here.
    }
    const auto write = [&](const std::string& text) {
      logger->Write(level::info, kSource, text.data(), text.size());
    };
    write("before");
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k,mode=0755") != 0) return 100;
    write("after");
    int failed = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/proc")) {
      std::fprintf(stderr, "made in /proc: %s\n", entry.path().c_str());
      failed = 1;
    }
    return failed;
  });
  if (code == 100) GTEST_SKIP() << "cannot mount over /proc here";
  EXPECT_EQ(code, 0);
  const std::string log = read_file(dir.native("work/Caddiwex.log"));
  EXPECT_NE(log.find(example_line("before") + example_line("after")), std::string::npos) << log;
}

// A line that a thread writes while it reaches another user's folders
// with that user's rights (platform/environment_user.h) brings the log's
// reopening: the log is the program's own, reopened and made with root's
// rights in root's folder, never lost for the user's and never the user's.
TEST(LogFileOwner, ALineWrittenWithAUsersRightsReopensTheLogAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  testing::TempFolder dir;
  testing::DebugOutputCapture debug;
  ASSERT_EQ(::chmod(dir.native().c_str(), 0700), 0);
  auto logger = std::make_shared<Logger>();
  logger->SetEventStampForTesting(&testing::stamp_example);
  logger->OpenFile(dir.path("Caddiwex.log").c_str(), 1 << 20, level::info);
  logger->Write(level::info, kSource, "before", 6);
  // Another process took the log away: the next line opens it again.
  ASSERT_EQ(::rename(dir.native("Caddiwex.log").c_str(), dir.native("taken").c_str()), 0);
  platform::environment_user user;
  user.identity = vrl::platform::fs_identity{kOtherUser, kOtherUser, {}};
  const platform::scoped_environment_user rule(user);
  {
    const platform::environment_reach reach(true);
    ASSERT_TRUE(reach.switched());
    logger->Write(level::info, kSource, "reached", 7);
  }
  EXPECT_EQ(read_file(dir.native("Caddiwex.log")), kMark + example_line("reached"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.native("Caddiwex.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace vrl::log
