// The repair of the platform's per-boot flags as root that another user
// started with an environment that moved the registry store
// (platform/environment_user.h): the machine's hives stay the machine's, and
// so does the repair's lock file, root's, never one beside the user's store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/registry/registry.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"
#include "platform/host_paths.h"
#include "platform/registry_backend.h"
#include "product/volatile_flags.h"
#include "testing/installed_product.h"

namespace vrl {
namespace {

TEST(VolatileFlagsRoot, TheRepairsLockFileStaysWithTheMachinesStoreWhenTheEnvironmentMovedIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  testing::InstalledProduct p(testing::product_variant::platform);
  const std::wstring root = L"SOFTWARE\\Mireth_Volatile";
  p.delete_key(win::HKEY_LOCAL_MACHINE, root);
  p.set_dword(win::HKEY_LOCAL_MACHINE, root + L"\\lunet-av", L"", 1);
  // The store the environment moved is the user's.
  const std::string moved = registry_store::store_paths::from_environment().machine;
  const std::string store = std::filesystem::path(moved).parent_path().string();
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + store + "'").c_str()), 0);
  platform::environment_user user;
  user.identity = vrl::platform::fs_identity{65534, 65534, {}};
  user.folders = {store};
  const platform::scoped_environment_user rule(user);
  // The machine's own folders, root's.
  const testing::TempFolder system;
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(system.native()));
  const std::string machine = registry_store::store_paths::from_environment().machine;
  ASSERT_NE(machine, moved);
  std::filesystem::create_directories(machine);
  // The key is not volatile: reading a flag repairs it, under the lock.
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  struct stat st {};
  ASSERT_EQ(::stat((machine + "/HKLM.Mireth_Volatile.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(std::filesystem::exists(moved + "/HKLM.Mireth_Volatile.lock"));
}

}  // namespace
}  // namespace vrl
