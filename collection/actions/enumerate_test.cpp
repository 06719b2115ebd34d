/*
 * Tests drive EnumerateAction with item elements built from attribute strings, on a PackageFixture
 * that opens and closes the package around each case and exposes its entries. VRL_TEST_ROOT names
 * the fixture's temporary root, so plan paths expand into it. Registry cases use a temporary
 * registry store whose fault hooks throw bad_alloc on a chosen operation. Unreadable folders come
 * from an injected open-directory fault, and the archive checks force the brand through
 * product_info and build their archives with python3.
 */
#include "collection/actions/enumerate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "collection/actions/file_list.h"
#include "collection/engine/plan_variables.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_fixture.h"
#include "core/registry/registry.h"
#include "core/testing/child_output.h"
#include "core/testing/expect_error.h"
#include "platform/host_paths.h"
#include "platform/testing/registry_testing.h"
#include "product/product_info.h"

namespace vrl::support_fwk {
namespace {

using testing::PackageEntries;

class EnumerateTest : public testing::PackageFixture {
 protected:
  // For the fixture's lifetime, plan paths can reach the temporary root as %VRL_TEST_ROOT%.
  EnumerateTest() : rootVariable_("VRL_TEST_ROOT", root_.native()) {}
  // Clears any injected open-directory fault so that it cannot reach later tests.
  ~EnumerateTest() override { files::detail::set_open_directory_fault_ForTesting(nullptr); }

  void run(const std::wstring& attributes) {
    // The attributes are pasted into the element as they are, so they must already be valid XML
    // attribute text.
    EnumerateAction(XmlNode::parseString(L"<item action=\"enumerate\" " + attributes + L"/>"));
  }

  testing::ScopedEnv rootVariable_;
};

// Each case gets a fresh package. The cases show doubled and trailing slashes collapsing, ".."
// being resolved, a file path or a missing folder giving nothing, "/" never being listed, relative
// paths being refused, and "source" being case-sensitive or required.
TEST_F(EnumerateTest, FileListsGoUnderTheirMirroredFolders) {
  const std::wstring a = root_.write("install/a.log", "a");
  root_.write("install/sub/b.txt", "bb");
  root_.mkdir("install/bin");
  root_.mkdir("empty");
  const struct {
    const wchar_t* attributes;
    std::vector<std::string> expected;  // entry names
  } cases[] = {
      {L"source=\"files\" path=\"%VRL_TEST_ROOT%/install\"", {"install/filelist.txt"}},
      {L"source=\"files\" path=\"%VRL_TEST_ROOT%//install/\"", {"install/filelist.txt"}},
      {L"source=\"files\" path=\"%VRL_TEST_ROOT%/install/bin/..\"", {"install/filelist.txt"}},
      {L"source=\"files\" path=\"%VRL_TEST_ROOT%/missing\"", {}},
      {L"source=\"files\" path=\"%VRL_TEST_ROOT%/install/a.log\"", {}},
      {L"source=\"dirs\" path=\"%VRL_TEST_ROOT%/install\"", {"install/dirlist.txt"}},
      {L"source=\"dirs\" path=\"%VRL_TEST_ROOT%/missing\"", {}},
      {L"source=\"files\" path=\"/\"", {}},
      {L"source=\"dirs\" path=\"/\"", {}},
      {L"source=\"dirs\" path=\"\"", {}},
      {L"source=\"dirs\" path=\"x\"", {}},
      {L"source=\"Files\" path=\"%VRL_TEST_ROOT%/install\"", {}},
      {L"path=\"%VRL_TEST_ROOT%/install\"", {}},
  };
  // The trace names the failing case's attributes.
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.attributes));
    openPackage();
    run(c.attributes);
    EXPECT_EQ(testing::EntryNames(closePackage()), c.expected);
  }
}

// The mask repeats "*.etl". The expected rows are the .etl rows followed by the .log rows, each
// set once, so the repeated mask adds nothing and mask order decides row order. c.etl sits one
// level down, which shows that matching goes to every depth.
TEST_F(EnumerateTest, AFileListHoldsTheRowsOfEveryMask) {
  const std::wstring a = root_.write("x/a.log", "a");
  root_.write("x/b.txt", "b");
  const std::wstring c = root_.write("x/deep/c.etl", "c");
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/x\" mask=\"*.etl;*.log;*.etl\"");
  const PackageEntries entries = closePackage();
  ASSERT_EQ(entries.size(), 1u);
  std::vector<FileListEntry> rows = ListFilesWithDigests(root_.path("x"), L"*.etl");
  for (FileListEntry& row : ListFilesWithDigests(root_.path("x"), L"*.log")) rows.push_back(row);
  EXPECT_EQ(entries[0].second, WriteFileList(rows));
  EXPECT_NE(entries[0].second.find(to_utf8(c)), std::string::npos);
}

