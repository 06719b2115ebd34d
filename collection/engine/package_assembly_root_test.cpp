// Package assembly on a disk that fills up, in a mount namespace of the
// test's own (a small tmpfs): the package that cannot be closed, and the
// files the run could not save named as left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "collection/collectors/health_output.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/internal/engine_state.h"
#include "collection/engine/item_tree.h"
#include "collection/engine/job_table.h"
#include "collection/engine/support_engine.h"
#include "collection/engine/xml_processor.h"
#include "collection/testing/test_run.h"
#include "collection/zip/testing/zip_inspect.h"
#include "core/exceptions.h"
#include "core/files/file_handle.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/win32.h"
#include "testing/installed_product.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPage = 4096;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Random bytes, so that the size on disk is the size written.
void writeRandom(const std::string& path, std::uint64_t size) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One stored attachment and nothing else (no log file, no flags), so the
// package's layout is known from a first run: its entries then end exactly
// at the end of the disk's last page, and the central directory finds no
// room when the package is closed.
TEST(PackageAssemblyRoot, APackageThatCannotBeClosedIsAFailedGenerationAndIsDeleted) {
  testing::TempFolder folder;
  folder.mkdir("roomy");
  folder.mkdir("full");
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [] { return true; },
      [&] {
        testing::InstalledProduct product(testing::product_variant::installer);
        testing::DefaultLoggerSwap noLog(nullptr);
        const std::string attachment = folder.native("attachment.zip");  // stored, not deflated
        const auto generate = [&](const std::string& package) {
          ForgetArchiveNamesForTesting();  // the attachment's name is taken again
          if (InitSupport() != 0) return ~0u;
          SetPackagePath(files::wide_path(package));
          const std::uint32_t result =
              GenerateSupportPackage(nullptr, {}, {files::wide_path(attachment)}, {}, 0);
          CleanupSupport();
          return result;
        };
        const std::uint64_t first = 3 * kPage;
        writeRandom(attachment, first);
        if (generate(folder.native("roomy/package.zip")) != 0) return 10;
        const std::uint64_t entriesEnd =
            testing::ReadZip(readFile(folder.native("roomy/package.zip"))).directoryOffset;
        // The same layout with the entries ending on a page boundary.
        const std::uint64_t entries = (entriesEnd / kPage + 2) * kPage;
        writeRandom(attachment, first + entries - entriesEnd);
        const std::string size = "size=" + std::to_string(entries);
        if (::mount("tmpfs", folder.native("full").c_str(), "tmpfs", 0, size.c_str()) != 0)
          return 11;
        const std::uint32_t result = generate(folder.native("full/package.zip"));
        if (result == 0) return 2;  // reported as a package
        if (result != win::ERROR_DISK_FULL) return 3;
        if (fs::exists(folder.native("full/package.zip"))) return 4;
        if (!fs::is_empty(folder.native("full"))) return 5;  // the temporary folder too
        // The user is told which package, where and why.
        const std::optional<platform::path_failure> failure = GenerationFailure();
        const std::string said = failure ? platform::path_failure_text(*failure) : "nothing";
        if (said != "The package 'package.zip' cannot be written in the folder \"" +
                        folder.native("full") + "\": No space left on device.") {
          std::fprintf(stderr, "said: %s\n", said.c_str());
          return 6;
        }
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Nothing goes into the package because its disk refuses it: the package's
// disk full to its last byte (the empty package's end is refused too), or
// with one page left, which the refused attachment gives back and the end
// takes. The user is told which package, where and why.
TEST(PackageAssemblyRoot, APackageItsDiskRefusesEverythingSaysWhy) {
  const struct {
    const char* what;
    std::uint64_t left;  // bytes given back after the disk is full
  } disks[] = {{"no byte left", 0}, {"one page left", kPage}};
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.what);
    testing::TempFolder folder;
    folder.mkdir("full");
    const std::string attachment = folder.native("attachment.bin");
    writeRandom(attachment, 16 * kPage);
    const testing::IsolatedRun run = testing::run_in_private_mounts(
        [&] {
          const std::string filler = folder.native("full/filler");
          struct stat st {};
          return ::mount("tmpfs", folder.native("full").c_str(), "tmpfs", 0,
                         "size=64k,mode=0700") == 0 &&
                 testing::fill_disk(folder.native("full")) && ::stat(filler.c_str(), &st) == 0 &&
                 ::truncate(filler.c_str(), st.st_size - static_cast<off_t>(disk.left)) == 0;
        },
        [&] {
          testing::InstalledProduct product(testing::product_variant::installer);
          testing::DefaultLoggerSwap noLog(nullptr);
          ForgetArchiveNamesForTesting();
          if (InitSupport() != 0) return 10;
          SetPackagePath(folder.path("full/package.zip"));
          const std::uint32_t result =
              GenerateSupportPackage(nullptr, {}, {files::wide_path(attachment)}, {}, 0);
          CleanupSupport();
          if (result != win::ERROR_NO_MORE_FILES) return 2;
          const std::optional<platform::path_failure> failure = GenerationFailure();
          const std::string said = failure ? platform::path_failure_text(*failure) : "nothing";
          if (said != "The package 'package.zip' cannot be written in the folder \"" +
                          folder.native("full") + "\": No space left on device.") {
            std::fprintf(stderr, "said: %s\n", said.c_str());
            return 3;
          }
          return 0;
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// The names of the package's entries; "unreadable" for no zip.
std::vector<std::string> entryNames(const std::string& package) {
  std::vector<std::string> names;
  try {
    for (const testing::ZipCentral& entry : testing::ReadZip(readFile(package)).entries)
      names.push_back(entry.name);
  } catch (const std::exception&) {
    names = {"unreadable"};
  }
  return names;
}

// Each name in `files` with its code, sorted by name.
std::vector<std::pair<std::wstring, std::uint32_t>> namesAndCodes(
    const std::vector<UnaddedFile>& files) {
  std::vector<std::pair<std::wstring, std::uint32_t>> out;
  for (const UnaddedFile& file : files) out.emplace_back(file.path, file.code);
  std::sort(out.begin(), out.end());
  return out;
}

// The package's folder is open to others, so the run works in the private
// temporary folder, whose disk is full (no byte left, or no inode left
// beyond the run's folders): the files the run makes for the package (the
// comment, a health report, the item tree, the packed tool's report, the
// update statistics) cannot be written there, nor where no inode is left
// their names reserved. Each is named with why; the package is made with
// the rest.
TEST(PackageAssemblyRoot, FilesTheRunCannotWriteIntoItsFullFolderAreNamed) {
  using Named = std::vector<std::pair<std::wstring, std::uint32_t>>;
  const Named common = {{L"Dobrin/Runvale.exec", win::ERROR_DISK_FULL},
                        {L"health/Report.txt", win::ERROR_DISK_FULL},
                        {L"info/comment.txt", win::ERROR_DISK_FULL},
                        {L"xmltree.xml", win::ERROR_DISK_FULL}};
  Named withStatistics = common;
  withStatistics.emplace_back(L"EmUpdateStats.txt", win::ERROR_DISK_FULL);
  std::sort(withStatistics.begin(), withStatistics.end());
  const struct {
    const char* options;
    bool fill;
    std::uint32_t flags;
    Named expected;
  } disks[] = {
      {"size=64k,mode=1777", true, PackageInfo | PackageLogs, common},
      // The root, the user's private folder and the run's folder take the
      // three; the statistics' file is reserved in the run's folder too.
      {"nr_inodes=3,mode=1777", false, PackageInfo | PackageLogs | PackageEmUpdateStats,
       withStatistics},
  };
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.options);
    testing::TempFolder folder;
    folder.mkdir("tmp");
    folder.mkdir("open");
    ::chmod(folder.native("open").c_str(), 0777);
    const std::wstring attachment = folder.write("attachment.txt", "attached");
    // Something for the packed tool to report, whatever the machine starts.
    folder.write("home/.config/autostart/app.desktop",
                 "[Desktop Entry]\nName=App\nExec=/bin/app\n");
    const testing::IsolatedRun run = testing::run_in_private_mounts(
        [&] {
          return ::mount("tmpfs", folder.native("tmp").c_str(), "tmpfs", 0, disk.options) == 0 &&
                 (!disk.fill || testing::fill_disk(folder.native("tmp")));
        },
        [&] {
          testing::InstalledProduct product(testing::product_variant::installer);
          testing::DefaultLoggerSwap noLog(nullptr);
          ::setenv("TMPDIR", folder.native("tmp").c_str(), 1);
          ::setenv("HOME", folder.native("home").c_str(), 1);
          // The plan's info job stores a health report; of the logs' items
          // the packed tool runs, and the file list has nothing to list.
          SetPlanResourceForTesting(202);
          SetJobForTesting(L"systemInfo",
                           [](cNode*) { SaveHealthOutput(L"Report.txt", "report"); });
          XmlProcessor::SetActionForTesting(
              L"enumerate",
              [](XmlProcessor&, const XmlNode&, cNode*) { return std::unique_ptr<cNode>(); });
          ForgetArchiveNamesForTesting();
          if (InitSupport() != 0) return 10;
          SetPackagePath(folder.path("open/package.zip"));
          UnaddedFiles unadded;
          const std::uint32_t result = GenerateSupportPackage(
              L"email: ann@host.test", {}, {attachment}, {}, disk.flags, &unadded);
          CleanupSupport();
          if (result != 0) return 2;
          if (namesAndCodes(unadded.ownFiles) != disk.expected) {
            for (const UnaddedFile& file : unadded.ownFiles)
              std::fprintf(stderr, "named: %ls %u\n", file.path.c_str(), file.code);
            return 3;
          }
          if (!unadded.attachments.empty()) return 4;
          const std::vector<std::string> names = entryNames(folder.native("open/package.zip"));
          if (names != std::vector<std::string>{"attachments/attachment.txt"}) return 5;
          return 0;
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// A file of the run's own that its folder's disk cannot take, whether no
// file can be made there (no inode left) or no byte written (no space
// left), is named in the run with why, and the store says so.
TEST(PackageAssemblyRoot, AnOwnFileItsFolderCannotTakeIsNamedInTheRun) {
  const struct {
    const char* options;
    bool fill;
  } disks[] = {{"nr_inodes=1,mode=0700", false}, {"size=64k,mode=0700", true}};
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.options);
    testing::TempFolder folder;
    folder.mkdir("run");
    const testing::IsolatedRun run = testing::run_in_private_mounts(
        [&] {
          return ::mount("tmpfs", folder.native("run").c_str(), "tmpfs", 0, disk.options) == 0 &&
                 (!disk.fill || testing::fill_disk(folder.native("run")));
        },
        [&] {
          const testing::TestRun own(folder.path("run"));
          try {
            AddOwnFile(own.run(), L"Report.txt", L"health/", "report");
            return 2;
          } catch (const exceptions::error& e) {
            if (e.code() != static_cast<int>(win::ERROR_DISK_FULL)) return 3;
          }
          const std::vector<UnaddedFile> named = own.run().UnsavedFiles();
          if (namesAndCodes(named) !=
              decltype(namesAndCodes(named)){{L"health/Report.txt", win::ERROR_DISK_FULL}})
            return 4;
          return 0;
        });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

// The package's own disk fills up while it is written (the run works beside
// the package, on that disk): the files it refuses are named with why, an
// attachment in the attachments' list and an extra log file with the run's
// own, and the package is made with the rest.
TEST(PackageAssemblyRoot, FilesThePackagesFullDiskRefusesAreNamed) {
  testing::TempFolder folder;
  folder.mkdir("small");
  const std::string big = folder.native("big.log");
  writeRandom(big, 512 * 1024);
  const std::string attachment = folder.native("attachment.bin");
  writeRandom(attachment, 512 * 1024);
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [&] {
        return ::mount("tmpfs", folder.native("small").c_str(), "tmpfs", 0,
                       "size=256k,mode=0700") == 0;
      },
      [&] {
        testing::InstalledProduct product(testing::product_variant::installer);
        testing::DefaultLoggerSwap noLog(nullptr);
        // Only the extra log path is of the logs' step.
        SetPlanResourceForTesting(202);
        const auto none = [](XmlProcessor&, const XmlNode&, cNode*) {
          return std::unique_ptr<cNode>();
        };
        XmlProcessor::SetActionForTesting(L"execute", none);
        XmlProcessor::SetActionForTesting(L"enumerate", none);
        ForgetArchiveNamesForTesting();
        if (InitSupport() != 0) return 10;
        SetPackagePath(folder.path("small/package.zip"));
        UnaddedFiles unadded;
        const std::uint32_t result =
            GenerateSupportPackage(L"email: ann@host.test", {files::wide_path(big)},
                                   {files::wide_path(attachment)}, {}, PackageLogs, &unadded);
        CleanupSupport();
        if (result != 0) return 2;
        const std::vector<std::pair<std::wstring, std::uint32_t>> expected = {
            {files::wide_path(big.substr(1)), win::ERROR_DISK_FULL}};
        if (namesAndCodes(unadded.ownFiles) != expected) {
          for (const UnaddedFile& file : unadded.ownFiles)
            std::fprintf(stderr, "named: %ls %u\n", file.path.c_str(), file.code);
          return 3;
        }
        if (namesAndCodes(unadded.attachments) !=
            decltype(expected){{files::wide_path(attachment), win::ERROR_DISK_FULL}})
          return 4;
        if (!unadded.logPaths.empty()) return 5;
        const std::vector<std::string> names = entryNames(folder.native("small/package.zip"));
        if (names != std::vector<std::string>{"info/comment.txt"}) return 6;
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Root that another user started opens the attachments that user chose
// with that user's rights, wherever they lead, and the screenshots, which
// the program made in a folder of its own, with root's.
TEST(PackageAssemblyRoot, AttachmentsAreOpenedWithTheUsersRightsAndScreenshotsWithRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
  constexpr uid_t kUser = 65534;
  constexpr uid_t kThird = 65533;
  testing::TempFolder folder;
  ASSERT_EQ(::chmod(folder.native().c_str(), 0755), 0);
  const auto make = [&](const std::string& name, uid_t owner) {
    folder.mkdir(name);
    folder.write(name + "/" + name + ".txt", "of " + name);
    ASSERT_EQ(::chown(folder.native(name + "/" + name + ".txt").c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.native(name + "/" + name + ".txt").c_str(), 0600), 0);
    ASSERT_EQ(::chown(folder.native(name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.native(name).c_str(), 0700), 0);
  };
  make("third", kThird);
  make("user", kUser);
  make("roots", 0);
  // The user's link to the third user's file.
  ASSERT_EQ(::symlink(folder.native("third/third.txt").c_str(), folder.native("link.txt").c_str()),
            0);
  testing::InstalledProduct product(testing::product_variant::installer);
  testing::DefaultLoggerSwap noLog(nullptr);
  platform::environment_user user;
  user.identity = vrl::platform::fs_identity{kUser, kUser, {}};
  const platform::scoped_environment_user rule(user);
  ForgetArchiveNamesForTesting();  // the names are taken again in a repeated run
  ASSERT_EQ(InitSupport(), 0);
  SetPackagePath(files::wide_path(folder.native("package.zip")));
  UnaddedFiles unadded;
  const std::uint32_t result =
      GenerateSupportPackage(nullptr, {},
                             {files::wide_path(folder.native("third/third.txt")),
                              files::wide_path(folder.native("link.txt")),
                              files::wide_path(folder.native("user/user.txt"))},
                             {files::wide_path(folder.native("roots/roots.txt"))}, 0, &unadded);
  CleanupSupport();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(entryNames(folder.native("package.zip")),
            (std::vector<std::string>{"attachments/user.txt", "screenshots/roots.txt"}));
  EXPECT_EQ(namesAndCodes(unadded.attachments),
            (std::vector<std::pair<std::wstring, std::uint32_t>>{
                {files::wide_path(folder.native("link.txt")), win::ERROR_ACCESS_DENIED},
                {files::wide_path(folder.native("third/third.txt")), win::ERROR_ACCESS_DENIED}}));
  EXPECT_TRUE(unadded.screenshots.empty());
}

}  // namespace
}  // namespace vrl::support_fwk
