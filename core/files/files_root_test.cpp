#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files/files.h"
#include "core/testing/temp_folder.h"

namespace vrl::files {
namespace {

constexpr int kCannotMount = 77;

// In a child with its own mount namespace, binds a folder into its own
// sub-folder and walks it. Returns the child's exit status.
int walk_bind_mount_loop(const testing::TempFolder& t) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(t.native().c_str(), t.native("sub/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kCannotMount);
    const std::vector<std::wstring> all = enum_directory(t.path(), L"*", true, false);
    // top, sub, sub/loop (not entered), sub/loop's copy of nothing else.
    ::_exit(all.size() == 3 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WalkLoops, ADirectoryMountedBelowItselfIsNotEnteredAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempFolder t;
  t.write("top", "x");
  t.mkdir("sub/loop");
  const int status = walk_bind_mount_loop(t);
  if (status == kCannotMount) GTEST_SKIP() << "needs permission to create a mount namespace";
  EXPECT_EQ(status, 0);
}

TEST(CreateDirectories, WhatRootMakesInAnotherUsersFolderIsThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders in another user's";
  testing::TempFolder t;
  t.mkdir("user");
  ASSERT_EQ(::chown(t.native("user").c_str(), 65534, 65533), 0);
  t.mkdir("user/roots");  // made before, and left as it is
  ASSERT_EQ(::chmod(t.native("user/roots").c_str(), 0700), 0);
  struct Case {
    const char* folder;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"user/a", 65534, 65533}, {"user/a/b", 65534, 65533},
      {"user/roots", 0, 0},     {"user/roots/c", 0, 0},
      {"mine", 0, 0},
  };
  ASSERT_TRUE(create_directories(t.path("user/a/b")));
  ASSERT_TRUE(create_directories(t.path("user/roots/c")));
  ASSERT_TRUE(create_directories(t.path("mine")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    struct stat st {};
    ASSERT_EQ(::lstat(t.native(c.folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(TempDirectoryOwner, AnotherUsersFolderIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder another user owns";
  testing::TempFolder t;
  // As under sudo without TMPDIR: the name was made by the ordinary user.
  const std::string name = "caddiwex-" + std::to_string(::geteuid());
  t.mkdir(name);
  ASSERT_EQ(::chown(t.native(name).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(t.native(name).c_str(), 0777), 0);
  testing::ScopedEnv tmpdir("TMPDIR", t.native().c_str());
  const std::string folder = native_path(get_temp_directory());
  EXPECT_EQ(folder.rfind(t.native(name + "-"), 0), 0u) << folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vrl::files
