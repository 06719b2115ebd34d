// The one seam of root with another user's environment, on the kernel:
// the calling thread alone takes that user's rights (user, group and
// supplementary groups) and gives them back on every path; and the user's
// registry store under $XDG_DATA_HOME is reached through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/host_paths.h"
#include "platform/registry.h"
#include "platform/registry_backend.h"
#include "platform/testing/temp_paths.h"

namespace vrl::platform {
namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kThird = 65533;
// A group of the user's that root's own groups do not hold.
constexpr gid_t kUsersGroup = 4242;

environment_user User(std::vector<std::string> folders = {}) {
  environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {kUsersGroup}};
  user.why = "test";
  user.folders = std::move(folders);
  return user;
}

class EnvironmentReach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  // A folder (owner, group, mode) holding the file "f".
  std::string Folder(const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    const std::string folder = dir_.path() + "/" + name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/f") << name;
    EXPECT_EQ(::chown(folder.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }
  static int OpenError(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  testing::ScratchFolder dir_{"vrl-reach-"};
};

TEST_F(EnvironmentReach, OnlyTheCallingThreadTakesTheUsersRightsAndGivesThemBackOnEveryPath) {
  const std::string roots = Folder("roots", 0, 0, 0700);
  const std::string users = Folder("users", kUser, kUser, 0700);
  const std::string group = Folder("group", 0, kUsersGroup, 0770);
  const std::string rootsGroup = Folder("rootsgroup", 0, 0, 0770);
  const scoped_environment_user rule(User({users}));
  const fs_identity before = current_fs_identity();

  std::latch switched(1);
  std::latch looked(1);
  std::atomic<int> otherRoots{-1};
  std::optional<fs_identity> otherIdentity;
  std::thread other([&] {
    switched.wait();
    otherIdentity = current_fs_identity();
    otherRoots = OpenError(roots + "/f");
    looked.count_down();
  });
  {
    const environment_reach reach(true);
    ASSERT_TRUE(reach.ok());
    EXPECT_TRUE(reach.switched());
    EXPECT_TRUE(thread_reaches_as_environment_user());
    EXPECT_EQ(current_fs_identity(), *User().identity);
    switched.count_down();
    looked.wait();
    // The kernel decides as it would for the user, supplementary group
    // included; root's own group and rights are gone.
    EXPECT_EQ(OpenError(roots + "/f"), EACCES);
    EXPECT_EQ(OpenError(rootsGroup + "/f"), EACCES);
    EXPECT_EQ(OpenError(users + "/f"), 0);
    EXPECT_EQ(OpenError(group + "/f"), 0);
    // What it makes is the user's.
    const int made =
        ::open((users + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(made, &st), 0);
    ::close(made);
    EXPECT_EQ(st.st_uid, kUser);
    {
      // Nested: nothing more, and still the user's after it.
      const environment_reach inner(true);
      EXPECT_FALSE(inner.switched());
    }
    EXPECT_EQ(OpenError(roots + "/f"), EACCES);
    {
      // The program's own files step out for their scope.
      const own_reach own;
      EXPECT_EQ(current_fs_identity(), before);
      EXPECT_EQ(OpenError(roots + "/f"), 0);
      EXPECT_FALSE(thread_reaches_as_environment_user());
    }
    EXPECT_EQ(OpenError(roots + "/f"), EACCES);
  }
  other.join();
  // The other thread of the process kept root's identity and rights.
  ASSERT_TRUE(otherIdentity);
  EXPECT_EQ(*otherIdentity, before);
  EXPECT_EQ(otherRoots.load(), 0);
  EXPECT_EQ(current_fs_identity(), before);
  EXPECT_FALSE(thread_reaches_as_environment_user());
  EXPECT_EQ(OpenError(roots + "/f"), 0);
  EXPECT_EQ(OpenError(rootsGroup + "/f"), 0);

  // An exception leaves nothing behind either.
  try {
    const environment_reach reach(true);
    throw std::runtime_error("thrown inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_fs_identity(), before);
  EXPECT_EQ(OpenError(roots + "/f"), 0);
}

// Where the kernel refuses the user's rights (a process without CAP_SETUID
// and CAP_SETGID), nothing is reached with root's instead, and the error
// says why rather than only "Operation not permitted".
TEST_F(EnvironmentReach, ARefusedSwitchReachesNothingAndSaysWhy) {
  const std::string users = Folder("users", kUser, kUser, 0700);
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
    for (const int cap : {CAP_SETUID, CAP_SETGID}) data[0].effective &= ~(1u << cap);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
    const scoped_environment_user rule(User({users}));
    const environment_reach reach(users + "/f");
    if (reach.ok() || reach.switched() || errno != EPERM) ::_exit(92);
    if (current_fs_identity().uid != 0) ::_exit(93);
    const std::string said = errno_text(EPERM);
    if (said.find("Operation not permitted") == std::string::npos ||
        said.find("root may not take the rights of uid 65534") == std::string::npos)
      ::_exit(94);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A reach made for a path switches only where the path is one the
// environment names, and tells a refusal there once.
TEST_F(EnvironmentReach, APathOfTheEnvironmentsIsReachedAsTheUserAndARefusalToldOnce) {
  const std::string roots = Folder("roots", 0, 0, 0700);
  const std::string home = Folder("home", kUser, kUser, 0700);
  ASSERT_EQ(::symlink(roots.c_str(), (home + "/linked").c_str()), 0);
  const scoped_environment_user rule(User({home, roots + "/named"}));
  static std::vector<std::string> told;
  told.clear();
  set_environment_refusal_reporter([](const std::string& path, int error) {
    told.push_back(path + " " + std::to_string(error));
  });
  const auto open = [](const std::string& path) {
    const environment_reach reach(path);
    const int error = OpenError(path);
    reach.refused(path, error);
    return error;
  };
  EXPECT_EQ(open(roots + "/f"), 0);  // no folder of the environment's
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(open(home + "/linked/f"), EACCES);
    EXPECT_EQ(open(roots + "/named/../f"), EACCES);
  }
  EXPECT_EQ(open(home + "/missing"), ENOENT);
  set_environment_refusal_reporter(nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{home + "/linked/f 13", roots + "/named/../f 13"}));
}

using registry_store::backend;
using registry_store::hive;
using registry_store::key_ref;
using registry_store::store_paths;

// The value "Secret" of HKCU\Software\Vorel in the store of `paths`, or the
// status that kept it from being read.
std::string ReadSecret(const store_paths& paths) {
  const std::shared_ptr<backend> store = registry_store::make_file_backend(paths);
  key_ref root, key;
  win::LSTATUS status = store->open_root(hive::current_user, root);
  const std::vector<std::wstring> path{L"Software", L"Vorel"};
  if (status == 0) status = store->open(root, path, win::KEY_READ, key);
  std::shared_ptr<const registry_store::value_list> values;
  if (status == 0) status = store->read_values(key, values);
  if (status != 0) return "status " + std::to_string(status);
  for (const registry_store::value_entry& value : *values)
    if (value.name == L"Secret") return value.data;
  return "no value";
}

// Root with the user's environment whose XDG_DATA_HOME names a third user's
// private folder or one of root's, directly or through a link of the
// user's: the user registry store there is not read. The user's own is, and
// what root writes there is the user's.
TEST_F(EnvironmentReach, TheUsersRegistryStoreIsReachedWithTheUsersRights) {
  const std::string home = Folder("home", kUser, kUser, 0700);
  ASSERT_EQ(::mkdir((home + "/data").c_str(), 0700), 0);
  ASSERT_EQ(::chown((home + "/data").c_str(), kUser, kUser), 0);
  const std::string third = Folder("third", kThird, kThird, 0700);
  const std::string roots = Folder("roots", 0, 0, 0700);
  ASSERT_EQ(::symlink(third.c_str(), (home + "/linked").c_str()), 0);
  ASSERT_EQ(::lchown((home + "/linked").c_str(), kUser, kUser), 0);
  for (const std::string& data : {home + "/data", third, roots}) {
    store_paths paths = store_paths::under(dir_.path() + "/unused");
    paths.user = data + "/vrl/registry";
    const std::shared_ptr<backend> writer = registry_store::make_file_backend(paths);
    key_ref root, key;
    bool created = false;
    ASSERT_EQ(writer->open_root(hive::current_user, root), 0);
    const std::vector<std::wstring> path{L"Software", L"Vorel"};
    ASSERT_EQ(writer->create(root, path, 0, win::KEY_ALL_ACCESS, key, created), 0);
    ASSERT_EQ(writer->set_value(key, {L"Secret", win::REG_BINARY, "of " + data}), 0);
  }
  std::filesystem::remove_all(dir_.path() + "/unused");
  // What the user's own store holds is the user's, as the user made it.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + home + "/data/vrl'").c_str()), 0);

  const platform::scoped_host_paths defaults(current_host_paths()->with_registry_root(""));
  struct Case {
    const char* what;
    std::string dataHome;
    std::string read;
  } cases[] = {
      {"the user's own", home + "/data", "of " + home + "/data"},
      {"a third user's private folder", third, "status 5"},
      {"a link to it", home + "/linked", "status 5"},
      {"root's private folder", roots, "status 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("XDG_DATA_HOME", c.dataHome.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    const store_paths paths = store_paths::from_environment();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(paths.user, c.dataHome + "/vrl/registry");
    const scoped_environment_user rule(User({home, c.dataHome}));
    EXPECT_EQ(ReadSecret(paths), c.read);
  }

  // A key root makes in the user's own store is the user's.
  const scoped_environment_user rule(User({home}));
  store_paths paths = store_paths::under(dir_.path() + "/unused");
  paths.user = home + "/data/vrl/registry";
  const std::shared_ptr<backend> store = registry_store::make_file_backend(paths);
  key_ref root, key;
  bool created = false;
  ASSERT_EQ(store->open_root(hive::current_user, root), 0);
  ASSERT_EQ(store->create(root, std::vector<std::wstring>{L"Software", L"New"}, 0,
                          win::KEY_ALL_ACCESS, key, created),
            0);
  EXPECT_TRUE(created);
  int entries = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(home + "/data/vrl/registry/HKCU")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << e.path();
    ++entries;
  }
  EXPECT_GT(entries, 3);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/unused"));
}

}  // namespace
}  // namespace vrl::platform
