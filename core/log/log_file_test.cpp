#include "core/log/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/log/logger.h"
#include "core/testing/log_fixture.h"
#include "core/text/format.h"
#include "core/text/text.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "testing/child_processes.h"

namespace vrl::log {
namespace {

using testing::kExamplePrefix;
using testing::read_file;

constexpr source_record kSource = make_source("caddiwex");
using testing::example_line;
using testing::kMark;

// Runs `work` in a child process, at the same time as `meanwhile` here;
// returns the child's exit code (-1 when it did not exit).
int run_in_child(const std::function<int()>& work, const std::function<void()>& meanwhile = {}) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  if (child < 0) return -1;
  if (meanwhile) meanwhile();
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

class LogFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> open_logger(const std::string& name, std::int64_t limit,
                                      log_file_system& fs = native_log_file_system()) {
    auto logger = std::make_shared<Logger>(fs);
    logger->SetEventStampForTesting(&testing::stamp_example);
    logger->OpenFile(dir_.path(name).c_str(), limit, level::info);
    return logger;
  }
  static void write(ILogger& logger, std::string_view text) {
    logger.Write(level::info, kSource, text.data(), text.size());
  }

  testing::TempFolder dir_;
  testing::DebugOutputCapture debug_;
};

TEST_F(LogFileTest, MissingDirectoriesAreCreatedAndTheNewFileIsPrivateWithItsMark) {
  auto logger = open_logger("a/b/Caddiwex.log", 1000);
  write(*logger, "first");
  EXPECT_EQ(read_file(dir_.native("a/b/Caddiwex.log")), kMark + example_line("first"));
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"a"});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.native("a/b/Caddiwex.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(debug_.texts().empty());
}

TEST_F(LogFileTest, AFileWithTheMarkIsAppendedToAndOneWithoutIsMovedToOld) {
  struct Case {
    const char* name;
    std::string existing;
    std::string expected_log;
    std::string expected_old;  // "-" for none
  } cases[] = {
      {"marked", kMark + "earlier\r\n", kMark + "earlier\r\n" + example_line("new"), "-"},
      {"unmarked", "no mark\r\n", kMark + example_line("new"), "no mark\r\n"},
      {"empty", "", kMark + example_line("new"), ""},
  };
  for (const Case& c : cases) {
    testing::TempFolder dir;
    dir.write("Caddiwex.log", c.existing);
    auto logger = std::make_shared<Logger>();
    logger->SetEventStampForTesting(&testing::stamp_example);
    logger->OpenFile(dir.path("Caddiwex.log").c_str(), 1000, level::info);
    write(*logger, "new");
    EXPECT_EQ(read_file(dir.native("Caddiwex.log")), c.expected_log) << c.name;
    if (c.expected_old == "-")
      EXPECT_FALSE(std::filesystem::exists(dir.native("Caddiwex.log.old"))) << c.name;
    else
      EXPECT_EQ(read_file(dir.native("Caddiwex.log.old")), c.expected_old) << c.name;
  }
}

TEST_F(LogFileTest, TheWriteThatFindsTheLimitReachedMovesTheFileToOldFirst) {
  dir_.write("Caddiwex.log.old", "older");
  auto logger = open_logger("Caddiwex.log", 100);
  write(*logger, "one");  // 3 + 83 bytes: below the limit afterwards
  write(*logger, "two");  // the file is at 169 bytes after this one
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")),
            kMark + example_line("one") + example_line("two"));
  write(*logger, "three");
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + example_line("three"));
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log.old")),
            kMark + example_line("one") + example_line("two"));
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
  EXPECT_EQ(logger->GetFilePath(), dir_.path("Caddiwex.log"));
}

TEST_F(LogFileTest, ALimitOfZeroRotatesBeforeEveryWrite) {
  auto logger = open_logger("Caddiwex.log", 0);
  for (const char* text : {"one", "two", "three"}) write(*logger, text);
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + example_line("three"));
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log.old")), kMark + example_line("two"));
}

