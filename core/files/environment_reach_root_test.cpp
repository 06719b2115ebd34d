// Every seam of the file helpers that takes a path, as root with another
// user's environment (platform/environment_user.h): a path the environment
// names is reached with that user's rights, so what only root may reach
// there is refused; anything else keeps root's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"

namespace vrl::files {
namespace {

constexpr uid_t kUser = 65534;

TEST(EnvironmentReachOfFiles, EachSeamReachesAPathTheEnvironmentNamesWithTheUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  testing::TempFolder t;
  ASSERT_EQ(::chmod(t.native().c_str(), 0755), 0);
  // In the user's home, folders of root's: one only root may enter, one
  // others may pass but not list, one others may read but not write.
  for (const auto& [name, mode] :
       {std::pair{"home/roots", 0700}, {"home/passable", 0711}, {"home/readable", 0755}}) {
    t.mkdir(name);
    ASSERT_EQ(::chmod(t.native(name).c_str(), mode), 0);
  }
  ASSERT_EQ(::chown(t.native("home").c_str(), kUser, kUser), 0);
  t.write("home/roots/secret", "root's\n");
  t.write("home/passable/listed", "root's\n");
  const auto readable = [&] { return t.write("home/readable/file", "root's\n"); };
  readable();
  struct Seam {
    const char* name;
    std::function<bool()> reaches;  // true when it got where root would
  };
  const Seam seams[] = {
      {"open_file",
       [&] {
         try {
           open_file(t.path("home/roots/secret"));
           return true;
         } catch (const exceptions::error&) {
           return false;
         }
       }},
      {"get_file_size (the path's status)",
       [&] {
         try {
           return get_file_size(t.path("home/roots/secret")) == 7;
         } catch (const exceptions::error&) {
           return false;
         }
       }},
      {"copy_file (its source)",
       [&] {
         const bool copied = copy_file(t.path("home/roots/secret"), t.path("copy"));
         std::filesystem::remove(t.native("copy"));
         return copied;
       }},
      {"delete_file",
       [&] {
         const bool deleted = delete_file(t.path("home/readable/file"));
         readable();
         return deleted;
       }},
      {"a directory walk",
       [&] { return !enum_directory(t.path("home/passable"), L"*", false, false).empty(); }},
      {"create_directories",
       [&] {
         const bool made = create_directories(t.path("home/readable/new"));
         std::filesystem::remove(t.native("home/readable/new"));
         return made;
       }},
      {"open_directory", [&] { return static_cast<bool>(open_directory(t.path("home/roots"))); }},
  };
  platform::environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {}};
  user.folders = {t.native("home")};
  for (const bool rule : {false, true}) {
    SCOPED_TRACE(rule ? "the user's environment" : "root's own");
    std::optional<platform::scoped_environment_user> scope;
    if (rule) scope.emplace(user);
    for (const Seam& seam : seams) {
      SCOPED_TRACE(seam.name);
      EXPECT_EQ(seam.reaches(), !rule);
    }
  }
}

}  // namespace
}  // namespace vrl::files
