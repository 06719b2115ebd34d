/*
 * Checks, as root, the parts of the profile writer that only root can reach: a rewritten file
 * keeps another user's owner and mode, a full tmpfs refuses a write cleanly, links in another
 * user's folder are followed only as the kernel's protected_symlinks rule would, new files in
 * another user's folder go to that user, and the clean-up spares other users' and held
 * temporaries. Steps that must run as the ordinary user run in a forked child that drops its
 * groups, gid and uid first, and the child's exit code carries the verdict.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "platform/testing/temp_paths.h"
#include "platform/unicode.h"
#include "testing/child_processes.h"

namespace vrl {
namespace {

// The uid and gid of the ordinary user whose files and children the tests make.
constexpr uid_t kUser = 65534;
// Exit code of the full-disk child when it cannot make its own mount namespace or tmpfs; the
// parent turns it into a skip, not a failure.
constexpr int kCannotMount = 77;

class PrivateProfileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root, chown to another user, setuid and mount all fail, so the fixture skips
    // instead.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write another user's file and to mount";
    std::string pattern = vrl::testing::temp_pattern("vrl-profile-root-");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // mkdtemp makes the folder 0700; 0755 lets the ordinary user's children reach the folders
    // below it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped before mkdtemp, so nothing is removed then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A file only root may read and write, beside the folders of the test.
  void make_root_only_file() {
    // The stream is a temporary, so the bytes are flushed and the file closed before the chmod
    // below.
    std::ofstream(secret(), std::ios::binary) << kSecretContent;
    ASSERT_EQ(::chmod(secret().c_str(), 0600), 0);
  }
  std::string secret() const { return dir_ + "/secret.ini"; }
  void expect_root_only_file_untouched() const;

  // A folder of the ordinary user below the test's folder.
  void make_users_folder(const std::string& name, mode_t mode) {
    ASSERT_EQ(::mkdir((dir_ + "/" + name).c_str(), mode), 0);
    // Owned by the user, so the user's children may make links and files in it.
    ASSERT_EQ(::chown((dir_ + "/" + name).c_str(), kUser, kUser), 0);
  }

  // The exact bytes the root-only file must still hold after every write of the tests.
  static constexpr const char* kSecretContent = "[Secret]\r\nKey=root only\r\n";
  std::string dir_;
};

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as an empty string, which no expected content equals.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using vrl::testing::run_in_child;

TEST_F(PrivateProfileRootTest, AUsersPrivateFileWrittenByRootStaysTheirs) {
  const std::string path = dir_ + "/Support.ini";
  std::ofstream(path, std::ios::binary) << "[Common]\r\nEmail=a@b.c\r\n";
  ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  ASSERT_TRUE(
      win::write_private_profile_string(L"Common", L"AutoSend", L"0", unicode::path_to_wide(path)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is replaced whole, so these are the new file's: the writer must have given it the old
  // file's owner, group and mode.
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The user still reads it.
  const int read_as_user = run_in_child([&] {
    // Groups and gid are dropped before the uid, since after setuid the child could no longer
    // change them; 101 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 101;
    const std::optional<std::wstring> value =
        platform::read_profile_value(L"Common", L"AutoSend", unicode::path_to_wide(path));
    // A missing key gives nullopt, which compares unequal to the literal and exits 1.
    return value == L"0" ? 0 : 1;
  });
  EXPECT_EQ(read_as_user, 0);
}

TEST_F(PrivateProfileRootTest, AFullDiskKeepsTheOldContentAndLeavesNothingBehind) {
  // Just below a page of tmpfs: the new content needs pages of its own
  // beside the old file's, which the full disk does not have, whatever its
  // length.
  const std::string before = "[s]\r\nk=" + std::string(4070, 'x') + "\r\n";
  const std::string disk = dir_ + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  const int status = run_in_child([&] {
    // Making "/" private recursively keeps the tmpfs mount inside the child's own namespace, so it
    // vanishes with the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
      return kCannotMount;
    const std::string path = disk + "/settings.ini";
    // Written before the filler so its pages exist: "[s]\r\nk=" is 7 bytes, plus 4070 and 2 more,
    // 4079 bytes in all, just under one 4096-byte page.
    std::ofstream(path, std::ios::binary) << before;
    {
      std::ofstream filler(disk + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      // Writes and flushes 4096-byte blocks until one fails, that is until the tmpfs is full; the
      // stream closes at the block's end.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
             filler.flush()) {
      }
    }
    const std::wstring file = unicode::path_to_wide(path);
    // One value longer than the old and one shorter: both are refused, since any new content needs
    // fresh pages. After each, the old bytes stay, and the folder holds only settings.ini and
    // filler, so no temporary file was left.
    for (const wchar_t* value : {L"a value past the page", L"short"}) {
      if (win::write_private_profile_string(L"s", L"k", value, file)) return 1;
      if (win::get_last_error() != win::ERROR_DISK_FULL) return 2;
      if (read_bytes(path) != before) return 3;
      // Nothing else appeared on the disk.
      if (std::distance(std::filesystem::directory_iterator(disk), {}) != 2) return 4;
    }
    // With room again, the write goes through.
    std::filesystem::remove(disk + "/filler");
    // With the filler gone there is room, and the same write now goes through.
    if (!win::write_private_profile_string(L"s", L"k", L"short", file)) return 5;
    return read_bytes(path) == "[s]\r\nk=short\r\n" ? 0 : 6;
  });
  if (status == kCannotMount)
    GTEST_SKIP() << "needs permission to mount a tmpfs in a mount namespace";
  EXPECT_EQ(status, 0);
}

// Runs `work` in a child process as the ordinary user: that user's own
// process, acting in their folder.
int as_user(const std::function<int()>& work) {
  // The lambda captures `work` by reference; it runs only in the child.
  return run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 101;
    return work();
  });
}

// lstat reports a link itself, not its target; when lstat fails the zeroed struct comes back.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

void PrivateProfileRootTest::expect_root_only_file_untouched() const {
  // Each check catches another way a write could reach the file: new bytes, a new owner or a
  // changed mode.
  EXPECT_EQ(read_bytes(secret()), kSecretContent);
  const struct stat st = stat_of(secret());
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PrivateProfileRootTest, RootFollowsALinkInAnotherUsersFolderOnlyWhereTheKernelsRuleWould) {
  // The user's settings folder, and their own file in another folder.
  make_root_only_file();
  const std::string secret = this->secret();
  for (const char* folder : {"home", "own"}) make_users_folder(folder, 0755);
  const std::string home = dir_ + "/home";
  const std::string own = dir_ + "/own";
  const std::string users_file = own + "/real.ini";
  const std::string settings = home + "/Support.ini";
  struct Case {
    const char* name;
    std::string target;
    bool made_by_user;
    bool chained;  // through a second link of the user's
    // Under the kernel's rule a link is followed only when it belongs to the writer (root here) or
    // to the owner of the file it leads to: the user's link to root's file fails that, the user's
    // link to their own file and root's link pass it.
    bool followed;
  } cases[] = {
      {"the user's link to a root-only file", secret, true, false, false},
      {"the user's chain of links to a root-only file", secret, true, true, false},
      {"the user's link to their own file", users_file, true, false, true},
      {"root's link to the user's file", users_file, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string users_content = "[Common]\r\nEmail=u@x\r\n";
    std::filesystem::remove(settings);
    std::filesystem::remove(home + "/step");
    // Restored each case with mode 0640, so that a followed write can be seen to keep the mode.
    std::ofstream(users_file, std::ios::binary) << users_content;
    ASSERT_EQ(::chown(users_file.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(users_file.c_str(), 0640), 0);
    const auto make_links = [&] {
      if (c.chained)
        return ::symlink(c.target.c_str(), (home + "/step").c_str()) == 0 &&
                       ::symlink("step", settings.c_str()) == 0
                   ? 0
                   : 1;
      return ::symlink(c.target.c_str(), settings.c_str()) == 0 ? 0 : 1;
    };
    // Links made in the user's child belong to the user, those made here to root.
    ASSERT_EQ(c.made_by_user ? as_user(make_links) : make_links(), 0);

    const bool written = win::write_private_profile_string(L"Common", L"AccountEmail", L"root@x",
                                                           unicode::path_to_wide(settings));
    expect_root_only_file_untouched();
    // The link survives either way: a followed write replaces the file it leads to, not the link.
    EXPECT_TRUE(S_ISLNK(stat_of(settings).st_mode));
    if (c.followed) {
      EXPECT_TRUE(written);
      // The existing section gains the new key after its last entry.
      EXPECT_EQ(read_bytes(users_file), users_content + "AccountEmail=root@x\r\n");
      const struct stat st = stat_of(users_file);
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(win::get_last_error(), win::ERROR_ACCESS_DENIED);
    }
  }
  // secret.ini, home and own: no temporary file was left in the test's folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);
}

TEST_F(PrivateProfileRootTest,
       AUserSwappingALinkInAndOutOfTheirFolderNeverLeadsRootsWritesOutOfIt) {
  make_root_only_file();
  const std::string secret = this->secret();
  make_users_folder("home", 0755);
  const std::string home = dir_ + "/home";
  const std::string settings = home + "/Support.ini";
  const std::string decoy = home + "/decoy";

  // The user's process swaps their settings file with a link to the
  // root-only file, over and over, until it is stopped; when root's writes
  // replaced the link, it makes a new one.
  int started[2];
  // The pipe tells the parent the swapper is running, so root's writes start only once swapping is
  // under way.
  ASSERT_EQ(::pipe(started), 0);
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    ::close(started[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(101);
    std::ofstream(settings, std::ios::binary) << "[Common]\r\nEmail=u@x\r\n";
    for (std::uint64_t swaps = 0;; ++swaps) {
      // When neither name is a link, a root write has replaced the link, so a new link to the
      // root-only file is made at decoy; RENAME_EXCHANGE then swaps the two names at once.
      if (!S_ISLNK(stat_of(settings).st_mode) && !S_ISLNK(stat_of(decoy).st_mode)) {
        ::unlink(decoy.c_str());
        (void)!::symlink(secret.c_str(), decoy.c_str());
      }
      ::renameat2(AT_FDCWD, settings.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
      // After 100 swaps one byte is sent and the write end closed, once.
      if (swaps == 100) {
        (void)!::write(started[1], "s", 1);
        ::close(started[1]);
      }
    }
  }
  ::close(started[1]);
  char swapping = 0;
  // A child that exited early closes its write end, so read returns 0, ready is false and root
  // makes no writes.
  const bool ready = ::read(started[0], &swapping, 1) == 1;
  ::close(started[0]);
  // Each write lands in the user's folder or is refused.
  for (int i = 0; ready && i < 100; ++i)
    win::write_private_profile_string(L"Common", L"AccountEmail", L"root@x",
                                      unicode::path_to_wide(settings));
  ::kill(swapper, SIGKILL);
  vrl::testing::wait_for_child(swapper);
  // Asserted only after the kill and wait, so a failure never leaves the swapper running.
  ASSERT_TRUE(ready) << "the user's process did not start swapping";
  expect_root_only_file_untouched();
  // Nothing else appeared beside the root-only file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(PrivateProfileRootTest, AFileRootCreatesInAnotherUsersFolderIsThatUsersToWriteOn) {
  make_users_folder("home", 0700);
  const std::string home = dir_ + "/home";
  struct Case {
    std::string file;
    uid_t owner;
  } cases[] = {{home + "/Support.ini", kUser}, {dir_ + "/root.ini", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(win::write_private_profile_string(L"Common", L"GUID", L"42",
                                                  unicode::path_to_wide(c.file)));
    const struct stat st = stat_of(c.file);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The user's own run then writes and reads it.
  const int users_run = as_user([&] {
    const std::wstring file = unicode::path_to_wide(home + "/Support.ini");
    if (!win::write_private_profile_string(L"Common", L"Email", L"u@x", file)) return 1;
    return platform::read_profile_value(L"Common", L"GUID", file) == L"42" &&
                   platform::read_profile_value(L"Common", L"Email", file) == L"u@x"
               ? 0
               : 2;
  });
  EXPECT_EQ(users_run, 0);
}

TEST_F(PrivateProfileRootTest, RootsCleanUpInASharedFolderRemovesOnlyItsOwnUnheldTemporaries) {
  // The user's settings file is a link into a shared sticky folder, where
  // the temporary files of a writer land.
  make_users_folder("home", 0700);
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // Sticky and world-writable, so each user may create files there.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = shared + "/Support.ini";
  std::ofstream(target, std::ios::binary) << "[Common]\r\n";
  ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
  const std::string link = dir_ + "/home/Support.ini";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // lchown gives the link itself to the user, the target's owner, so root's write may follow it.
  ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);

  constexpr uid_t kThirdUser = 65533;
  struct Case {
    const char* name;
    uid_t owner;
    // held: the file's lock is taken and kept through the write, as a writer at work would.
    bool held;  // a writer of that user is still at work on it
    bool removed;
  } cases[] = {
      {".profile-Other1", kThirdUser, false, false},
      {".profile-Users1", kUser, false, false},
      {".profile-Roots1", 0, false, true},
      {".profile-Roots2", 0, true, false},
  };
  std::vector<int> holders;
  for (const Case& c : cases) {
    const std::string path = shared + "/" + c.name;
    // O_EXCL makes each temporary anew; the descriptor is kept so a held lock can last past the
    // loop.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    holders.push_back(fd);
    ASSERT_EQ(::fchown(fd, c.owner, c.owner), 0);
    if (c.held) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 0xFFFFFFFF;
      // An open-file-description lock belongs to this descriptor and lasts until it is closed.
      ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    } else {
      ::close(fd);
      // -1 marks a descriptor already closed, so the loop below skips it.
      holders.back() = -1;
    }
  }
  EXPECT_TRUE(win::write_private_profile_string(L"Common", L"Email", L"a@b.c",
                                                unicode::path_to_wide(link)));
  for (const int fd : holders) {
    // The held locks are let go only after root's write has run.
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(read_bytes(target), "[Common]\r\nEmail=a@b.c\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root's own unheld temporary is removed; the user's and the third user's stay, and so
    // does root's held one.
    EXPECT_EQ(!std::filesystem::exists(shared + "/" + c.name), c.removed);
  }
}

}  // namespace
}  // namespace vrl
