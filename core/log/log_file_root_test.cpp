#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log/logger.h"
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

}  // namespace
}  // namespace vrl::log