TEST_F(LogFileTest, ANameNotEndingInLogIsNeverRotatedAndMustHaveTheMark) {
  auto logger = open_logger("Caddiwex.txt", 0);
  for (const char* text : {"one", "two"}) write(*logger, text);
  EXPECT_EQ(read_file(dir_.native("Caddiwex.txt")),
            kMark + example_line("one") + example_line("two"));
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Caddiwex.txt"});

  dir_.write("other.LOG", "no mark");
  auto refused = open_logger("other.LOG", 100);
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_DATA);
  EXPECT_EQ(debug_.texts(), std::vector<std::string>{"Exception: BOM not present in '" +
                                                     dir_.native("other.LOG") + "'\n"});
  EXPECT_EQ(refused->GetFilePath(), L"");
  EXPECT_EQ(read_file(dir_.native("other.LOG")), "no mark");
}

TEST_F(LogFileTest, LinksAndNonFilesUnderTheLogNameAreRefused) {
  dir_.write("target.log", kMark);
  ASSERT_EQ(::link(dir_.native("target.log").c_str(), dir_.native("hard.log").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.native("target.log").c_str(), dir_.native("soft.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.native("fifo.log").c_str(), 0600), 0);
  // Each failure's code is left in the last error for the caller.
  std::vector<win::DWORD> codes;
  for (const char* name : {"hard.log", "soft.log", "fifo.log"}) {
    open_logger(name, 100);
    codes.push_back(win::get_last_error());
  }
  EXPECT_EQ(codes, (std::vector<win::DWORD>{1609, 5, 5}));
  const auto texts = debug_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Code: 0x00000649 (1609)\n");
  EXPECT_EQ(texts[1], "Exception: Failed to open log file '" + dir_.native("soft.log") +
                          "'\nCode: 0x00000005 (5)\n");
  EXPECT_EQ(texts[2], "Exception: Failed to open log file '" + dir_.native("fifo.log") +
                          "'\nCode: 0x00000005 (5)\n");
  EXPECT_EQ(read_file(dir_.native("target.log")), kMark);
}

TEST_F(LogFileTest, OldAsADirectoryKeepsTheLogUnderItsName) {
  std::filesystem::create_directories(dir_.native("Caddiwex.log.old/inside"));
  auto logger = open_logger("Caddiwex.log", 100);
  for (const char* text : {"one", "two", "three"}) write(*logger, text);
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")),
            kMark + example_line("one") + example_line("two") + example_line("three"));
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.native("Caddiwex.log.old/inside")));
}

TEST_F(LogFileTest, AFailedOpenKeepsThePreviousFile) {
  auto logger = open_logger("Caddiwex.log", 1000);
  dir_.write("blocker", "a file, not a folder");
  logger->OpenFile(dir_.path("blocker/sub/Caddiwex.log").c_str(), 5, level::error);
  EXPECT_EQ(debug_.texts().size(), 1u);
  EXPECT_EQ(logger->GetFilePath(), dir_.path("Caddiwex.log"));
  EXPECT_EQ(logger->GetFileLevel(), level::info);
  write(*logger, "still here");
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + example_line("still here"));
}

// The native file operations, for test wrappers to override some of.
class ForwardingFileSystem : public log_file_system {
 public:
  files::file_handle open_existing(const std::wstring& path) override {
    return real().open_existing(path);
  }
  files::file_handle create_new(const std::wstring& path) override {
    return real().create_new(path);
  }
  files::file_handle open_entry(const std::wstring& path) override {
    return real().open_entry(path);
  }
  bool rename(files::file_handle& file, std::wstring_view new_name, bool replace) override {
    return real().rename(file, new_name, replace);
  }
  bool exchange(files::file_handle& a, files::file_handle& b) override {
    return real().exchange(a, b);
  }
  bool remove(const std::wstring& path) override { return real().remove(path); }
  bool create_directories(const std::wstring& path) override {
    return real().create_directories(path);
  }

 protected:
  static log_file_system& real() { return native_log_file_system(); }
};

// Creates the log file, as another process would, right before a file whose
// name holds `marker` (by default: the new file) is renamed to the log name.
class RacingFileSystem final : public ForwardingFileSystem {
 public:
  explicit RacingFileSystem(std::string content, std::wstring marker = L".tmp.")
      : content_(std::move(content)), marker_(std::move(marker)) {}
  bool rename(files::file_handle& file, std::wstring_view new_name, bool replace) override {
    if (!replace && file.path().find(marker_) != std::wstring::npos) {
      // A bare name stays in the file's folder.
      const std::wstring target =
          new_name.find(L'/') == std::wstring_view::npos
              ? files::get_directory(file.path()) + L"/" + std::wstring(new_name)
              : std::wstring(new_name);
      std::ofstream(files::native_path(target), std::ios::binary) << content_;
    }
    return real().rename(file, new_name, replace);
  }

