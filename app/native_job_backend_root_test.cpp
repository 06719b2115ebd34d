// The support job over the live engine (NativeSupportJobBackend) and the
// small fixture plan, as the wizard runs it, on a disk the test mounts in a
// mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/result_text.h"
#include "app/settings.h"
#include "app/support_job.h"
#include "collection/engine/support_engine.h"
#include "core/files/files.h"
#include "core/log/application_log.h"
#include "core/log/logger.h"
#include "core/testing/child_output.h"
#include "core/testing/intruder.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/unicode.h"
#include "testing/netns.h"

namespace vrl {
namespace {

// The package's folder is open to others, so the run works in the private
// temporary folder, whose disk is full: the files the run makes for the
// package (the comment with the user's address, the item tree) cannot be
// written there. The result the wizard
// shows names each with why.
TEST(NativeJobBackendRoot, FilesTheRunCannotWriteForItsPackageAreNamedAsLeftOut) {
  testing::TempFolder folder;
  folder.mkdir("tmp");
  folder.mkdir("open");
  ::chmod(folder.native("open").c_str(), 0777);
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [&] {
        return ::mount("tmpfs", folder.native("tmp").c_str(), "tmpfs", 0, "size=64k,mode=1777") ==
                   0 &&
               testing::fill_disk(folder.native("tmp"));
      },
      [&] {
        ::setenv("TMPDIR", folder.native("tmp").c_str(), 1);
        folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
        SetSettingsFile(folder.path("config/Support.ini"));
        support_fwk::ForgetArchiveNamesForTesting();
        const testing::DefaultLoggerSwap jobLog(nullptr);  // the job starts its own
        SupportJobConfig config;
        config.brandName = L"Vorel";
        config.reportFolder = folder.path("open");
        config.localAppData = folder.path("data");
        SupportJob job(config, NativeSupportJobBackend());
        SupportJobInputs inputs;
        inputs.email = L"ann@host.test";
        if (job.Run(inputs) != 0) return 2;
        std::vector<std::wstring> lines;
        for (const LeftOut& item : job.leftOut())
          lines.push_back(FormatLeftOut(item, [](const wchar_t* english) { return english; }));
        std::sort(lines.begin(), lines.end());
        const std::vector<std::wstring> expected = {
            L"File \"info/comment.txt\": there was no space left to save it",
            L"File \"xmltree.xml\": there was no space left to save it"};
        if (lines != expected) {
          for (const std::wstring& line : lines) std::fprintf(stderr, "%ls\n", line.c_str());
          return 3;
        }
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Root runs the job with a user's HOME (sudo -E), in the user's work
// folder. Right after the run opened its log, the user acts in a process of
// their own: exchanges the work folder with a link to a folder only root may
// open, or moves root's log away and puts a log of their own under its
// name. The run goes on in the folder it opened, makes nothing in root's
// folder, and its package holds its own log, not the user's.
TEST(NativeJobBackendRoot, WhatTheUserDoesToTheWorkFolderOnceTheLogIsOpenLeadsTheRunNowhereElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = testing::kIntruderUid;
  struct Case {
    const char* what;
    bool exchange;  // else the log's name is taken
  } cases[] = {{"the folder exchanged with a link", true}, {"the log's name taken", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    ASSERT_EQ(::chmod(folder.native().c_str(), 0755), 0);
    folder.mkdir("data");
    ASSERT_EQ(::chown(folder.native("data").c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(folder.native("data").c_str(), 0755), 0);
    folder.mkdir("secret");
    ASSERT_EQ(::chmod(folder.native("secret").c_str(), 0700), 0);
    folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
    folder.mkdir("tmp");
    const std::string data = folder.native("data");
    const std::string secret = folder.native("secret");
    const std::string theirs = "\xEF\xBB\xBFthe user's own line\r\n";
    const testing::IsolatedRun run = testing::run_in_private_mounts(
        [] { return true; },
        [&] {
          // Waits for the run's signal (its stop), then acts once.
          testing::Intruder user([&](int report, int stop) {
            const int at = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (at < 0 || ::write(report, "r", 1) != 1) return 3;
            pollfd stopped{stop, POLLIN, 0};
            if (::poll(&stopped, 1, -1) != 1) return 4;
            if (c.exchange)
              return ::symlinkat(secret.c_str(), at, "link") == 0 &&
                             ::renameat2(at, "VorelSupport", at, "link", RENAME_EXCHANGE) == 0
                         ? 0
                         : 5;
            const int work = ::openat(at, "VorelSupport", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int own = ::openat(work, "mine", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const auto size = static_cast<ssize_t>(theirs.size());
            return own >= 0 && ::write(own, theirs.data(), theirs.size()) == size &&
                           ::renameat(work, "Caddiwex.log", work, "Caddiwex.log.old") == 0 &&
                           ::renameat(work, "mine", work, "Caddiwex.log") == 0
                       ? 0
                       : 6;
          });
          if (user.next() != 'r') return 100;
          // The run's private temporary folder goes with the test's.
          ::setenv("TMPDIR", folder.native("tmp").c_str(), 1);
          int acted = -1;
          log::set_after_log_start_ForTesting([&] { acted = user.Stop(); });
          SetSettingsFile(folder.path("config/Support.ini"));
          support_fwk::ForgetArchiveNamesForTesting();
          const testing::DefaultLoggerSwap jobLog(std::make_shared<log::Logger>());
          SupportJobConfig config;
          config.brandName = L"Vorel";
          config.localAppData = folder.path("data");
          SupportJob job(config, NativeSupportJobBackend());
          const std::uint32_t result = job.Run({});
          log::set_after_log_start_ForTesting(nullptr);
          if (acted != 0) {
            std::fprintf(stderr, "the user could not act: %d\n", acted);
            return 2;
          }
          int failed = 0;
          const auto check = [&](bool good, const std::string& what) {
            if (!good) std::fprintf(stderr, "%s\n", what.c_str());
            failed += good ? 0 : 1;
          };
          check(result == 0, "the run failed: " + job.failureText());
          std::string made;
          for (const auto& entry : std::filesystem::directory_iterator(secret))
            made += " " + entry.path().filename().string();
          check(made.empty(), "made in root's folder:" + made);
          // Where the run's folder is now.
          const std::string held = data + (c.exchange ? "/link" : "/VorelSupport");
          const std::string package = unicode::wide_to_utf8(job.packagePath());
          check(package.rfind(held + "/", 0) == 0, "the package is at " + package);
          struct stat st {};
          check(::lstat(package.c_str(), &st) == 0 && S_ISREG(st.st_mode),
                "no package at " + package);
          std::string log;
          for (const std::string& line :
               testing::run_child("unzip -p '" + package + "' Caddiwex.log 2>/dev/null").lines)
            log += line + "\n";
          check(log.find("Start generating support package") != std::string::npos,
                "the package lacks the run's log: " + log);
          check(log.find("the user's own line") == std::string::npos,
                "the package holds the user's log");
          return failed == 0 ? 0 : 1;
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    if (run.exit_code == 100) GTEST_SKIP() << "cannot act as uid " << kUser;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// Root runs the job with a user's HOME, in the user's work folder. The user
// acts at the moment root's walk has ended at the work folder, before the
// run does anything in it: the folder is exchanged with a link to a folder
// only root may open (one it may write, and a read-only one, where only a
// look by name would find it cannot be written). The run goes on in the
// folder its walk ended at: it checks, logs and packs there, and makes
// nothing in root's folder.
TEST(NativeJobBackendRoot, AWorkFolderExchangedRightAfterTheWalkLeadsTheRunNowhereElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = testing::kIntruderUid;
  struct Case {
    const char* what;
    bool readOnly;
  } cases[] = {{"a folder of root's", false}, {"a read-only folder of root's", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    ASSERT_EQ(::chmod(folder.native().c_str(), 0755), 0);
    for (const char* user : {"data", "data/VorelSupport"}) {
      folder.mkdir(user);
      ASSERT_EQ(::chown(folder.native(user).c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::chmod(folder.native("data").c_str(), 0755), 0);
    folder.mkdir("secret");
    ASSERT_EQ(::chmod(folder.native("secret").c_str(), 0700), 0);
    folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
    folder.mkdir("tmp");
    const std::string data = folder.native("data");
    const std::string work = folder.native("data/VorelSupport");
    const std::string secret = folder.native("secret");
    const testing::IsolatedRun run = testing::run_in_private_mounts(
        [&] {
          return !c.readOnly || (testing::bind_mount(secret, secret) &&
                                 ::mount(nullptr, secret.c_str(), nullptr,
                                         MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
        },
        [&] {
          testing::Intruder user([&](int report, int stop) {
            const int at = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (at < 0 || ::write(report, "r", 1) != 1) return 3;
            pollfd stopped{stop, POLLIN, 0};
            if (::poll(&stopped, 1, -1) != 1) return 4;
            return ::symlinkat(secret.c_str(), at, "link") == 0 &&
                           ::renameat2(at, "VorelSupport", at, "link", RENAME_EXCHANGE) == 0
                       ? 0
                       : 5;
          });
          if (user.next() != 'r') return 100;
          ::setenv("TMPDIR", folder.native("tmp").c_str(), 1);
          int acted = -1;
          files::detail::set_after_walk_ForTesting([&](const std::string& native) {
            if (native == work && acted < 0) acted = user.Stop();
          });
          SetSettingsFile(folder.path("config/Support.ini"));
          support_fwk::ForgetArchiveNamesForTesting();
          const testing::DefaultLoggerSwap jobLog(std::make_shared<log::Logger>());
          SupportJobConfig config;
          config.brandName = L"Vorel";
          config.localAppData = folder.path("data");
          SupportJob job(config, NativeSupportJobBackend());
          const std::uint32_t result = job.Run({});
          files::detail::set_after_walk_ForTesting(nullptr);
          if (acted != 0) {
            std::fprintf(stderr, "the user could not act: %d\n", acted);
            return 2;
          }
          int failed = 0;
          const auto check = [&](bool good, const std::string& what) {
            if (!good) std::fprintf(stderr, "%s\n", what.c_str());
            failed += good ? 0 : 1;
          };
          check(result == 0, "the run failed: " + job.failureText());
          std::string made;
          for (const auto& entry : std::filesystem::directory_iterator(secret))
            made += " " + entry.path().filename().string();
          check(made.empty(), "made in root's folder:" + made);
          const std::string package = unicode::wide_to_utf8(job.packagePath());
          check(package.rfind(data + "/link/", 0) == 0, "the package is at " + package);
          std::string log;
          for (const std::string& line :
               testing::run_child("unzip -p '" + package + "' Caddiwex.log 2>/dev/null").lines)
            log += line + "\n";
          check(log.find("Start generating support package") != std::string::npos,
                "the package lacks the run's log: " + log);
          return failed == 0 ? 0 : 1;
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    if (run.exit_code == 100) GTEST_SKIP() << "cannot act as uid " << kUser;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// /proc is not what it should be: not mounted (an empty folder, as in a
// chroot), or something mounted over this process's descriptors. The run,
// root's and an ordinary user's, makes nothing there (not the folder its
// log would be in by that name) and ends saying that its folder cannot be
// reached through /proc/self/fd.
TEST(NativeJobBackendRoot, WithoutAUsableProcTheRunMakesNothingThereAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /proc";
  struct Case {
    const char* what;
    bool wholeProc;  // else only this process's descriptors
    uid_t uid;
    bool planted = false;  // folders under the names /proc would have
  } cases[] = {{"root, /proc not mounted", true, 0},
               {"a user, /proc not mounted", true, testing::kIntruderUid},
               {"root, /proc not mounted, its names planted", true, 0, true},
               {"root, /proc/self/fd covered", false, 0},
               {"a user, /proc/self/fd covered", false, testing::kIntruderUid}};
  constexpr int kPlanted = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder folder;
    ASSERT_EQ(::chmod(folder.native().c_str(), 0755), 0);
    folder.mkdir("data");
    folder.mkdir("tmp");
    folder.write("config/Support.ini", "[Common]\nAutoSend=0\n");
    for (const char* mine : {"data", "tmp", "config", "config/Support.ini"})
      ASSERT_EQ(::chown(folder.native(mine).c_str(), c.uid, c.uid), 0);
    std::string covered;
    const testing::IsolatedRun run = testing::run_in_private_mounts(
        [&] {
          covered = c.wholeProc ? "/proc" : "/proc/" + std::to_string(::getpid()) + "/fd";
          if (::mount("tmpfs", covered.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return false;
          if (!c.planted) return true;
          ::mkdir("/proc/self", 0777);
          ::mkdir("/proc/self/fd", 0777);
          for (int fd = 0; fd < kPlanted; ++fd)
            ::mkdir(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0777);
          return true;
        },
        [&] {
          if (c.uid != 0 && !testing::drop_to_user(c.uid, c.uid)) return 100;
          ::setenv("TMPDIR", folder.native("tmp").c_str(), 1);
          SetSettingsFile(folder.path("config/Support.ini"));
          support_fwk::ForgetArchiveNamesForTesting();
          const testing::DefaultLoggerSwap jobLog(std::make_shared<log::Logger>());
          SupportJobConfig config;
          config.brandName = L"Vorel";
          config.localAppData = folder.path("data");
          SupportJob job(config, NativeSupportJobBackend());
          const std::uint32_t result = job.Run({});
          int failed = 0;
          const auto check = [&](bool good, const std::string& what) {
            if (!good) std::fprintf(stderr, "%s\n", what.c_str());
            failed += good ? 0 : 1;
          };
          check(result != 0, "the run succeeded");
          const std::string why = job.failureText();
          check(why.find("cannot be reached through /proc/self/fd") != std::string::npos &&
                    why.find(folder.native("data/VorelSupport")) != std::string::npos,
                "the run (" + std::to_string(result) + ") says: " + why);
          std::string made;
          int folders = 0;
          for (const auto& entry : std::filesystem::recursive_directory_iterator(covered)) {
            if (entry.is_directory() && !entry.is_symlink())
              ++folders;
            else
              made += " " + entry.path().string();
          }
          check(
              made.empty() && folders == (c.planted ? kPlanted + 2 : 0),
              "made below " + covered + ":" + made + " (" + std::to_string(folders) + " folders)");
          return failed == 0 ? 0 : 1;
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    if (run.exit_code == 100) GTEST_SKIP() << "cannot act as uid " << c.uid;
    EXPECT_EQ(run.exit_code, 0);
  }
}

}  // namespace
}  // namespace vrl
