#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/testing/temp_paths.h"
#include "platform/unicode.h"
#include "testing/child_processes.h"

namespace vrl {
namespace {

constexpr uid_t kUser = 65534;
constexpr int kCannotMount = 77;

class PrivateProfileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write another user's file and to mount";
    std::string pattern = vrl::testing::temp_pattern("vrl-profile-root-");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
};

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using vrl::testing::run_in_child;

TEST_F(PrivateProfileRootTest, AUsersPrivateFileWrittenByRootStaysTheirs) {
  const std::string path = dir_ + "/Support.ini";
  std::ofstream(path, std::ios::binary) << "[Common]\r\nEmail=a@b.c\r\n";
  ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  ASSERT_TRUE(win::write_private_profile_string(L"Common", L"AutoSend", L"0", unicode::path_to_wide(path)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The user still reads it.
  const int read_as_user = run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 101;
    const std::optional<std::wstring> value =
        platform::read_profile_value(L"Common", L"AutoSend", unicode::path_to_wide(path));
    return value == L"0" ? 0 : 1;
  });
  EXPECT_EQ(read_as_user, 0);
}

TEST_F(PrivateProfileRootTest, AFullDiskKeepsTheOldContentAndStillTakesAValueThatFits) {
  // Just below a page of tmpfs, so that a longer value needs a page the full
  // disk does not have, and a shorter one does not.
  const std::string before = "[s]\r\nk=" + std::string(4070, 'x') + "\r\n";
  const std::string disk = dir_ + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  const int status = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
      return kCannotMount;
    const std::string path = disk + "/settings.ini";
    std::ofstream(path, std::ios::binary) << before;
    {
      std::ofstream filler(disk + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    const std::wstring file = unicode::path_to_wide(path);
    if (win::write_private_profile_string(L"s", L"n", L"a value past the page", file)) return 1;
    if (win::get_last_error() != win::ERROR_DISK_FULL) return 2;
    if (read_bytes(path) != before) return 3;
    if (!win::write_private_profile_string(L"s", L"k", L"short", file)) return 4;
    if (read_bytes(path) != "[s]\r\nk=short\r\n") return 5;
    // Nothing else appeared on the disk.
    return std::distance(std::filesystem::directory_iterator(disk), {}) == 2 ? 0 : 6;
  });
  if (status == kCannotMount) GTEST_SKIP() << "needs permission to mount a tmpfs in a mount namespace";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vrl