 private:
  std::string content_;
  std::wstring marker_;
};

// Opens files as the system does, but refuses (access denied) to open one
// file, told by device and inode, as it refuses an ordinary user root's
// log; and may have no exchange of names, as some file systems have none.
class DenyingFileSystem final : public ForwardingFileSystem {
 public:
  DenyingFileSystem(const std::string& denied, bool exchanges) : exchanges_(exchanges) {
    struct stat st {};
    if (::lstat(denied.c_str(), &st) == 0) denied_ = {st.st_dev, st.st_ino};
  }
  files::file_handle open_existing(const std::wstring& path) override {
    files::file_handle file = real().open_existing(path);
    struct stat st {};
    if (::fstat(file.fd(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == denied_)
      throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED), "Unable to open file");
    return file;
  }
  bool exchange(files::file_handle& a, files::file_handle& b) override {
    if (exchanges_) return real().exchange(a, b);
    win::set_last_error(win::ERROR_NOT_SUPPORTED);
    return false;
  }

 private:
  std::pair<dev_t, ino_t> denied_{};
  bool exchanges_;
};

// A file under the log name that this process may not open (root's log in
// the user's folder, after sudo -E) is moved to ".old", where it stays as it
// is; when ".old" holds the user's own log, that log takes the name back
// and goes on.
TEST_F(LogFileTest, AFileThisProcessMayNotOpenIsMovedAsideAndTheUsersLogGoesOn) {
  const std::string roots = kMark + "root's\r\n";
  const std::string earlier = kMark + "earlier\r\n";
  struct Case {
    const char* name;
    const char* old;  // ".old" before; null: none
    bool exchanges;
    std::string log;  // the log afterwards
  } cases[] = {
      {"the user's log in .old goes on", "earlier", true, earlier + example_line("ours")},
      {"no .old", nullptr, true, kMark + example_line("ours")},
      {"no log of the user's in .old", "unmarked", true, kMark + example_line("ours")},
      {"no exchange on the file system", "earlier", false, kMark + example_line("ours")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    dir.write("Caddiwex.log", roots);
    if (c.old != nullptr)
      dir.write("Caddiwex.log.old", std::string(c.old) == "earlier" ? earlier : c.old);
    DenyingFileSystem denying(dir.native("Caddiwex.log"), c.exchanges);
    auto logger = std::make_shared<Logger>(denying);
    logger->SetEventStampForTesting(&testing::stamp_example);
    win::set_last_error(win::ERROR_GEN_FAILURE);
    logger->OpenFile(dir.path("Caddiwex.log").c_str(), 1000, level::info);
    EXPECT_EQ(win::get_last_error(), 0u);
    write(*logger, "ours");
    EXPECT_EQ(read_file(dir.native("Caddiwex.log")), c.log);
    EXPECT_EQ(read_file(dir.native("Caddiwex.log.old")), roots);
    EXPECT_EQ(testing::names_in(dir),
              (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
  }
  EXPECT_TRUE(debug_.texts().empty());
}

// Another process moved this one's log away and a file this process may not
// open took the name (root's new log): it belongs to a process still
// writing it and stays; the lines go on in this process's file.
TEST_F(LogFileTest, FollowingTheLogLeavesAFileThisProcessMayNotOpenWhereItIs) {
  const std::string roots = kMark + "root's\r\n";
  // Refuses the file that takes the name later.
  class LaterDenying final : public ForwardingFileSystem {
   public:
    files::file_handle open_existing(const std::wstring& path) override {
      files::file_handle file = real().open_existing(path);
      struct stat st {};
      if (::fstat(file.fd(), &st) == 0 && st.st_ino == denied)
        throw exceptions::error(static_cast<int>(win::ERROR_ACCESS_DENIED), "Unable to open file");
      return file;
    }
    ino_t denied = 0;
  } denying;
  auto logger = open_logger("Caddiwex.log", 1000, denying);
  write(*logger, "before");
  ASSERT_EQ(
      ::rename(dir_.native("Caddiwex.log").c_str(), dir_.native("Caddiwex.log.moved").c_str()), 0);
  dir_.write("Caddiwex.log", roots);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.native("Caddiwex.log").c_str(), &st), 0);
  denying.denied = st.st_ino;
  write(*logger, "after");
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), roots);
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log.moved")),
            kMark + example_line("before") + example_line("after"));
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.moved"}));
}

