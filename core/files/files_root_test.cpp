#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/files/files.h"
#include "core/testing/intruder.h"
#include "core/testing/temp_folder.h"
#include "platform/host_paths.h"
#include "platform/unique_fd.h"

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

// Root walks the path by descriptors: a link is followed only where nobody
// but the owner of its folder could have put it there, and only into a
// folder of that owner's (any folder when the owner is root). What it
// makes in a folder of another user it makes as that user, with that
// user's rights.
TEST(CreateDirectories, RootFollowsOnlyLinksTheOwnerOfTheirFolderCouldFollow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders in another user's";
  testing::TempFolder t;
  ASSERT_EQ(::chmod(t.native().c_str(), 0755), 0);
  const auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    t.mkdir(name);
    ASSERT_EQ(::chown(t.native(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(t.native(name).c_str(), mode), 0);
  };
  const auto link = [&](const std::string& name, const std::string& target, uid_t owner) {
    ASSERT_EQ(::symlink(t.native(target).c_str(), t.native(name).c_str()), 0);
    ASSERT_EQ(::lchown(t.native(name).c_str(), owner, owner), 0);
  };
  constexpr uid_t kUser = 65534, kThird = 65532;
  folder("roots", 0, 0755);
  folder("roots/real", 0, 0755);
  folder("user", kUser, 0755);
  folder("user/own", kUser, 0755);
  folder("user/closed", kUser, 0555);
  folder("third", kThird, 0755);
  folder("shared", 0, 01777);
  folder("open", 0, 0777);
  link("roots/link", "roots/real", 0);
  link("user/to-own", "user/own", kUser);
  link("user/to-third", "third", kUser);
  link("user/to-roots", "roots/real", kUser);
  link("shared/to-own", "user/own", kUser);
  link("open/to-real", "roots/real", 0);
  struct Case {
    const char* make;
    const char* lands;  // where the folder is, when it is made
    int error;          // errno when it is not
    uid_t owner;
  } cases[] = {
      {"roots/link/a", "roots/real/a", 0, 0},
      {"user/to-own/b", "user/own/b", 0, kUser},
      {"user/to-own/b/c/d", "user/own/b/c/d", 0, kUser},
      {"user/to-third/e", "third/e", ELOOP, 0},
      {"user/to-roots/f", "roots/real/f", ELOOP, 0},
      {"shared/to-own/g", "user/own/g", ELOOP, 0},
      {"open/to-real/h", "roots/real/h", ELOOP, 0},
      {"user/closed/i", "user/closed/i", EACCES, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    errno = 0;
    const bool made = create_directories(t.path(c.make));
    const int error = errno;
    struct stat st {};
    const bool there = ::lstat(t.native(c.lands).c_str(), &st) == 0;
    if (c.error == 0) {
      EXPECT_TRUE(made) << std::strerror(error);
      ASSERT_TRUE(there);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_gid, c.owner);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_FALSE(made);
      EXPECT_EQ(error, c.error) << std::strerror(error);
      EXPECT_FALSE(there);
    }
  }
}

// A user's home (uid 65534) holding a folder of root's, as an older root
// run or a sudo without -H leaves one; a third user's folder elsewhere.
class RootMakingUsersFolders : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = testing::kIntruderUid;
  static constexpr uid_t kThird = 65532;
  // Exchanges and swaps that came too late for one attempt act on the next;
  // enough attempts that the old path lost a folder in every run.
  static constexpr int kAttempts = 3000;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders in another user's";
    ASSERT_EQ(::chmod(t_.native().c_str(), 0755), 0);
    Folder("home", kUser, 0755);
    Folder("home/roots", 0, 0700);
    t_.write("home/roots/keep", "root's");  // never removed in place of a fresh folder
    Folder("home/p", kUser, 0755);
    Folder("third", kThird, 0755);
    Folder("third/x", 0, 0700);
    t_.write("third/x/keep", "root's");
    ASSERT_EQ(::symlink(t_.native("third").c_str(), t_.native("home/decoy").c_str()), 0);
    ASSERT_EQ(::lchown(t_.native("home/decoy").c_str(), kUser, kUser), 0);
  }

  void Folder(const std::string& name, uid_t owner, mode_t mode) {
    t_.mkdir(name);
    ASSERT_EQ(::chown(t_.native(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(t_.native(name).c_str(), mode), 0);
  }

  // The inode of `name`, not following a link; 0 when there is none.
  ino_t InodeOf(const std::string& name) const {
    struct stat st {};
    return ::lstat(t_.native(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Owner of the folder open in `fd`.
  static uid_t OwnerOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  testing::TempFolder t_;
};

// While root makes the missing "home/x", the user exchanges the fresh
// folder with root's "home/roots" (RENAME_EXCHANGE) as soon as it appears:
// root's folder must stay root's.
TEST_F(RootMakingUsersFolders, AnExchangedFolderOfRootsIsNeverGivenAway) {
  const std::string home = t_.native("home");
  const platform::unique_fd roots(
      ::open(t_.native("home/roots").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(roots);
  const ino_t rootsInode = InodeOf("home/roots");
  testing::Intruder intruder([&](int report, int stop) {
    const int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (folder < 0 || watch < 0 || ::inotify_add_watch(watch, home.c_str(), IN_CREATE) < 0)
      return 3;
    if (::write(report, "r", 1) != 1) return 4;
    return testing::on_each_event(watch, stop, [&](const inotify_event& event) {
      if (std::strcmp(event.name, "x") == 0)
        ::renameat2(folder, "x", folder, "roots", RENAME_EXCHANGE);
      return 0;
    });
  });
  const char ready = intruder.next();
  if (ready == 0) GTEST_SKIP() << "cannot act as uid " << kUser;
  ASSERT_EQ(ready, 'r');

  int exchanged = 0, attempt = 0;
  for (; attempt < kAttempts && OwnerOf(roots.get()) == 0; ++attempt) {
    create_directories(t_.path("home/x"));
    // Root's folder back under its name, the fresh one gone, whatever the
    // user does meanwhile.
    for (int round = 0; round < 100; ++round) {
      if (InodeOf("home/roots") != rootsInode) {
        ++exchanged;
        ::renameat2(AT_FDCWD, t_.native("home/x").c_str(), AT_FDCWD,
                    t_.native("home/roots").c_str(), RENAME_EXCHANGE);
      }
      if (InodeOf("home/roots") == rootsInode &&
          (::rmdir(t_.native("home/x").c_str()) == 0 || errno == ENOENT))
        break;
    }
  }
  EXPECT_EQ(intruder.Stop(), 0);
  EXPECT_EQ(OwnerOf(roots.get()), 0u)
      << "after " << attempt << " attempts, " << exchanged << " exchanges";
  EXPECT_GT(exchanged, 0) << "the user never came between";
}

// While root makes the missing "home/p/x", the user swaps "home/p" for a
// link into a third user's folder, which holds a folder "x" of root's:
// that folder must stay root's.
TEST_F(RootMakingUsersFolders, AParentSwappedForALinkLeadsNowhere) {
  const std::string home = t_.native("home");
  const std::string p = t_.native("home/p");
  const platform::unique_fd victim(
      ::open(t_.native("third/x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(victim);
  testing::Intruder intruder([&](int report, int stop) {
    const int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (folder < 0 || watch < 0 || ::inotify_add_watch(watch, p.c_str(), IN_CREATE) < 0) return 3;
    if (::write(report, "r", 1) != 1) return 4;
    return testing::on_each_event(watch, stop, [&](const inotify_event& event) {
      if (std::strcmp(event.name, "x") == 0)
        ::renameat2(folder, "p", folder, "decoy", RENAME_EXCHANGE);
      return 0;
    });
  });
  const char ready = intruder.next();
  if (ready == 0) GTEST_SKIP() << "cannot act as uid " << kUser;
  ASSERT_EQ(ready, 'r');

  int swapped = 0, attempt = 0;
  for (; attempt < kAttempts && OwnerOf(victim.get()) == 0; ++attempt) {
    create_directories(t_.path("home/p/x"));
    for (int round = 0; round < 100; ++round) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ++swapped;
        ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, t_.native("home/decoy").c_str(),
                    RENAME_EXCHANGE);
      }
      // The fresh folder goes; through the link, root's "x" there is not
      // empty and stays.
      if (::rmdir(t_.native("home/p/x").c_str()) == 0 || errno == ENOENT) break;
    }
  }
  EXPECT_EQ(intruder.Stop(), 0);
  EXPECT_EQ(OwnerOf(victim.get()), 0u)
      << "after " << attempt << " attempts, " << swapped << " swaps";
  EXPECT_GT(swapped, 0) << "the user never came between";
}

// Two runs make the same missing folder at once: the other one makes it
// between root's look and root's own mkdir. Root takes the folder now
// there, and the descriptor it hands back is that very folder.
TEST_F(RootMakingUsersFolders, AFolderAnotherRunMakesAtTheSameMomentIsTheOneUsed) {
  ino_t theirs = 0;
  detail::set_before_make_directory_ForTesting([&](int parent, const std::string& name) {
    struct stat st {};
    if (::mkdirat(parent, name.c_str(), 0700) == 0 &&
        ::fchownat(parent, name.c_str(), kUser, kUser, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      theirs = st.st_ino;
  });
  struct Unhook {
    ~Unhook() { detail::set_before_make_directory_ForTesting(nullptr); }
  } unhook;

  EXPECT_TRUE(create_directories(t_.path("home/x"))) << std::strerror(errno);
  EXPECT_NE(theirs, 0u);
  EXPECT_EQ(InodeOf("home/x"), theirs);

  theirs = 0;
  const platform::unique_fd opened = create_and_open_directory(t_.path("home/y"));
  ASSERT_TRUE(opened) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(opened.get(), &st), 0);
  EXPECT_NE(theirs, 0u);
  EXPECT_EQ(st.st_ino, theirs);
  EXPECT_EQ(st.st_uid, kUser);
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

// sudo -E keeps the user's TMPDIR: root makes its temporary files, which it
// uses by name, only where no one else may change the way to them; else in
// the system's temporary folder.
TEST(TempDirectoryOwner, RootTakesTmpdirOnlyWhereNoOneElseMayChangeTheWayToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user's";
  testing::TempFolder t;
  ASSERT_EQ(::chmod(t.native().c_str(), 0755), 0);
  const platform::scoped_host_paths system(
      platform::current_host_paths()->with_folder_prefix(t.native("system")));
  const auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    t.mkdir(name);
    ASSERT_EQ(::chown(t.native(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(t.native(name).c_str(), mode), 0);
  };
  folder("system", 0, 0755);
  folder("system/tmp", 0, 01777);
  folder("users", 65534, 0755);
  folder("users/tmp", 65534, 0700);
  folder("users/roots", 0, 0700);
  folder("open", 0, 0777);
  folder("open/tmp", 0, 0700);
  folder("group", 0, 0775);
  folder("shared", 0, 01777);
  folder("shared/roots", 0, 0700);
  folder("shared/theirs", 65534, 0700);
  folder("mine", 0, 0700);
  folder("roots", 0, 0700);
  ASSERT_EQ(::symlink(t.native("roots").c_str(), t.native("linked").c_str()), 0);
  struct Case {
    const char* tmpdir;
    const char* used;  // where the private folder is made
  } cases[] = {
      {"mine", "mine"},
      {"shared", "shared"},
      {"shared/roots", "shared/roots"},
      {"users/tmp", "system/tmp"},
      {"users/roots", "system/tmp"},
      {"open/tmp", "system/tmp"},
      {"group", "system/tmp"},
      {"shared/theirs", "system/tmp"},
      {"linked", "system/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    testing::ScopedEnv tmpdir("TMPDIR", t.native(c.tmpdir));
    EXPECT_EQ(native_path(get_temp_directory()), t.native(c.used) + "/caddiwex-0");
    if (std::string(c.used) != c.tmpdir) {
      EXPECT_FALSE(std::filesystem::exists(t.native(c.tmpdir) + "/caddiwex-0"));
    }
  }
}

constexpr uid_t kNobody = 65534;

// Runs `act` in a child process as uid 65534: true when it answered true.
bool as_nobody(const std::function<bool()>& act) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 &&
                         ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                         ::setresuid(kNobody, kNobody, kNobody) == 0;
    ::_exit(dropped && act() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// get_temp_directory() in a process of its own, as each run of the program
// is: its answer (passed through the file `answer`), or "" when it threw.
std::string temp_directory_of_a_new_process(const std::string& answer) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::string folder;
    try {
      folder = native_path(get_temp_directory());
    } catch (...) {
    }
    const int fd = ::open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, folder.data(), folder.size()) == static_cast<ssize_t>(folder.size());
    ::_exit(written && ::close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return {};
  std::ifstream in(answer, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another user planted the name of root's private folder: every later run of
// root's finds the one stand-in the first made, and nothing planted (the
// name, or stand-in names that are not root's private folders) is touched.
TEST(TempDirectoryOwner, EveryLaterRunFindsTheStandInForAPlantedName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant names as another user";
  testing::TempFolder t;
  ::chmod(t.native().c_str(), 01777);  // as /tmp
  const testing::TempFolder answers;   // beside it
  const std::string answer = answers.native("answer");
  testing::ScopedEnv tmpdir("TMPDIR", t.native().c_str());
  const std::string name = "caddiwex-" + std::to_string(::geteuid());
  const std::string planted = t.native(name);
  t.mkdir("theirs");
  ASSERT_EQ(::chown(t.native("theirs").c_str(), kNobody, kNobody), 0);
  t.mkdir("roots");
  ::chmod(t.native("roots").c_str(), 0700);
  // Stand-in names that sort first but are no private folder of root's.
  const std::string theirStandIn = t.native(name + "-0000000000000000");
  const std::string linkedStandIn = t.native(name + "-0000000000000001");
  const std::string openStandIn = t.native(name + "-0000000000000002");
  struct Case {
    const char* what;
    std::function<bool()> plant;  // as 65534
  } cases[] = {
      {"a folder", [&] { return ::mkdir(planted.c_str(), 0777) == 0; }},
      {"a link", [&] { return ::symlink(t.native("theirs").c_str(), planted.c_str()) == 0; }},
      {"a file",
       [&] { return ::close(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0; }},
      {"a FIFO", [&] { return ::mkfifo(planted.c_str(), 0666) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(as_nobody([&] {
      return c.plant() && ::mkdir(theirStandIn.c_str(), 0700) == 0 &&
             ::symlink(t.native("roots").c_str(), linkedStandIn.c_str()) == 0;
    }));
    ASSERT_EQ(::mkdir(openStandIn.c_str(), 0755), 0);
    ::chmod(openStandIn.c_str(), 0755);
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

    const std::string first = temp_directory_of_a_new_process(answer);
    ASSERT_EQ(first.rfind(planted + "-", 0), 0u) << first;
    for (const std::string& other : {theirStandIn, linkedStandIn, openStandIn})
      EXPECT_NE(first, other);
    for (int run = 0; run < 5; ++run)
      EXPECT_EQ(temp_directory_of_a_new_process(answer), first) << "run " << run;
    struct stat st {};
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One stand-in made; the planted names as they were.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(t.native()))
      names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{planted, theirStandIn, linkedStandIn, openStandIn,
                                               first, t.native("roots"), t.native("theirs")}));
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_mode, before.st_mode);
    ASSERT_EQ(::lstat(openStandIn.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(t.native("roots")));
    EXPECT_TRUE(std::filesystem::is_empty(t.native("theirs")));

    for (const std::string& left : {planted, theirStandIn, linkedStandIn, openStandIn, first})
      std::filesystem::remove_all(left);
  }
}

}  // namespace
}  // namespace vrl::files
