// The X authority of a root run that another user started: the file the
// user names is read with the user's rights, and what the toolkit gets is
// root's private copy of it, or none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/kept_environment.h"
#include "app/testing/saved_environment.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"

extern char** environ;

namespace vrl::kept_environment_root_test {
namespace {

// Two distinct non-root ids: with the 0700 folders set up below, neither can read what is under
// the other's folder.
constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;

// XAUTHORITY as the toolkit finds it; "<unset>" without it.
std::string Xauthority() {
  const char* value = std::getenv("XAUTHORITY");
  return value != nullptr ? value : "<unset>";
}

class StartersXauthorityRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handing files to other owners and reading with another user's rights both need root, so the
    // test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    // The temporary folder must be traversable by kUser, or even the user's own file would be
    // unreadable with the user's rights.
    ASSERT_EQ(::chmod(dir_.native().c_str(), 0755), 0);
    Owned("home", kUser, 0700);
    Owned("third", kThird, 0700);
    // Where root makes its private temporary folder.
    Owned("tmp", 0, 01777);
  }
  // A mode of 0 leaves the mode alone, as for the link (lchown changes the link itself, chmod
  // would follow it) and the FIFO.
  void Owned(const std::string& name, uid_t owner, mode_t mode) {
    if (!std::filesystem::exists(dir_.native(name))) dir_.mkdir(name);
    ASSERT_EQ(::lchown(dir_.native(name).c_str(), owner, owner), 0);
    if (mode != 0) {
      ASSERT_EQ(::chmod(dir_.native(name).c_str(), mode), 0);
    }
  }

  testing::TempFolder dir_;
};

TEST_F(StartersXauthorityRoot, TheToolkitGetsACopyOfWhatTheUserMayReadAndNothingElse) {
  const std::string cookies = "cookies of the user's display";
  dir_.write("home/xauth", cookies);
  Owned("home/xauth", kUser, 0600);
  dir_.write("third/xauth", "a third user's cookies");
  Owned("third/xauth", kThird, 0600);
  // The link lies in the user's folder, but its target is in the third user's 0700 folder, so
  // reading through it with the user's rights fails.
  std::filesystem::create_symlink(dir_.native("third/xauth"), dir_.native("home/link"));
  Owned("home/link", kUser, 0);
  // Larger than an X authority file can be.
  dir_.write("home/large", std::string((1 << 20) + 1, 'x'));
  Owned("home/large", kUser, 0600);
  ASSERT_EQ(::mkfifo(dir_.native("home/fifo").c_str(), 0600), 0);
  Owned("home/fifo", kUser, 0);
  const struct {
    const char* what;
    std::string file;
    std::optional<std::string> copy;  // what the toolkit reads; none: no authority
    bool told;                        // the log says why not
  } cases[] = {
      {"the user's own", dir_.native("home/xauth"), cookies, false},
      {"a third user's private one", dir_.native("third/xauth"), std::nullopt, true},
      {"a link of the user's to it", dir_.native("home/link"), std::nullopt, true},
      {"too large", dir_.native("home/large"), std::nullopt, true},
      {"a FIFO nobody writes", dir_.native("home/fifo"), "", false},
      {"none", dir_.native("home/missing"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case restores the environment on leaving, so XAUTHORITY and TMPDIR do not carry into
    // the next.
    const testing::SavedEnvironment saved;
    ASSERT_EQ(::setenv("XAUTHORITY", c.file.c_str(), 1), 0);
    ASSERT_EQ(::setenv("TMPDIR", dir_.native("tmp").c_str(), 1), 0);
    // No rule of the user's environment, but a starter: the run counts as started by kUser and
    // keeps root's own environment.
    const platform::scoped_environment_user user(
        std::nullopt,
        platform::run_starter{vrl::platform::fs_identity{kUser, kUser, {}}, "SUDO_UID"});
    auto logger = std::make_shared<testing::CapturingLogger>();
    const testing::DefaultLoggerSwap swap(logger);
    // Must come before StartersXauthority: it takes XAUTHORITY out and records the user's file,
    // leaving /dev/null.
    KeepListedEnvironment();
    std::string copy;
    {
      const StartersXauthority xauthority;
      copy = Xauthority();
      if (c.copy) {
        EXPECT_NE(copy, "/dev/null");
        EXPECT_EQ(testing::read_file(copy), *c.copy);
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        // A copy toolkit reads is root's and private to it, whatever the user's file was.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      } else {
        EXPECT_EQ(copy, "/dev/null");
      }
    }
    // Once the object goes, XAUTHORITY is back to the /dev/null that KeepListedEnvironment set.
    EXPECT_EQ(Xauthority(), "/dev/null");
    if (c.copy) {
      EXPECT_FALSE(std::filesystem::exists(copy));
    }
    const std::vector<std::string> texts = logger->texts();
    // Exactly one log line for refused files; a missing file or a readable one (the FIFO included)
    // is never reported.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& text) {
                              return text.find("The X authority file \"" + c.file +
                                               "\" is not used") != std::string::npos;
                            }),
              c.told ? 1 : 0);
  }
}

}  // namespace
}  // namespace vrl::kept_environment_root_test
