#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/log/application_log.h"
#include "core/log/logger.h"
#include "core/testing/intruder.h"
#include "core/testing/log_fixture.h"

namespace vrl::log {
namespace {

using testing::example_line;
using testing::kMark;
using testing::read_file;

constexpr source_record kSource = make_source("caddiwex");
constexpr uid_t kOtherUser = 65534;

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

}  // namespace
}  // namespace vrl::log