// Both reports hold only the UTF-8 byte order mark. A folder list with nothing in it is empty
// instead (see the "bare" case below).
TEST_F(EnumerateTest, AnEmptyFolderOrAnEmptyMaskGivesTheByteOrderMarkAlone) {
  root_.mkdir("empty");
  root_.write("full/a", "a");
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/empty\"");
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/full\" mask=\"\"");
  EXPECT_EQ(closePackage(), (PackageEntries{{"empty/filelist.txt", "\xEF\xBB\xBF"},
                                            {"full/filelist.txt", "\xEF\xBB\xBF"}}));
}

// top/C links to top/A, yet it is listed in neither case, and the file "top/file" never appears.
// "TRUE" shows that the flag is read without case, and A1 follows A directly.
TEST_F(EnumerateTest, FolderListsPutEachFolderBeforeThoseBelowIt) {
  root_.mkdir("top/A/A1");
  root_.mkdir("top/B");
  root_.write("top/file", "");
  ASSERT_EQ(::symlink(root_.native("top/A").c_str(), root_.native("top/C").c_str()), 0);
  const std::string top = root_.native("top");
  const struct {
    const wchar_t* subfolders;
    std::string expected;
  } cases[] = {
      {L"false", top + "/A\r\n" + top + "/B"},
      {L"TRUE", top + "/A\r\n" + top + "/A/A1\r\n" + top + "/B"},
  };
  for (const auto& c : cases) {
    openPackage();
    run(std::wstring(L"source=\"dirs\" path=\"%VRL_TEST_ROOT%/top\" includeSubfolders=\"") +
        c.subfolders + L"\"");
    EXPECT_EQ(closePackage(), (PackageEntries{{"top/dirlist.txt", c.expected}}));
  }
  openPackage();
  root_.mkdir("bare");
  run(L"source=\"dirs\" path=\"%VRL_TEST_ROOT%/bare\"");
  // Holds no byte order mark, unlike an empty file list.
  EXPECT_EQ(closePackage(), (PackageEntries{{"bare/dirlist.txt", ""}}));
}

TEST_F(EnumerateTest, AnUnknownSourceIsLoggedAsAPlanError) {
  testing::EngineLog log;
  // An unknown source is not thrown: the test expects only an error line naming the function, with
  // the plan error code in parentheses.
  run(L"source=\"Files\" path=\"%VRL_TEST_ROOT%\"");
  EXPECT_TRUE(log.has("[error", "XmlProcessor::enumerateAction")) << log.text();
  EXPECT_NE(log.text().find("(120)"), std::string::npos);
}

// The store holds Vendor\Product in both views, Only32 only in the 32-bit view, and HKCU and
// SYSTEM keys in the default view, so each case expects one export for every view the key exists
// in. The "\v" case names a value and still exports its key.
TEST_F(EnumerateTest, RegistryKeysAreExportedFromEachViewTheyExistIn) {
  registry_store::temporary_store store;
  using registry::key;
  using registry::key_path;
  const auto make = [](win::HKEY hive, std::uint32_t view, const wchar_t* path) {
    key(key_path(hive, view, 0, path)).set_dword(L"v", 1);
  };
  make(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_64KEY, L"SOFTWARE\\Vendor\\Product");
  make(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_32KEY, L"SOFTWARE\\Vendor\\Product");
  make(win::HKEY_LOCAL_MACHINE, win::KEY_WOW64_32KEY, L"SOFTWARE\\Only32");
  make(win::HKEY_CURRENT_USER, 0, L"SOFTWARE\\User");
  make(win::HKEY_LOCAL_MACHINE, 0, L"SYSTEM\\Sys");
  const struct {
    const wchar_t* path;
    std::vector<std::string> expected;
  } cases[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product",
       {"Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vendor/Product.reg",
        "Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Vendor/Product.reg"}},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\v",
       {"Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vendor/Product.reg",
        "Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Vendor/Product.reg"}},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Only32",
       {"Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Only32.reg"}},
      {L"HKEY_CURRENT_USER\\SOFTWARE\\User", {"Registry/HKEY_CURRENT_USER/SOFTWARE/User.reg"}},
      {L"HKEY_LOCAL_MACHINE\\SYSTEM\\Sys", {"Registry/HKEY_LOCAL_MACHINE/SYSTEM/Sys.reg"}},
      {L"HKEY_LOCAL_MACHINE\\SYSTEM\\Missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.path));
    openPackage();
    run(std::wstring(L"source=\"registry\" path=\"") + c.path + L"\"");
    const PackageEntries entries = closePackage(false);
    EXPECT_EQ(testing::EntryNames(entries), c.expected);
    // Every export must start with the UTF-16 little-endian byte order mark.
    for (const auto& e : entries) EXPECT_EQ(e.second.substr(0, 2), "\xFF\xFE");
  }
  // The temporary files behind the exports must all be gone.
  EXPECT_TRUE(workIsEmpty());
}