TEST_F(LogFileTest, ANewFileThatCannotTakeTheLogNameIsNeverLost) {
  {
    // The other process's file is sound: the logger joins it.
    RacingFileSystem racing(kMark + "theirs\r\n");
    auto logger = open_logger("Caddiwex.log", 1000, racing);
    write(*logger, "ours");
    EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + "theirs\r\n" + example_line("ours"));
    EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Caddiwex.log"});
  }
  {
    // It is not, and comes back each time it is moved aside: the log goes
    // on in the kept temporary file, which the logger names as its file.
    testing::TempFolder dir;
    RacingFileSystem racing("not a log");
    auto logger = std::make_shared<Logger>(racing);
    logger->SetEventStampForTesting(&testing::stamp_example);
    logger->OpenFile(dir.path("Caddiwex.log").c_str(), 1000, level::info);
    write(*logger, "ours");
    const std::wstring kept = logger->GetFilePath();
    ASSERT_EQ(kept.rfind(dir.path("Caddiwex.log.tmp."), 0), 0u);
    EXPECT_EQ(read_file(to_utf8(kept)), kMark + example_line("ours"));
    EXPECT_EQ(read_file(dir.native("Caddiwex.log")), "not a log");
  }
}

// Dies as a kill would, right after the rename to a name holding `marker`.
class DyingFileSystem final : public ForwardingFileSystem {
 public:
  explicit DyingFileSystem(std::wstring marker) : marker_(std::move(marker)) {}
  bool rename(files::file_handle& file, std::wstring_view new_name, bool replace) override {
    const bool renamed = real().rename(file, new_name, replace);
    if (renamed && new_name.find(marker_) != std::wstring_view::npos) ::raise(SIGKILL);
    return renamed;
  }

 private:
  std::wstring marker_;
};

