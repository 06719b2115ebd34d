/*
 * Tests for the copyFile action and its helpers. The fixture builds a tree under a temporary root,
 * points VRL_TEST_ROOT at it, and places a FIFO and a link to a file outside the tree among the
 * logs. Most tests then run an item through `run`, close the package and compare the entries by
 * name and content. Folder walks are steered through the open-directory fault hook: it refuses a
 * folder with an errno, or changes the tree at the moment a folder is entered. A rename-exchange
 * thread swaps a file for a link while items run. Plain tests pin the wildcard, mirror-folder,
 * count-parsing and age helpers.
 */
#include "collection/actions/copy_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/engine/xml_node.h"
#include "collection/engine/xml_processor.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_fixture.h"
#include "collection/zip/testing/zip_inspect.h"
#include "core/exceptions.h"
#include "core/files/files.h"

namespace vrl::support_fwk {
namespace {

using testing::PackageEntries;

// Sets both access and write time; AT_SYMLINK_NOFOLLOW makes a link get its own times rather than
// its target's. The ASSERT only ends this helper, not the calling test.
void setWriteTime(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class CopyFileTest : public testing::PackageFixture {
 protected:
  // rootVariable_ sets VRL_TEST_ROOT to the root folder for the test's lifetime, so each `from`
  // written as %VRL_TEST_ROOT%/... expands to an absolute path inside the tree.
  CopyFileTest() : rootVariable_("VRL_TEST_ROOT", root_.native()) {
    root_.write("etc/hosts", "127.0.0.1 localhost\n");
    for (const char* name :
         {"logs/a.log", "logs/b.etl", "logs/c.txt", "logs/sub/d.log", "logs/a.dmp", "logs/b.mdmp",
          "app/main.pak", "app/Locales/en.pak", "app/deep/locales/de.pak",
          "app/gui_resources/x/updatefile.json", "app/gui_resources/y/z/updatefile.json",
          "app/gui_resources/updatefile.txt", "names/file.txt", "names/fileXtxt"})
      root_.write(name, name);
    // The aged files are set back 6, 8 and 1 days (days × 86400 s), so maxAge="7" keeps six.log
    // and one.log, and newestCount="1" keeps only one.log.
    const std::time_t now = std::time(nullptr);
    for (const auto& [name, days] : std::vector<std::pair<std::string, int>>{
             {"aged/six.log", 6}, {"aged/eight.log", 8}, {"aged/one.log", 1}}) {
      root_.write(name, name);
      setWriteTime(root_.native(name), now - days * 86400);
    }
    // Neither reaches the package: a FIFO (opening it would block) and a
    // link to a key outside the tree.
    EXPECT_EQ(::mkfifo(root_.native("logs/pipe.log").c_str(), 0600), 0);
    // outside_ is a separate temporary folder, so key.log links to a file outside the tree the
    // items walk.
    outside_.write("secret.key", "private");
    EXPECT_EQ(
        ::symlink(outside_.native("secret.key").c_str(), root_.native("logs/key.log").c_str()), 0);
  }
  // Clears any fault hook a test installed, so a refused or rotating folder cannot reach the next
  // test.
  ~CopyFileTest() override { files::detail::set_open_directory_fault_ForTesting(nullptr); }

  // Builds a one-line copyFile item from the given attributes and runs it without workers, into
  // the current package.
  void run(const std::wstring& attributes) {
    CopyFileAction(XmlNode::parseString(L"<item action=\"copyFile\" " + attributes + L"/>"));
  }

  // Holds the link target for key.log and, in the swap test, the file only the link leads to.
  testing::TempFolder outside_;
  testing::ScopedEnv rootVariable_;
};

TEST_F(CopyFileTest, SelectionsMirrorTheirSourceFolders) {
  const struct {
    const wchar_t* attributes;
    std::vector<std::string> expected;
  } cases[] = {
      {L"from=\"%VRL_TEST_ROOT%/etc/hosts\"", {"etc/hosts"}},
      {L"from=\"%VRL_TEST_ROOT%//etc///hosts\"", {"etc/hosts"}},
      {L"from=\"%VRL_TEST_ROOT%/logs/*\" includeSubfolders=\"TRUE\"",
       {"logs/a.dmp", "logs/a.log", "logs/b.etl", "logs/b.mdmp", "logs/c.txt", "logs/sub/d.log"}},
      {L"from=\"%VRL_TEST_ROOT%/logs/*\"",
       {"logs/a.dmp", "logs/a.log", "logs/b.etl", "logs/b.mdmp", "logs/c.txt"}},
      {L"from=\"%VRL_TEST_ROOT%/logs\" mask=\"*.log;;*.etl;*.log\"", {"logs/a.log", "logs/b.etl"}},
      {L"from=\"%VRL_TEST_ROOT%/logs\" mask=\"\"", {}},
      {L"from=\"%VRL_TEST_ROOT%/logs\" mask=\";\"", {}},
      {L"from=\"%VRL_TEST_ROOT%/logs/*\" includeSubfolders=\"true\" exclude=\"*.*dmp\"",
       {"logs/a.log", "logs/b.etl", "logs/c.txt", "logs/sub/d.log"}},
      {L"from=\"%VRL_TEST_ROOT%/app/*\" includeSubfolders=\"true\" exclude=\"*/Locales/*\"",
       {"app/gui_resources/updatefile.txt", "app/gui_resources/x/updatefile.json",
        "app/gui_resources/y/z/updatefile.json", "app/main.pak"}},
      {L"from=\"%VRL_TEST_ROOT%/names/*\" exclude=\"*file?txt\"", {"names/file.txt"}},
      {L"from=\"%VRL_TEST_ROOT%/app/gui_resources/*/updatefile.json\"",
       {"app/gui_resources/x/updatefile.json", "app/gui_resources/y/z/updatefile.json"}},
      {L"from=\"%VRL_TEST_ROOT%/app/*\" mask=\"*.txt;*.json\"",
       {"app/gui_resources/updatefile.txt", "app/gui_resources/x/updatefile.json",
        "app/gui_resources/y/z/updatefile.json"}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" newestCount=\"1\"", {"aged/one.log"}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" newestCount=\" 2 files\"",
       {"aged/one.log", "aged/six.log"}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" newestCount=\"0\"", {}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" newestCount=\"abc\"", {}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" newestCount=\"-1\"",
       {"aged/eight.log", "aged/one.log", "aged/six.log"}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" maxAge=\"7\"", {"aged/one.log", "aged/six.log"}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" maxAge=\"-1\"",
       {"aged/eight.log", "aged/one.log", "aged/six.log"}},
      {L"from=\"%VRL_TEST_ROOT%/aged/*\" maxAge=\"7\" newestCount=\"1\"", {"aged/one.log"}},
      {L"from=\"%VRL_TEST_ROOT%/names/nothing.*\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.attributes));
    openPackage();
    run(c.attributes);
    const PackageEntries entries = closePackage();
    EXPECT_EQ(testing::EntryNames(entries), c.expected);
  }
}

// Three items add to one package. The named key.log comes through its link with the outside file's
// content. The *.log walk adds only a.log: it skips the link and never opens the FIFO.
TEST_F(CopyFileTest, FilesKeepTheirContentAndNothingBlocksOrLeaks) {
  run(L"from=\"%VRL_TEST_ROOT%/etc/hosts\"");
  run(L"from=\"%VRL_TEST_ROOT%/logs\" mask=\"*.log\"");
  run(L"from=\"%VRL_TEST_ROOT%/logs/key.log\"");
  EXPECT_EQ(closePackage(), (PackageEntries{{"etc/hosts", "127.0.0.1 localhost\n"},
                                            {"logs/a.log", "logs/a.log"},
                                            {"logs/key.log", "private"}}));
  // Checks that the runs left no pending work behind.
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(CopyFileTest, AnItemsFilesSharedByWorkersEachArriveOnceWhole) {
  // Small texts, a few that spill past the memory bound (random data), and
  // two names equal without case, of which one goes in.
  std::map<std::string, std::string> written;
  // A fixed seed keeps the random contents, and so the test, the same on every run.
  std::mt19937 copyFilesRng(3);
  for (int i = 0; i < 120; ++i) {
    std::string content;
    // Files 0, 40 and 80 get (3 << 20) / 2 = 1,572,864 random bytes each; the rest get a short
    // text grown by 37 'x' per index.
    if (i % 40 == 0) {
      content.resize((3 << 20) / 2);
      for (char& c : content) c = static_cast<char>(copyFilesRng());
    } else {
      content = "file " + std::to_string(i) + std::string(i * 37, 'x');
    }
    // The index modulo 7 spreads the 120 files over folders d0..d6, so the walk crosses several
    // folders.
    const std::string name = "shared/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".log";
    root_.write(name, content);
    written[name] = content;
  }
  root_.write("shared/Case.log", "upper");
  root_.write("shared/case.log", "lower");
  // The processor whose workers share the item's files with the calling thread.
  XmlProcessor processor(runContext(), false, nullptr);
  CopyFileAction(
      XmlNode::parseString(L"<item action=\"copyFile\" from=\"%VRL_TEST_ROOT%/shared/*\" "
                           L"includeSubfolders=\"true\"/>"),
      &processor);
  PackageEntries entries = closePackage();
  std::map<std::string, std::string> read;
  for (auto& [name, content] : entries) {
    // Any name arriving twice fails here, before the contents are compared.
    EXPECT_TRUE(read.emplace(name, content).second) << name << " twice";
  }
  // Whichever of the two case-variant names went in is taken out, so the rest must equal what was
  // written, byte for byte.
  const std::string kept =
      read.count("shared/Case.log") != 0 ? "shared/Case.log" : "shared/case.log";
  EXPECT_EQ(read.count("shared/Case.log") + read.count("shared/case.log"), 1u);
  read.erase(kept);
  EXPECT_EQ(read, written);
  EXPECT_TRUE(workIsEmpty());
}

TEST_F(CopyFileTest, ANamedFileComesThroughItsLinkWhileWalksNeverTakeOne) {
  // /etc/os-release and /proc/mounts are links on Debian.
  run(L"from=\"%VRL_TEST_ROOT%/logs\" mask=\"key.log;a.log;none.log\"");
  // The masks name files outright: key.log comes through its link, and the missing none.log is
  // passed over without an error.
  EXPECT_EQ(closePackage(),
            (PackageEntries{{"logs/key.log", "private"}, {"logs/a.log", "logs/a.log"}}));
  openPackage();
  // Each of these is a walk or a non-file: a mask with a wildcard, a named mask with subfolders, a
  // folder given as `from`, and a FIFO. None adds anything.
  for (const wchar_t* attributes : {
           L"from=\"%VRL_TEST_ROOT%/logs\" mask=\"key.*\"",
           L"from=\"%VRL_TEST_ROOT%/logs\" mask=\"key.log\" includeSubfolders=\"true\"",
           L"from=\"%VRL_TEST_ROOT%/logs/sub\"",  // a folder is no file
           L"from=\"%VRL_TEST_ROOT%/logs/pipe.log\"",
       })
    run(attributes);
  EXPECT_TRUE(closePackage().empty());
}

// A local user who may write a folder the plan reads (/var/crash often) swaps
// a listed file for a link to a file only root may read, again and again.
TEST_F(CopyFileTest, ALinkSwappedInAfterTheListingNeverBringsItsTargetIn) {
  // Stored entries (".gz"), so the package's bytes show what went in.
  const std::string secret = "only root may read this";
  // Both texts are searched for in the package's raw bytes, which works because ".gz" entries are
  // stored.
  const std::string plain = "an ordinary crash report";
  root_.write("crash/a.gz", plain);
  outside_.write("secret", secret);
  root_.mkdir("staging");
  ASSERT_EQ(::symlink(outside_.native("secret").c_str(), root_.native("staging/a.gz").c_str()), 0);
  const std::string listed = root_.native("crash/a.gz");
  const std::string planted = root_.native("staging/a.gz");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // RENAME_EXCHANGE swaps the two names in one step, so crash/a.gz is the plain file at one moment
  // and the link to the secret the next, for as long as the loop runs.
  std::thread exchanger([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, listed.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE) == 0)
        swaps.fetch_add(1);
    }
  });
  int runs = 0;
  int leaks = 0;
  int collected = 0;
  // Runs items again and again for three seconds, so many listings and opens fall between swaps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    openPackage();
    run(L"from=\"%VRL_TEST_ROOT%/crash\" mask=\"*.gz\"");
    // The archive is closed before package.zip is read from disk.
    CloseAllArchives();
    const std::string bytes = testing::read_file(package_.native("package.zip"));
    if (bytes.find(secret) != std::string::npos) ++leaks;
    if (bytes.find(plain) != std::string::npos) ++collected;
    ++runs;
  }
  stop.store(true);
  exchanger.join();
  EXPECT_EQ(leaks, 0) << "in " << runs << " runs";
  // swaps > 0 shows the race really ran, and collected > 0 shows the check did not pass by leaving
  // the file out every time.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(collected, 0);  // the file itself still goes in when it is there
}

// The item combines the rotation with maxAge. Age comes from the times the listing read, so the
// vanished a.log fails only at its open.
TEST_F(CopyFileTest, AFileRotatedAwayAfterTheListingCostsTheItemNothingElse) {
  root_.write("rotating/a.log", "rotated away");
  root_.write("rotating/z/b.log", "stays");
  const std::string gone = root_.native("rotating/a.log");
  const std::wstring sub = root_.path("rotating/z");
  // The walk enters z/ after it listed a.log: a.log goes then.
  files::detail::set_open_directory_fault_ForTesting([&](const std::wstring& path) {
    // Returning 0 injects no error: the hook only deletes a.log when the walk enters z/, after
    // a.log was listed.
    if (path == sub) ::unlink(gone.c_str());
    return 0;
  });
  testing::EngineLog log;
  EXPECT_NO_THROW(
      run(L"from=\"%VRL_TEST_ROOT%/rotating/*.log\" includeSubfolders=\"true\" "
          L"maxAge=\"7\""));
  EXPECT_EQ(closePackage(), (PackageEntries{{"rotating/z/b.log", "stays"}}));
  // The log line names the package path without its leading "/" and the open's code; 2 is ENOENT
  // on Linux.
  EXPECT_TRUE(log.has("'" + root_.native("rotating/a.log").substr(1) + "' not added", "(2)"))
      << log.text();
}

TEST_F(CopyFileTest, BackslashesAreCharactersOfTheNameAndNeverSeparators) {
  // On Linux a backslash is an ordinary character, so "d\..\..\..\tmp" is one folder name. The
  // entries keep these names as they are, never resolving the ".." parts.
  root_.write("bs/back\\slash.log", "back");
  root_.write("bs/d\\..\\..\\..\\tmp/evil.log", "evil");
  run(L"from=\"%VRL_TEST_ROOT%/bs/*\" includeSubfolders=\"true\"");
  EXPECT_EQ(closePackage(), (PackageEntries{{"bs/back\\slash.log", "back"},
                                            {"bs/d\\..\\..\\..\\tmp/evil.log", "evil"}}));
}

// A chain of folders `depth` deep with one file at its end, made a piece at
// a time: the whole path is too long for one system call. The file's path.
std::string writeDeep(const std::string& top, int depth, const std::string& content) {
  // 25 levels of 201 bytes each ("/" plus 200 'd') come to about 5,000 bytes, well past PATH_MAX
  // (4096).
  const std::string part(200, 'd');
  std::string path = top;
  // Each level is made and opened relative to an O_PATH handle of its parent, so no call ever
  // takes the whole path.
  int folder = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The loop stops early if a level could not be opened; the file is then created relative to a
  // failed handle, and the EXPECTs below report it.
  for (int i = 0; i < depth && folder >= 0; ++i) {
    ::mkdirat(folder, part.c_str(), 0700);
    const int next = ::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
    path += "/" + part;
  }
  const int file = ::openat(folder, "deep.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  EXPECT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);
  ::close(folder);
  // Only the returned string holds the full path; the test compares it against the entry's name.
  return path + "/deep.log";
}

// Removes what writeDeep made, from the bottom up.
void removeDeep(const std::string& top, int depth) {
  const std::string part(200, 'd');
  // Opens a handle for each level, top first; folders[i] is level i, folders[0] the top.
  std::vector<int> folders{::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < depth; ++i)
    folders.push_back(::openat(folders.back(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ::unlinkat(folders.back(), "deep.log", 0);
  // Closes each level's handle, then removes that level from its parent, deepest first.
  for (int i = depth; i > 0; --i) {
    ::close(folders[i]);
    ::unlinkat(folders[i - 1], part.c_str(), AT_REMOVEDIR);
  }
  ::close(folders[0]);
}

TEST_F(CopyFileTest, APathLongerThanTheSystemsLimitIsCollected) {
  root_.mkdir("long");
  // The depth passed to both writeDeep and removeDeep; they must agree for cleanup to reach the
  // file.
  constexpr int kDepth = 25;  // over 5,000 bytes
  const std::string path = writeDeep(root_.native("long"), kDepth, "deep content");
  ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));
  run(L"from=\"%VRL_TEST_ROOT%/long/*.log\" includeSubfolders=\"true\"");
  // The tree is removed right after the run, before the package is read, so the entry's content
  // must come from what the run read.
  removeDeep(root_.native("long"), kDepth);
  // Read by our own reader: unzip stops at names of 4 KiB.
  CloseAllArchives();
  const std::string bytes = testing::read_file(package_.native("package.zip"));
  const testing::ZipView view = testing::ReadZip(bytes);
  ASSERT_EQ(view.entries.size(), 1u);
  // The entry name is the full source path less its leading "/", by the mirror-folder rule.
  EXPECT_EQ(view.entries[0].name, path.substr(1));
  EXPECT_EQ(testing::EntryData(bytes, view.entries[0]), "deep content");
}

TEST(MirrorFolder, AbsoluteFoldersLoseTheirLeadingSlash) {
  const struct {
    const wchar_t* folder;
    const wchar_t* mirror;
  } cases[] = {
      {L"/", L""}, {L"", L""}, {L"/etc", L"etc/"}, {L"/etc/", L"etc/"}, {L"/a/b\\c", L"a/b\\c/"},
  };
  // "" and "/" both mirror to the package root. A trailing "/" is not doubled, and a backslash
  // stays part of a name.
  for (const auto& c : cases) EXPECT_EQ(MirrorFolder(c.folder), c.mirror) << to_utf8(c.folder);
}

TEST_F(CopyFileTest, AnUnreadableSubfolderIsPassedOverWithALogLine) {
  testing::EngineLog log;
  const std::wstring refused = root_.path("logs/sub");
  files::detail::set_open_directory_fault_ForTesting(
      [&](const std::wstring& path) { return path == refused ? EACCES : 0; });
  run(L"from=\"%VRL_TEST_ROOT%/logs/*.log\" includeSubfolders=\"true\"");
  // Only a.log remains: d.log sits in the refused folder, key.log is a link and pipe.log a FIFO.
  EXPECT_EQ(testing::EntryNames(closePackage()), (std::vector<std::string>{"logs/a.log"}));
  EXPECT_TRUE(log.has("cannot be read", to_utf8(refused))) << log.text();
}

TEST_F(CopyFileTest, AFailingTopFolderOrBadMaxAgeEndsTheItemBeforeAnythingIsAdded) {
  const std::wstring refused = root_.path("logs");
  // The refused folder here is the top folder logs itself, which ends that item rather than being
  // passed over.
  files::detail::set_open_directory_fault_ForTesting(
      [&](const std::wstring& path) { return path == refused ? EACCES : 0; });
  // code -1 accepts any error; the unset variable's expansion failure is only required to throw.
  const struct {
    const wchar_t* attributes;
    int code;
  } cases[] = {
      {L"from=\"%VRL_TEST_ROOT%/missing/*\"", 3},
      {L"from=\"%VRL_TEST_ROOT%/logs/*\"", 5},
      {L"from=\"%VRL_TEST_ROOT%/etc/hosts\" maxAge=\"days\"", 13},
      {L"from=\"%VRL_TEST_ROOT%/etc/hosts\" maxAge=\"99999999999\"", 13},
      {L"from=\"%VRL_UNSET_TEST_VARIABLE%/etc/hosts\"", -1},
      {L"from=\"%VRL_TEST_ROOT%/missing/named.log\"", 3},
      // Relative: it would read the working folder.
      {L"from=\"etc/hosts\"", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.attributes));
    try {
      run(c.attributes);
      ADD_FAILURE() << "no error";
    } catch (const exceptions::error& e) {
      if (c.code != -1) {
        EXPECT_EQ(e.code(), c.code);
      }
    }
  }
  // No failing item added an entry, not even the ones whose error came after the walk would have
  // begun.
  EXPECT_TRUE(closePackage().empty());
}

// The 4000-'a' case cannot match, since the text has no 'b'; the last case shows folding covers
// accented letters, not just ASCII.
TEST(MatchesWildcard, WholePathsMatchWithTheirRules) {
  const struct {
    std::wstring pattern;
    std::wstring text;
    bool matches;
  } cases[] = {
      {L"*/x64/*", L"/opt/app/x64/lib/a.so", true},  // "*" crosses "/"
      {L"*/X64/*", L"/opt/app/x64/a.so", true},      // letters fold
      {L"/opt/*", L"/opt/", true},
      {L"/opt/*", L"/opt", false},
      {L"file?txt", L"fileXtxt", true},
      {L"file?txt", L"file.txt", false},  // "?" never matches "."
      {L"*.*dmp", L"a.dmp", true},
      {L"*.*dmp", L"b.mdmp", true},
      {L"*.*dmp", L"dmp", false},
      {L"*.log", L"a.log.1", false},  // the whole text
      {L"a", L"ab", false},
      {L"ab", L"a", false},
      {L"***", L"", true},
      {L"", L"", true},
      {L"", L"a", false},
      {L"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::wstring(4000, L'a'), false},
      {L"\u00C9T\u00C9/*", L"\u00E9t\u00E9/x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesWildcard(c.pattern, c.text), c.matches)
        << to_utf8(c.pattern) << " against " << to_utf8(c.text).substr(0, 40);
}

// The two parsers read the same digits but differ at the edges. Bad text gives newestCount 0 and
// no maxAge. Out-of-range text clamps newestCount to the nearest limit and gives no maxAge.
TEST(CopyFileNumbers, CountsAreReadFromTheirLeadingDigits) {
  const struct {
    const wchar_t* text;
    std::int32_t newest;
    std::optional<std::int32_t> maxAge;
  } cases[] = {
      {L"7", 7, 7},
      {L"  +7 days", 7, 7},
      {L"-3", -3, -3},
      {L"abc", 0, std::nullopt},
      {L"", 0, std::nullopt},
      {L"-", 0, std::nullopt},
      {L"2147483647", INT32_MAX, INT32_MAX},
      {L"-2147483648", INT32_MIN, INT32_MIN},
      {L"2147483648", INT32_MAX, std::nullopt},
      {L"-99999999999999999999", INT32_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNewestCount(c.text), c.newest) << to_utf8(c.text);
    EXPECT_EQ(ParseMaxAge(c.text), c.maxAge) << to_utf8(c.text);
  }
}

TEST(IsOlderThanMaxAge, ExtremeValuesSaturateInsteadOfWrapping) {
  testing::TempFolder t;
  const std::wstring file = t.write("f", "");
  const std::string native = t.native("f");
  setWriteTime(native, 1000);
  // One day in 100-ns units: 86,400 s × 10,000,000 = 864,000,000,000.
  constexpr std::int64_t kDay = 864'000'000'000;
  // The file's write time of 1000 s after 1970, in the same 100-ns units as `now`.
  const std::int64_t written = std::int64_t{1000} * 10'000'000;
  EXPECT_FALSE(IsOlderThanMaxAge(1, written + kDay, file));  // exactly one day: not older
  EXPECT_TRUE(IsOlderThanMaxAge(1, written + kDay + 1, file));
  // INT32_MAX days overflows a 64-bit count of 100-ns units; saturating keeps the limit high, so
  // the file is not older.
  EXPECT_FALSE(IsOlderThanMaxAge(INT32_MAX, INT64_MAX, file));  // the limit saturates high
  EXPECT_TRUE(IsOlderThanMaxAge(0, INT64_MAX, file));
  // A `now` of INT64_MIN lies before the write time, so with a maxAge of 0 the file is not older.
  EXPECT_FALSE(IsOlderThanMaxAge(0, INT64_MIN, file));
  EXPECT_THROW(IsOlderThanMaxAge(1, 0, t.path("missing")), exceptions::error);
}

}  // namespace
}  // namespace vrl::support_fwk