// Memory the registry had none for ends the item with registry_error 8, so
// that the run tells it; an export it kept from being made is named in the
// run, while a key that could not be looked for names nothing.
TEST_F(EnumerateTest, ARegistryExportThatMemoryKeepsOutIsNamed) {
  // With read_values failing, the key is found and only the export fails, so its entry is named.
  // With open failing, the existence check throws before ExportRegistryKey runs, so no entry is
  // named.
  registry_store::temporary_store store;
  registry::key(registry::key_path(win::HKEY_LOCAL_MACHINE, 0, 0, L"SYSTEM\\Sys"))
      .set_dword(L"v", 1);
  const struct {
    registry_store::operation failing;
    const char* message;
    std::vector<std::wstring> named;
  } cases[] = {
      {registry_store::operation::read_values,
       "Cannot query key info to enumerate key value names",
       {L"Registry/HKEY_LOCAL_MACHINE/SYSTEM/Sys.reg"}},
      {registry_store::operation::open, "Cannot look for registry key or value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    openPackage();
    // The hook throws only for the chosen operation and lets every other call succeed. The thrown
    // bad_alloc must reach the caller as the not-enough-memory code with the case's message.
    store.faults().set_hook([&](const registry_store::call& call) -> win::LSTATUS {
      if (call.op == c.failing) throw std::bad_alloc();
      return win::ERROR_SUCCESS;
    });
    testing::ExpectError(
        [&] { run(L"source=\"registry\" path=\"HKEY_LOCAL_MACHINE\\SYSTEM\\Sys\""); },
        static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY), c.message);
    // Faults are cleared before the run's state is read, so that reading it cannot fail too.
    store.faults().clear();
    std::vector<std::wstring> named;
    for (const UnaddedFile& file : runContext().UnsavedFiles()) {
      EXPECT_EQ(file.code, win::ERROR_NOT_ENOUGH_MEMORY);
      named.push_back(file.path);
    }
    EXPECT_EQ(named, c.named);
    EXPECT_TRUE(closePackage(false).empty());
  }
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(EnumerateTest, AnUnreadableSubfolderIsLoggedAndPassedOverInEveryList) {
  root_.write("logs/a.log", "a");
  root_.write("logs/private/p.log", "p");
  root_.write("logs/sub/s.log", "s");
  // Injected rather than set through folder modes; the existing comment says why.
  const std::wstring refused = root_.path("logs/private");
  // The mode that refuses an ordinary user does not refuse root.
  files::detail::set_open_directory_fault_ForTesting(
      [&](const std::wstring& path) { return path == refused ? EACCES : 0; });
  testing::EngineLog log;
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/logs\"");
  run(L"source=\"dirs\" path=\"%VRL_TEST_ROOT%/logs\" includeSubfolders=\"true\"");
  const PackageEntries entries = closePackage();
  ASSERT_EQ(testing::EntryNames(entries),
            (std::vector<std::string>{"logs/dirlist.txt", "logs/filelist.txt"}));
  const std::string top = root_.native("logs");
  // The refused folder still appears as a subfolder, since only opening it fails, while p.log
  // below it must be absent from the file list. Each list logs the folder with its own prefix.
  EXPECT_EQ(entries[1].second, top + "/private\r\n" + top + "/sub");
  const std::string& list = entries[0].second;
  EXPECT_NE(list.find(top + "/a.log;"), std::string::npos) << list;
  EXPECT_NE(list.find(top + "/sub/s.log;"), std::string::npos) << list;
  EXPECT_EQ(list.find("p.log"), std::string::npos) << list;
  EXPECT_TRUE(log.has("file list: folder '" + to_utf8(refused), "cannot be read (5)"))
      << log.text();
  EXPECT_TRUE(log.has("dirlist: folder '" + to_utf8(refused), "cannot be read (5)"));
}

