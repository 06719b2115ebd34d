#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/testing/temp_folder.h"

namespace vrl::files {
namespace {

constexpr int kCannotMount = 77;

// In a child with its own mount namespace, binds a folder into its own
// sub-folder and walks it. Returns the child's exit status.
int walk_bind_mount_loop(const testing::TempFolder& t) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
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

}  // namespace
}  // namespace vrl::files
