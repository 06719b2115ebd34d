// Clearing the temporary packages that ended runs left, as root in a folder
// another user writes too: that user's files are never root's to delete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "collection/engine/package_file.h"
#include "core/testing/temp_folder.h"
#include "platform/unique_fd.h"

namespace vrl::support_fwk {
// Named: the test files of a folder are built together.
namespace package_file_root {
namespace {

constexpr uid_t kNobody = 65534;

TEST(PackageFileRoot, AnotherUsersTemporaryPackageIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  testing::TempFolder folder;
  const std::string theirs = folder.native("CaddiwexPackage-00000000000000b2.part");
  const std::string ours = folder.native("CaddiwexPackage-00000000000000b3.part");
  std::ofstream(theirs) << "PK";
  std::ofstream(ours) << "PK";
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const platform::unique_fd fd(::open(folder.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ClearDeadPackages(fd.get());
  EXPECT_TRUE(std::filesystem::exists(theirs));
  EXPECT_FALSE(std::filesystem::exists(ours));
}

}  // namespace
}  // namespace package_file_root
}  // namespace vrl::support_fwk