TEST_F(EnumerateTest, AForeignFolderPlantedInTheTemporaryFolderCostsNoReport) {
  // Where get_temp_directory looks: $TMPDIR unset, the system's /tmp.
  testing::TempFolder system;
  // Host paths are redirected into a private folder and TMPDIR is unset. A symbolic link to
  // another folder is then planted under the per-user temporary name, and both reports must still
  // be added and their work files removed.
  const platform::scoped_host_paths prefix(
      platform::current_host_paths()->with_folder_prefix(system.native()));
  testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  system.mkdir("tmp/elsewhere");
  ASSERT_EQ(::symlink(system.native("tmp/elsewhere").c_str(),
                      system.native("tmp/caddiwex-" + std::to_string(::geteuid())).c_str()),
            0);
  root_.write("install/a.log", "a");
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/install\"");
  run(L"source=\"dirs\" path=\"%VRL_TEST_ROOT%/install\"");
  EXPECT_EQ(testing::EntryNames(closePackage()),
            (std::vector<std::string>{"install/dirlist.txt", "install/filelist.txt"}));
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(EnumerateTest, APathThatExpandsToNearlyNothingListsNothing) {
  // Not the working folder, which "." would name.
  Environment::instance()->addCustomVariable(L"%Empty%", L"");
  const std::string previous = std::filesystem::current_path();
  root_.write("cwd/file.txt", "x");
  ASSERT_EQ(::chdir(root_.native("cwd").c_str()), 0);
  run(L"source=\"files\" path=\"%Empty%.\"");
  run(L"source=\"dirs\" path=\"%Empty%.\"");
  // The previous working folder and the variables are restored before the package is checked, so a
  // failing expectation leaves neither changed.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  Environment::instance()->clearForTesting();
  EXPECT_TRUE(closePackage(false).empty());
}

class BackupCheckTest : public EnumerateTest {
 protected:
  BackupCheckTest() {
    // The expansion takes the product's folders once per process, from the
    // product the build names; only the brand number changes here.
    Environment::instance()->expandPath(L"%VRL_TEST_ROOT%");
    product_info velquist = get_product_info();
    velquist.brand = Brand::velquist;
    set_product_info_ForTesting(velquist);
  }
  // Puts the real product information back for later tests.
  ~BackupCheckTest() override { reset_product_info_ForTesting(); }

  // Archives written by Python's zipfile, each holding the names given.
  void makeZip(const std::string& name, const std::string& entries) {
    // Each name in `entries` is written with "{}" as its content. The names reach the shell
    // without quoting, so they must be plain words, and the ASSERT here ends only this helper, not
    // the test.
    root_.mkdir(std::filesystem::path(name).parent_path().string());
    const auto made = testing::run_child(
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
        "for n in sys.argv[2:]: z.writestr(n, \"{}\")' '" +
        root_.native(name) + "' " + entries);
    ASSERT_EQ(made.status, 0);
  }
};

TEST_F(BackupCheckTest, ArchivesPassOnlyWithTheManifestAtTheirTop) {
  // good.zip passes. nested.zip shows that subfolders are searched but the entry name must match
  // whole, and case.zip shows that case counts. notes.txt cannot be opened as an archive, and the
  // named pipe is never checked at all. Only the file list is added.
  root_.mkdir("data/BackupStorage/old");
  makeZip("data/BackupStorage/good.zip", "manifest.json other.txt");
  makeZip("data/BackupStorage/old/nested.zip", "dir/manifest.json");
  makeZip("data/BackupStorage/case.zip", "Manifest.json");
  root_.write("data/BackupStorage/notes.txt", "not an archive");
  ASSERT_EQ(::mkfifo(root_.native("data/BackupStorage/pipe.zip").c_str(), 0600), 0);
  testing::EngineLog log;
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/data/BackupStorage\"");
  const std::string folder = root_.native("data/BackupStorage/");
  EXPECT_TRUE(log.has(folder + "good.zip' 'passed'", "the check")) << log.text();
  EXPECT_TRUE(log.has(folder + "old/nested.zip' 'did not pass'", "the check"));
  EXPECT_TRUE(log.has(folder + "case.zip' 'did not pass'", "the check"));
  EXPECT_TRUE(log.has(folder + "notes.txt'", "could not be opened for a check"));
  EXPECT_FALSE(log.has(folder + "pipe.zip", "check"));
  EXPECT_EQ(testing::EntryNames(closePackage()),
            (std::vector<std::string>{"data/BackupStorage/filelist.txt"}));
}

TEST_F(BackupCheckTest, OtherFoldersAndOtherBrandsAreNotChecked) {
  // "Backups" lacks "BackupStorage", and the second run uses another brand, so neither may log a
  // check.
  makeZip("data/Backups/good.zip", "manifest.json");
  makeZip("data/BackupStorage/good.zip", "manifest.json");
  testing::EngineLog log;
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/data/Backups\"");
  product_info vorel = get_product_info();
  vorel.brand = Brand::vorel;
  set_product_info_ForTesting(vorel);
  run(L"source=\"files\" path=\"%VRL_TEST_ROOT%/data/BackupStorage\"");
  EXPECT_FALSE(log.has("Zip file", "check")) << log.text();
}

}  // namespace
}  // namespace vrl::support_fwk