TEST_F(LogFileTest, TheNextProcessToOpenTheLogClearsWhatARotationKilledMidwayLeft) {
  const std::string rotated = kMark + example_line("one") + example_line("two");
  struct Case {
    const char* name;
    const char* old;  // the ".old" file before the kill; null: none
    int old_age;      // seconds its time lies after (+) or before (-) the kill
    std::string expected_old;
  } cases[] = {
      {"no older log", nullptr, 0, rotated},
      {"an older log", "older\r\n", -60, rotated},
      {"a newer log from a later rotation", "newer\r\n", 60, "newer\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    const std::wstring log_path = dir.path("Caddiwex.log");
    // A process that rotates at its third line dies between the rotation's
    // two renames; another died after making its new log, before giving it
    // the log name.
    const int killed = run_in_child([&] {
      DyingFileSystem dying(L".to_rotate.");
      auto logger = std::make_shared<Logger>(dying);
      logger->SetEventStampForTesting(&testing::stamp_example);
      logger->OpenFile(log_path.c_str(), 100, level::info);
      for (const char* text : {"one", "two", "three"}) write(*logger, text);
      return 0;
    });
    ASSERT_EQ(killed, -1) << "the rotating process was not killed";
    dir.write("Caddiwex.log.tmp.0123abcd-4567-89ab-cdef-0123456789ab", kMark);
    if (c.old != nullptr) {
      dir.write("Caddiwex.log.old", c.old);
      const timespec at[2] = {{::time(nullptr) + c.old_age, 0}, {::time(nullptr) + c.old_age, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.native("Caddiwex.log.old").c_str(), at, 0), 0);
    }

    auto logger = std::make_shared<Logger>();
    logger->SetEventStampForTesting(&testing::stamp_example);
    logger->OpenFile(log_path.c_str(), 1000, level::info);
    write(*logger, "after");
    EXPECT_EQ(testing::names_in(dir),
              (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
    EXPECT_EQ(read_file(dir.native("Caddiwex.log")), kMark + example_line("after"));
    EXPECT_EQ(read_file(dir.native("Caddiwex.log.old")), c.expected_old);
  }
}

TEST_F(LogFileTest, ANewLogThatAProcessStillHoldsOrThatHoldsLinesIsNotCleared) {
  const std::string held_name = "Caddiwex.log.tmp.00000000-1111-2222-3333-444444444444";
  const std::string lines_name = "Caddiwex.log.tmp.55555555-6666-7777-8888-999999999999";
  dir_.write(held_name, kMark);
  dir_.write(lines_name, kMark + example_line("a process's own log"));
  {
    // A process between making its new log and giving it the log name.
    const files::file_handle held =
        files::open_file(dir_.path(held_name), files::open_mode::append_existing);
    ASSERT_EQ(platform::lock_file_range(held.fd(), platform::file_lock_kind::exclusive,
                                        std::chrono::steady_clock::now()),
              platform::file_lock_result::locked);
    open_logger("Caddiwex.log", 1000);
    EXPECT_EQ(testing::names_in(dir_),
              (std::vector<std::string>{"Caddiwex.log", held_name, lines_name}));
  }
  // Once that process is gone, its file is.
  open_logger("Caddiwex.log", 1000);
  EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Caddiwex.log", lines_name}));
}

TEST_F(LogFileTest, AFileThatCanNeitherBecomeOldNorGetItsNameBackIsNotLeftBehind) {
  // ".old" is a folder, and a program that ignores the folder lock takes the
  // log name while the file is away.
  std::filesystem::create_directories(dir_.native("Caddiwex.log.old/inside"));
  RacingFileSystem racing(kMark + "theirs\r\n", L".to_rotate.");
  auto logger = open_logger("Caddiwex.log", 100, racing);
  for (const char* text : {"one", "two", "three"}) write(*logger, text);
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + "theirs\r\n" + example_line("three"));
  EXPECT_EQ(logger->GetFilePath(), dir_.path("Caddiwex.log"));
}

}  // namespace
}  // namespace vrl::log

