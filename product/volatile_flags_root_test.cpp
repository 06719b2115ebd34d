// The repair of the platform's per-boot flags as root with another user's
// environment that moved the registry store (platform/environment_user.h):
// its lock file beside the store is made with that user's rights, and is
// that user's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/registry/registry.h"
#include "platform/environment_user.h"
#include "platform/registry_backend.h"
#include "product/volatile_flags.h"
#include "testing/installed_product.h"

namespace vrl {
namespace {

TEST(VolatileFlagsRoot, TheRepairsLockFileInAStoreTheEnvironmentNamesIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  testing::InstalledProduct p(testing::product_variant::platform);
  const std::wstring root = L"SOFTWARE\\Mireth_Volatile";
  p.delete_key(win::HKEY_LOCAL_MACHINE, root);
  p.set_dword(win::HKEY_LOCAL_MACHINE, root + L"\\lunet-av", L"", 1);
  const std::string machine = registry_store::store_paths::from_environment().machine;
  const std::string lock = machine + "/HKLM.Mireth_Volatile.lock";
  ASSERT_FALSE(std::filesystem::exists(lock));
  // The store is the user's, as one under the user's own folder would be.
  const std::string store = std::filesystem::path(machine).parent_path().string();
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + store + "'").c_str()), 0);
  platform::environment_user user;
  user.identity = {65534, 65534, {}};
  user.folders = {store};
  const platform::scoped_environment_user rule(user);
  // The key is not volatile: reading a flag repairs it, under the lock.
  EXPECT_TRUE(get_mireth_volatile_flag(L"lunet-av", L""));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace vrl
