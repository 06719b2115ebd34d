#include "core/log/application_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/log/logger.h"
#include "core/testing/child_output.h"
#include "core/testing/log_fixture.h"
#include "core/text/text.h"
#include "platform/win32.h"

namespace vrl::log {
namespace {

using testing::read_file;

using testing::kMark;

constexpr const char* kNoMemoryText =
    "Not enough memory resources are available to process this command.";
constexpr const char* kLinesMissing = " Lines of this run are missing from it.\n";

// Whether the logger's file path leads to the file at `native`. The path
// names the work folder by the descriptor the log holds.
bool leads_to(const std::wstring& path, const std::string& native) {
  struct stat a {
  }, b{};
  return ::stat(files::native_path(path).c_str(), &a) == 0 && ::stat(native.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The first record's line, with this test program's own version.
std::string version_line() {
  return std::string(testing::kExamplePrefix) + "Caddiwex " +
         to_utf8(files::get_file_version(files::get_module_path()).to_string()) + "\r\n";
}

TEST(ApplicationLog, MovesAnOldSupportLogIntoPlaceOpensTheLogAndWritesTheVersion) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempFolder&)> setup;
    std::string expected_log;
    std::vector<std::string> expected_names;
  } cases[] = {
      {"nothing there",
       [](const testing::TempFolder&) {},
       kMark + version_line(),
       {"Caddiwex.log"}},
      {"support.log with the mark replaces the log",
       [](const testing::TempFolder& t) {
         t.write("support.log", kMark + "earlier\r\n");
         t.write("Caddiwex.log", kMark + "stale\r\n");
       },
       kMark + "earlier\r\n" + version_line(),
       {"Caddiwex.log"}},
      {"support.log without the mark ends up as .old",
       [](const testing::TempFolder& t) { t.write("support.log", "old text"); },
       kMark + version_line(),
       {"Caddiwex.log", "Caddiwex.log.old"}},
      {"a support.log folder is left alone",
       [](const testing::TempFolder& t) { t.mkdir("support.log/inside"); },
       kMark + version_line(),
       {"Caddiwex.log", "support.log"}},
      // Another user's link, as to a log of root's: it stays a link, and
      // what it leads to is neither moved nor written.
      {"a support.log link is left alone",
       [](const testing::TempFolder& t) {
         t.write("elsewhere/theirs.log", kMark + "theirs\r\n");
         std::filesystem::create_symlink(t.native("elsewhere/theirs.log"), t.native("support.log"));
       },
       kMark + version_line(),
       {"Caddiwex.log", "elsewhere", "support.log"}},
  };
  for (const Case& c : cases) {
    testing::TempFolder work;
    c.setup(work);
    auto logger = std::make_shared<Logger>();
    logger->SetEventStampForTesting(&testing::stamp_example);
    {
      testing::DefaultLoggerSwap swap(logger);
      start_application_log(work.path());
    }
    EXPECT_EQ(read_file(work.native("Caddiwex.log")), c.expected_log) << c.name;
    EXPECT_EQ(testing::names_in(work), c.expected_names) << c.name;
    EXPECT_TRUE(leads_to(logger->GetFilePath(), work.native("Caddiwex.log"))) << c.name;
    if (std::filesystem::exists(work.native("elsewhere"))) {
      EXPECT_TRUE(std::filesystem::is_symlink(work.native("support.log"))) << c.name;
      EXPECT_EQ(read_file(work.native("elsewhere/theirs.log")), kMark + "theirs\r\n") << c.name;
    }
  }
}

TEST(ApplicationLog, AWorkFolderWhoseNameIsNotUtf8GetsTheLogItself) {
  // A Latin-1 byte, as in a HOME named in Latin-1.
  testing::TempFolder top;
  const std::wstring work = top.mkdir("caf\xE9");
  top.write("caf\xE9/support.log", kMark + "earlier\r\n");
  auto logger = std::make_shared<Logger>();
  logger->SetEventStampForTesting(&testing::stamp_example);
  {
    testing::DefaultLoggerSwap swap(logger);
    start_application_log(work);
  }
  EXPECT_EQ(read_file(top.native("caf\xE9/Caddiwex.log")), kMark + "earlier\r\n" + version_line());
  EXPECT_EQ(testing::names_in(top), std::vector<std::string>{"caf\xE9"});
  EXPECT_TRUE(leads_to(logger->GetFilePath(), top.native("caf\xE9/Caddiwex.log")));
}

// The package names a log that could not be opened, with why: the start
// keeps the reason; a later start that opens the log clears it.
TEST(ApplicationLog, ALogThatCannotBeOpenedIsRecordedWithWhy) {
  testing::TempFolder work;
  work.mkdir("Caddiwex.log");
  auto logger = std::make_shared<Logger>();
  testing::DebugOutputCapture debug;
  testing::DefaultLoggerSwap swap(logger);
  start_application_log(work.path());
  EXPECT_TRUE(logger->GetFilePath().empty());
  EXPECT_EQ(application_log_failure(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(debug.texts().size(), 1u);

  std::filesystem::remove(work.native("Caddiwex.log"));
  start_application_log(work.path());
  EXPECT_TRUE(leads_to(logger->GetFilePath(), work.native("Caddiwex.log")));
  EXPECT_EQ(application_log_failure(), 0u);
}

// A start that cannot open the log leaves the logger where it was: the
// folder it writes in stays held, so the log still follows there once
// another process moved it away.
TEST(ApplicationLog, AStartThatCannotOpenTheLogLeavesTheLoggerInItsFolder) {
  testing::TempFolder first;
  testing::TempFolder second;
  second.mkdir("Caddiwex.log");
  auto logger = std::make_shared<Logger>();
  logger->SetEventStampForTesting(&testing::stamp_example);
  testing::DebugOutputCapture debug;
  testing::DefaultLoggerSwap swap(logger);
  start_application_log(first.path());
  start_application_log(second.path());
  EXPECT_EQ(application_log_failure(), win::ERROR_ACCESS_DENIED);
  std::filesystem::rename(first.native("Caddiwex.log"), first.native("moved.log"));
  const std::string text = "later";
  logger->Write(level::info, make_source("caddiwex"), text.data(), text.size());
  EXPECT_EQ(read_file(first.native("Caddiwex.log")), kMark + testing::example_line("later"));
}

TEST(ApplicationLog, WithoutADefaultLoggerOnlyTheOldLogMoves) {
  testing::TempFolder work;
  work.write("support.log", kMark);
  {
    testing::DefaultLoggerSwap swap(nullptr);
    start_application_log(work.path());
  }
  EXPECT_EQ(read_file(work.native("Caddiwex.log")), kMark);
  EXPECT_EQ(testing::names_in(work), std::vector<std::string>{"Caddiwex.log"});
}

// A log module that memory kept from being made (in a process of its own,
// which keeps that for good) leaves the log unstarted: its absence is
// recorded as memory's, so that the package names it so, and standard error
// says it.
TEST(ApplicationLog, ALogWhoseLoggerMemoryKeptFromBeingMadeIsRecordedAsSuchAndTold) {
  testing::TempFolder work;
  const testing::ChildResult child = testing::run_child(
      std::string(CORE_LOG_EXIT_PROGRAM_PATH) + " unmade-logger '" + work.native() + "' 2>&1");
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.lines, (std::vector<std::string>{"The log \"" + work.native("Caddiwex.log") +
                                                       "\" cannot be opened: " + kNoMemoryText +
                                                       " Lines of this run are missing from it.",
                                                   "failure 8"}));
}

// Every file operation of the log fails for want of memory.
class MemorylessLogFiles final : public log_file_system {
 public:
  files::file_handle open_existing(const std::wstring&) override { throw std::bad_alloc(); }
  files::file_handle create_new(const std::wstring&) override { throw std::bad_alloc(); }
  files::file_handle open_entry(const std::wstring&) override { throw std::bad_alloc(); }
  bool rename(files::file_handle&, std::wstring_view, bool) override { throw std::bad_alloc(); }
  bool exchange(files::file_handle&, files::file_handle&) override { throw std::bad_alloc(); }
  bool remove(const std::wstring&) override { throw std::bad_alloc(); }
  bool create_directories(const std::wstring&) override { throw std::bad_alloc(); }
};

// A log that memory keeps from opening is recorded as memory's, so that the
// package names it with that reason, and told on standard error once, by
// the path of the work folder the log would be in.
TEST(ApplicationLog, ALogThatMemoryKeepsFromOpeningIsRecordedAsSuchAndToldOnce) {
  testing::TempFolder work;
  MemorylessLogFiles files;
  auto logger = std::make_shared<Logger>(files);
  testing::DebugOutputCapture debug;
  testing::DefaultLoggerSwap swap(logger);
  const testing::StandardErrorCapture told;
  start_application_log(work.path());
  EXPECT_EQ(application_log_failure(), win::ERROR_NOT_ENOUGH_MEMORY);
  start_application_log(work.path());
  EXPECT_EQ(application_log_failure(), win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(told.text(), "The log \"" + work.native("Caddiwex.log") +
                             "\" cannot be opened: " + kNoMemoryText + kLinesMissing);
  EXPECT_TRUE(logger->GetFilePath().empty());
}

}  // namespace
}  // namespace vrl::log