namespace vrl::log {
namespace {

TEST_F(LogFileTest, AnotherProcessRotatingTheLogMovesThisProcessToTheNewFile) {
  constexpr std::int64_t kLimit = 3000;
  const std::size_t line = example_line("parent 000").size();
  auto logger = open_logger("Caddiwex.log", kLimit);
  write(*logger, "parent start");
  const int child = run_in_child(
      [&] {
        auto other = std::make_shared<Logger>();
        other->SetEventStampForTesting(&testing::stamp_example);
        other->OpenFile(dir_.path("Caddiwex.log").c_str(), kLimit, level::info);
        for (int i = 0; i < 300; ++i) write(*other, vrl::format("child {:03}", i));
        return other->GetFilePath() == dir_.path("Caddiwex.log") ? 0 : 1;
      },
      [&] {
        for (int i = 0; i < 300; ++i) write(*logger, vrl::format("parent {:03}", i));
      });
  EXPECT_EQ(child, 0);
  write(*logger, "parent end");

  // Each file stays near its limit: a few lines may slip in between a size
  // check and the other process's rotation, and more on a loaded machine;
  // a process left writing into ".old" would put hundreds there.
  for (const char* name : {"Caddiwex.log", "Caddiwex.log.old"}) {
    const std::string path = dir_.native(name);
    EXPECT_LE(file_size(path), kLimit + 16 * line) << name;
    for (const std::string& message : testing::messages_in_log(read_file(path)))
      EXPECT_NE(message.rfind("<bad", 0), 0u) << name << ": " << message;
  }
  EXPECT_EQ(testing::messages_in_log(read_file(dir_.native("Caddiwex.log"))).back(), "parent end");
  EXPECT_EQ(logger->GetFilePath(), dir_.path("Caddiwex.log"));
}

TEST_F(LogFileTest, ProcessesSharingALogRotateItInTurnAndLeaveNoFileOfARotationBehind) {
  // Many rotations in little time (about 270): all four find the limit
  // reached at once and race to rotate, and each new log is exposed to the
  // others' rotations right after it takes the name.
  constexpr std::int64_t kLimit = 3000;
  constexpr int kProcesses = 4;
  constexpr int kLines = 2000;
  std::vector<std::function<int()>> processes;
  for (int p = 0; p < kProcesses; ++p) {
    processes.push_back([&, p] {
      auto logger = open_logger("Caddiwex.log", kLimit);
      for (int i = 0; i < kLines; ++i) write(*logger, vrl::format("process {} line {:04}", p, i));
      return logger->GetFilePath() == dir_.path("Caddiwex.log") ? 0 : 1;
    });
  }
  EXPECT_EQ(testing::run_children_together(processes), std::vector<int>(kProcesses, 0));
  EXPECT_EQ(testing::names_in(dir_),
            (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
  for (const char* name : {"Caddiwex.log", "Caddiwex.log.old"}) {
    const std::string text = read_file(dir_.native(name));
    EXPECT_EQ(text.rfind(kMark, 0), 0u) << name;
    for (const std::string& message : testing::messages_in_log(text))
      EXPECT_EQ(message.rfind("process ", 0), 0u) << name << ": " << message;
  }
}

TEST_F(LogFileTest, ALogFolderDeletedMidRunIsCreatedAgainWithItsFile) {
  auto logger = open_logger("logs/Caddiwex.log", 1000);
  write(*logger, "before");
  ASSERT_EQ(run_in_child([&] {
              std::error_code error;
              std::filesystem::remove_all(dir_.native("logs"), error);
              return error ? 1 : 0;
            }),
            0);
  ASSERT_FALSE(std::filesystem::exists(dir_.native("logs")));

  // 12 lines reach the limit: the rest goes into a new file.
  for (int i = 0; i < 15; ++i) write(*logger, vrl::format("after {:02}", i));
  const std::string path = dir_.native("logs/Caddiwex.log");
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::vector<std::string> messages = testing::messages_in_log(read_file(path));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "after 12");
  EXPECT_EQ(messages.back(), "after 14");
  EXPECT_EQ(testing::messages_in_log(read_file(path + ".old")).front(), "after 00");
  EXPECT_EQ(logger->GetFilePath(), dir_.path("logs/Caddiwex.log"));
}

TEST_F(LogFileTest, AWriteCutShortByAFullDiskLeavesTheNextRecordOnALineOfItsOwn) {
  constexpr std::size_t kRoomLeft = 40;  // bytes of "two" that fit
  const std::string path = dir_.native("Caddiwex.log");
  // The file-size limit stands in for a full disk: writes beyond it end
  // short, then fail. It holds for the whole process, so a child runs this.
  const int child = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto logger = open_logger("Caddiwex.log", 1 << 20);
    write(*logger, "one");
    rlimit full{};
    if (::getrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
    const rlimit unlimited = full;
    full.rlim_cur = file_size(path) + kRoomLeft;
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
    write(*logger, "two");    // torn
    write(*logger, "three");  // nothing fits
    if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 2;
    write(*logger, "four");
    write(*logger, "five");
    return 0;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(read_file(path), kMark + example_line("one") +
                                 example_line("two").substr(0, kRoomLeft) + "\r\n" +
                                 example_line("four") + example_line("five"));
}

// A log whose file stops taking lines (the file-size limit stands in for a
// full disk) says so on standard error, once however many lines it loses.
TEST_F(LogFileTest, AFileThatStopsTakingLinesIsToldOnStandardErrorOnce) {
  const std::string path = dir_.native("Caddiwex.log");
  // A pipe, which the limit leaves alone.
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const int child = run_in_child([&] {
    if (::dup2(told[1], STDERR_FILENO) < 0) return 2;
    ::signal(SIGXFSZ, SIG_IGN);
    auto logger = open_logger("Caddiwex.log", 1 << 20);
    write(*logger, "one");
    rlimit full{};
    if (::getrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
    full.rlim_cur = file_size(path);
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
    write(*logger, "two");
    write(*logger, "three");
    return 0;
  });
  ::close(told[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(told[0]);
  ASSERT_EQ(child, 0);
  EXPECT_EQ(text, "The log \"" + path +
                      "\" cannot be written: The file size exceeds the limit allowed "
                      "and cannot be saved. Lines of this run are missing from it.\n");
  EXPECT_EQ(read_file(path), kMark + example_line("one"));
}

}  // namespace
}  // namespace vrl::log
