#include "core/log/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/text.h"
#include "core/testing/log_fixture.h"

namespace vrl::log {
namespace {

using testing::kExamplePrefix;
using testing::read_file;

constexpr source_record kSource = make_source("caddiwex");
using testing::example_line;
using testing::kMark;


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
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + example_line("one") + example_line("two"));
  write(*logger, "three");
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + example_line("three"));
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log.old")), kMark + example_line("one") + example_line("two"));
  EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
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
  EXPECT_EQ(read_file(dir_.native("Caddiwex.txt")), kMark + example_line("one") + example_line("two"));
  EXPECT_EQ(testing::names_in(dir_), std::vector<std::string>{"Caddiwex.txt"});

  dir_.write("other.LOG", "no mark");
  auto refused = open_logger("other.LOG", 100);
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
  for (const char* name : {"hard.log", "soft.log", "fifo.log"}) open_logger(name, 100);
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
  EXPECT_EQ(read_file(dir_.native("Caddiwex.log")), kMark + example_line("one") + example_line("two") + example_line("three"));
  EXPECT_EQ(testing::names_in(dir_), (std::vector<std::string>{"Caddiwex.log", "Caddiwex.log.old"}));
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

// Creates the log file, as another process would, right before the new file
// is renamed into place.
class RacingFileSystem final : public log_file_system {
 public:
  explicit RacingFileSystem(std::string content) : content_(std::move(content)) {}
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
    if (!replace && file.path().find(L".tmp.") != std::wstring::npos)
      std::ofstream(to_utf8(new_name), std::ios::binary) << content_;
    return real().rename(file, new_name, replace);
  }
  bool remove(const std::wstring& path) override { return real().remove(path); }
  bool create_directories(const std::wstring& path) override {
    return real().create_directories(path);
  }

 private:
  static log_file_system& real() { return native_log_file_system(); }
  std::string content_;
};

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
    // It is not: the log goes on in the kept temporary file, which the
    // logger names as its file.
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

}  // namespace
}  // namespace vrl::log
