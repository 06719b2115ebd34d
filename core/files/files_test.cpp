/*
 * Tests for the path and file helpers: splitting path strings, making, opening and removing
 * folders, deleting files, unique temporary names, paths that are not valid UTF-8, the per-user
 * temporary folder, copying, moving and renaming by open handle, open modes, file times, sizes and
 * content, and the temp_file holder. Each test works inside its own TempFolder and checks results
 * both through the helpers and through the POSIX and std::filesystem calls directly. Failures are
 * checked either through win::get_last_error after a false return or through ExpectError, which
 * matches the thrown code and message. Where memory limits matter, tests refuse allocations or
 * leave ENOMEM behind and skip when the build cannot do so.
 */
#include "core/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "core/digest/hash.h"
#include "core/files/known_folders.h"
#include "core/process/environment.h"
#include "core/testing/expect_error.h"
#include "core/testing/temp_folder.h"
#include "platform/host_paths.h"
#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/testing/allocation_failures.h"
#include "platform/testing/stale_errno.h"

namespace vrl::files {
namespace {

using testing::ExpectError;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a link reports its own mode rather than its target's; only the permission,
  // setuid, setgid and sticky bits are kept, and 0 stands for a path that cannot be examined.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in a folder that the helpers' temporary files would leave behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Only names beginning ".vrl" count, so files a test made itself never show up as leftovers.
    if (name.starts_with(".vrl")) names.push_back(name);
  }
  return names;
}

TEST(PathPieces, SplitAtEitherSeparator) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* directory;
    const wchar_t* trimmed;
  };
  // The cases cover both separators in one path, a trailing separator (empty name, and trimmed
  // drops just that one character), a bare name (empty directory) and the empty path.
  const Case cases[] = {
      {L"C:\\a\\b\\", L"", L"C:\\a", L"C:\\a\\b"},
      {L"C:\\a/b.txt", L"b.txt", L"C:\\a", L"C:\\a/b.txt"},
      {L"file.txt", L"file.txt", L"", L"file.txt"},
      {L"/var/log/", L"", L"/var", L"/var/log"},
      {L"", L"", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(get_directory(c.path), c.directory) << c.path;
    EXPECT_EQ(remove_trailing_separator(c.path), c.trimmed) << c.path;
  }
}

TEST(CreateDirectories, CreatesParentsAndAcceptsAnExistingDirectory) {
  TempFolder t;
  const std::wstring deep = t.path("a/b/c");
  EXPECT_TRUE(create_directories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(t.native("a/b/c")));
  // New folders are made private to the owner, 0700, whatever the umask would give.
  EXPECT_EQ(mode_of(t.native("a/b/c")), 0700u);
  // A second call on the same existing tree still succeeds.
  EXPECT_TRUE(create_directories(deep));
}

TEST(CreateDirectories, AFileInTheWayIsAlreadyExists) {
  TempFolder t;
  const std::wstring file = t.write("f", "x");
  // The error is cleared first, so a value left by an earlier call cannot satisfy the check below.
  win::set_last_error(0);
  EXPECT_FALSE(create_directories(file));
  EXPECT_EQ(win::get_last_error(), win::ERROR_ALREADY_EXISTS);
  // Below a file no directory can be made.
  EXPECT_FALSE(create_directories(t.path("f/sub/deeper")));
  EXPECT_EQ(win::get_last_error(), win::ERROR_PATH_NOT_FOUND);
}

// As root and as anyone else: an existing folder opens, nothing is made.
TEST(OpenDirectory, OpensAnExistingFolderAndMakesNone) {
  TempFolder t;
  t.mkdir("a/b");
  t.write("f", "x");
  struct Case {
    const char* path;
    int error;  // 0: it opens
  } cases[] = {{"a/b", 0}, {"a/b/", 0}, {"a/missing/c", ENOENT}, {"f", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const platform::unique_fd folder = open_directory(t.path(c.path));
    EXPECT_EQ(static_cast<bool>(folder), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // Opening the missing path must not have made the "a/missing" folder on the way.
  EXPECT_FALSE(std::filesystem::exists(t.native("a/missing")));
}

TEST(RemoveDirectory, RemovesOnlyEmptyDirectories) {
  TempFolder t;
  t.mkdir("empty");
  t.write("full/x", "x");
  EXPECT_TRUE(remove_directory(t.path("empty")));
  EXPECT_FALSE(std::filesystem::exists(t.native("empty")));
  EXPECT_FALSE(remove_directory(t.path("full")));
  EXPECT_EQ(win::get_last_error(), win::ERROR_DIR_NOT_EMPTY);
  // The empty path is refused rather than taken as the working folder.
  EXPECT_FALSE(remove_directory(L""));
}

TEST(DeleteFile, RemovesReadOnlyFilesAndLinksButNotDirectories) {
  TempFolder t;
  t.write("ro", "x");
  ::chmod(t.native("ro").c_str(), 0444);
  EXPECT_TRUE(delete_file(t.path("ro")));
  EXPECT_FALSE(std::filesystem::exists(t.native("ro")));

  t.write("target", "keep");
  std::filesystem::create_symlink(t.native("target"), t.native("link"));
  EXPECT_TRUE(delete_file(t.path("link")));
  // Deleting the link removes only the link; its target keeps its content.
  EXPECT_EQ(read_file(t.native("target")), "keep");

  EXPECT_FALSE(delete_file(t.path("missing")));
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);
  t.mkdir("dir");
  // A directory is refused even when it is empty.
  EXPECT_FALSE(delete_file(t.path("dir")));
  EXPECT_TRUE(std::filesystem::is_directory(t.native("dir")));
}

TEST(UniqueNames, AreRandomHexAndCreatedExclusively) {
  TempFolder t;
  const std::wstring name = make_unique_file_name(t.path(), L"vrl", L"tmp");
  const std::string text = to_utf8(name);
  const std::string prefix = t.native() + "/vrl";
  // Expected layout: folder, "/vrl", then 16 hex digits, then ".tmp" (4 characters), e.g.
  // ".../vrl0123456789abcdef.tmp".
  ASSERT_EQ(text.size(), prefix.size() + 16 + 4) << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 16) << text;
  EXPECT_EQ(text.substr(prefix.size() + 16), ".tmp");
  EXPECT_EQ(mode_of(to_utf8(name)), 0600u);  // the name is taken at once
  // A second call yields a different name, since the first one is already a file on disk.
  EXPECT_NE(make_unique_file_name(t.path(), L"vrl", L"tmp"), name);
  // A missing folder throws rather than returning a name that could never be created.
  EXPECT_THROW(make_unique_file_name(t.path("missing"), L"vrl", L"tmp"), exceptions::error);
}

TEST(PathsNotInUtf8, NameTheFileTheyCameFrom) {
  TempFolder t;
  const std::string folder = t.native("f\xFF");  // a lenient decoding would make it "f\uFFFD"
  // Parents are created under their own bytes.
  const std::string content = "abc";
  // The byte 0xFF is not valid UTF-8; wide_path and native_path must round-trip it so that every
  // layer reaches the same folder.
  set_file_content(wide_path(folder + "/sub/file"), content.data(), content.size());
  EXPECT_EQ(read_file(folder + "/sub/file"), content);
  const std::wstring unique = make_unique_file_name(wide_path(folder), L"vrl", L"tmp");
  EXPECT_EQ(native_path(unique).substr(0, folder.size() + 4), folder + "/vrl");
  EXPECT_EQ(mode_of(native_path(unique)), 0600u);
  // Environment values and the working folder are paths too.
  const ScopedEnv env("VRL_TEST_PATH_VALUE", folder);
  EXPECT_EQ(native_path(environment::get_environment_variable(L"VRL_TEST_PATH_VALUE")), folder);
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  // Resolved against the working folder, which is the folder with the odd byte, so the result must
  // keep that byte exactly.
  const std::wstring absolute = get_absolute_path(L"sub/file");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // The expected value resolves links with canonical, since the working folder as the system
  // reports it has them resolved.
  EXPECT_EQ(native_path(absolute), std::filesystem::canonical(folder).string() + "/sub/file");
}

// The fixture reroots host paths under t_'s "root" folder, so the system temporary folder resolves
// inside the test's own folder; t_ is declared first, so it exists before prefix_ uses it and
// outlives it.
class TempDirectory : public ::testing::Test {
 protected:
  // The private folder's name depends on the effective user id, so different users never share it.
  std::string private_name() const { return "caddiwex-" + std::to_string(::geteuid()); }
  TempFolder t_;
  platform::scoped_host_paths prefix_{
      platform::current_host_paths()->with_folder_prefix(t_.native("root"))};
};

TEST_F(TempDirectory, IsAPrivateFolderInsideTmpdir) {
  ScopedEnv tmpdir("TMPDIR", t_.native("tmp"));
  t_.mkdir("tmp/" + private_name());
  ::chmod(t_.native("tmp/" + private_name()).c_str(), 0755);
  EXPECT_EQ(get_temp_directory(), t_.path("tmp/" + private_name()));
  EXPECT_EQ(mode_of(t_.native("tmp/" + private_name())), 0700u);
}

TEST_F(TempDirectory, UnsetOrUnusableTmpdirFallsBackToTheSystemFolder) {
  // With no usable TMPDIR, the folder lies under the rerooted system "tmp".
  const std::wstring fallback = t_.path("root/tmp/" + private_name());
  {
    ScopedEnv tmpdir("TMPDIR", nullptr);
    EXPECT_EQ(get_temp_directory(), fallback);
  }
  {
    // Never a folder named after the variable or relative to the working
    // directory.
    ScopedEnv tmpdir("TMPDIR", "%TMP%");
    EXPECT_EQ(get_temp_directory(), fallback);
  }
}

TEST_F(TempDirectory, APlantedNameIsNeverUsedAndAFreshPrivateFolderStandsIn) {
  // A link where the private folder belongs, in $TMPDIR and in the system's
  // folder alike.
  t_.mkdir("elsewhere");
  t_.mkdir("root/tmp");
  // A link is planted at the private folder's name; it points to a folder the test watches.
  std::filesystem::create_symlink(t_.native("elsewhere"), t_.native("root/tmp/" + private_name()));
  ScopedEnv tmpdir("TMPDIR", nullptr);
  const std::wstring fresh = get_temp_directory();
  const std::string native = native_path(fresh);
  // The fresh folder's name is the private name followed by "-" and something more, inside the
  // same system folder.
  EXPECT_EQ(native.rfind(t_.native("root/tmp/" + private_name() + "-"), 0), 0u) << native;
  EXPECT_EQ(mode_of(native), 0700u);
  EXPECT_FALSE(std::filesystem::is_symlink(native));
  // Nothing was written through the planted link.
  EXPECT_TRUE(std::filesystem::is_empty(t_.native("elsewhere")));
  // Kept for the process: the next call gives the same folder.
  EXPECT_EQ(get_temp_directory(), fresh);
}

TEST(CopyFile, ReplacesTheTargetWithAWritableCopy) {
  TempFolder t;
  t.write("src", "new content");
  ::chmod(t.native("src").c_str(), 0444);
  // Access time 1000 and write time 1234567890; the copy must carry the write time over.
  const timespec times[2] = {{1000, 0}, {1234567890, 0}};
  ::utimensat(AT_FDCWD, t.native("src").c_str(), times, 0);
  t.write("dst", "old");
  ::chmod(t.native("dst").c_str(), 0444);

  ASSERT_TRUE(copy_file(t.path("src"), t.path("dst")));
  EXPECT_EQ(read_file(t.native("dst")), "new content");
  // The copy is writable (0644) even though source and target were both 0444.
  EXPECT_EQ(mode_of(t.native("dst")), 0644u);
  EXPECT_EQ(get_file_write_time(t.path("dst")), 1234567890);
  EXPECT_TRUE(leftovers(t.native()).empty());
}

TEST(CopyFile, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  TempFolder t;
  t.write("src", "copy");
  t.write("victim", "untouched");
  // dst is a link to victim; copying must replace the link itself.
  std::filesystem::create_symlink(t.native("victim"), t.native("dst"));
  ASSERT_TRUE(copy_file(t.path("src"), t.path("dst")));
  EXPECT_FALSE(std::filesystem::is_symlink(t.native("dst")));
  EXPECT_EQ(read_file(t.native("victim")), "untouched");

  // A failed copy leaves the existing target as it was.
  EXPECT_FALSE(copy_file(t.path("missing"), t.path("dst")));
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_file(t.native("dst")), "copy");
}

// A stop ends the copy at the next piece; the target stays as it was and
// nothing is left beside it.
TEST(CopyFile, AStopEndsTheCopyAndLeavesTheTargetAsItWas) {
  TempFolder t;
  t.write("src", "");
  // off_t{64} << 20 is 67108864 bytes of holes, large enough that the copy runs in several pieces.
  ASSERT_EQ(::truncate(t.native("src").c_str(), off_t{64} << 20), 0);  // holes
  t.write("dst", "old");
  for (const int pieces : {0, 2}) {
    SCOPED_TRACE(pieces);
    int asked = 0;
    // The callback returns true (stop) on call number pieces + 1: for 0 the first call stops, for
    // 2 the third does, so asked ends at 1 and 3.
    EXPECT_FALSE(copy_file(t.path("src"), t.path("dst"), [&] { return asked++ >= pieces; }));
    EXPECT_EQ(win::get_last_error(), win::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(asked, pieces + 1);
    EXPECT_EQ(read_file(t.native("dst")), "old");
    EXPECT_EQ(leftovers(t.native()), std::vector<std::string>{}) << "a copy in progress stays";
  }
}

TEST(MoveFile, RenamesOverFilesButNotOverDirectories) {
  TempFolder t;
  t.write("a", "A");
  t.write("b", "B");
  ASSERT_TRUE(move_file(t.path("a"), t.path("b")));
  EXPECT_EQ(read_file(t.native("b")), "A");
  EXPECT_FALSE(std::filesystem::exists(t.native("a")));
  t.mkdir("dir");
  // A directory is never replaced by a file; the error is ERROR_ACCESS_DENIED.
  EXPECT_FALSE(move_file(t.path("b"), t.path("dir")));
  EXPECT_EQ(win::get_last_error(), win::ERROR_ACCESS_DENIED);
}

TEST(MoveFile, CopiesAcrossFileSystems) {
  TempFolder t;
  const std::string memory = testing::memory_temp_base();
  struct stat tmp {};
  struct stat shm {};
  if (::stat(t.native().c_str(), &tmp) != 0 || ::stat(memory.c_str(), &shm) != 0 ||
      tmp.st_dev == shm.st_dev)
    GTEST_SKIP() << "needs " << memory << " on another file system than the temporary folder";
  const TempFolder elsewhere(memory);
  t.write("a", "across");
  const std::string target = elsewhere.native("moved");
  // rename cannot cross file systems, so move_file has to copy the data and then remove the
  // source.
  ASSERT_TRUE(move_file(t.path("a"), to_wide_utf8(target)));
  EXPECT_EQ(read_file(target), "across");
  EXPECT_FALSE(std::filesystem::exists(t.native("a")));
}

TEST(RenameByHandle, RenamesInPlaceAndReplacesOnlyWhenAsked) {
  TempFolder t;
  t.write("log", "x");
  t.write("taken", "y");
  file_handle file = open_file(t.path("log"));
  // Without the replace flag an existing name is refused; the bare name is resolved in the open
  // file's own folder, as the check on file.path() below shows.
  EXPECT_FALSE(rename_by_handle(file, L"taken"));
  EXPECT_EQ(win::get_last_error(), win::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(rename_by_handle(file, L"log.old"));
  EXPECT_EQ(file.path(), t.path("log.old"));
  EXPECT_EQ(read_file(t.native("log.old")), "x");

  // The name no longer belongs to the open file.
  std::filesystem::rename(t.native("log.old"), t.native("moved"));
  t.write("log.old", "someone else");
  // The name the handle remembers now belongs to another file; rename_by_handle notices this and
  // refuses rather than moving the stranger.
  EXPECT_FALSE(rename_by_handle(file, L"log.older"));
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);

  // Replacing takes the place of a file, never of a directory.
  file_handle moved = open_file(t.path("moved"));
  // With replace set to true, the existing "log.old" (someone else's file) is overwritten by the
  // moved one.
  ASSERT_TRUE(rename_by_handle(moved, L"log.old", true));
  EXPECT_EQ(read_file(t.native("log.old")), "x");
  t.mkdir("folder");
  // Even with replace set, a directory at the target name is refused with ERROR_DIRECTORY.
  EXPECT_FALSE(rename_by_handle(moved, L"folder", true));
  EXPECT_EQ(win::get_last_error(), win::ERROR_DIRECTORY);

  file_handle invalid;
  // A default-constructed handle and an empty new name each throw code 87.
  ExpectError([&] { rename_by_handle(invalid, L"x"); }, 87, "");
  ExpectError([&] { rename_by_handle(file, L""); }, 87, "");
}

TEST(ExchangeByHandle, SwapsTheNamesOfTwoOpenFilesThatStillHoldThem) {
  TempFolder t;
  t.write("log", "a");
  t.write("log.old", "b");
  file_handle a = open_file(t.path("log"));
  file_handle b = open_file(t.path("log.old"));
  // After a successful swap each handle's remembered path follows its file.
  ASSERT_TRUE(exchange_by_handle(a, b));
  EXPECT_EQ(read_file(t.native("log")), "b");
  EXPECT_EQ(read_file(t.native("log.old")), "a");
  EXPECT_EQ(a.path(), t.path("log.old"));
  EXPECT_EQ(b.path(), t.path("log"));

  // A name that no longer belongs to its open file, the first or the
  // second: nothing moves.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first name replaced" : "the second name replaced");
    TempFolder u;
    u.write("log", "a");
    u.write("log.old", "b");
    file_handle x = open_file(u.path("log"));
    file_handle y = open_file(u.path("log.old"));
    const char* const replaced = first ? "log" : "log.old";
    // The chosen name is moved aside and a new file takes its place, so that handle no longer owns
    // its name.
    std::filesystem::rename(u.native(replaced), u.native("moved"));
    u.write(replaced, "someone else");
    EXPECT_FALSE(exchange_by_handle(x, y));
    EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);
    // Both names still hold what they held before the failed call, and neither handle's path
    // changed.
    EXPECT_EQ(read_file(u.native("log")), first ? "someone else" : "a");
    EXPECT_EQ(read_file(u.native("log.old")), first ? "b" : "someone else");
    EXPECT_EQ(x.path(), u.path("log"));
    EXPECT_EQ(y.path(), u.path("log.old"));
  }

  file_handle invalid;
  // An invalid handle on either side throws code 87.
  ExpectError([&] { exchange_by_handle(invalid, a); }, 87, "");
}

TEST(OpenFile, AppendAndCreateModesNeverFollowLinksNorOpenNonFiles) {
  TempFolder t;
  t.write("file", "start");
  ASSERT_EQ(::symlink(t.native("file").c_str(), t.native("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.native("fifo").c_str(), 0600), 0);
  t.mkdir("folder");
  {
    file_handle appending = open_file(t.path("file"), open_mode::append_existing);
    ::lseek(appending.fd(), 0, SEEK_SET);
    ASSERT_EQ(::write(appending.fd(), "+end", 4), 4);
  }
  EXPECT_EQ(read_file(t.native("file")), "start+end");
  for (const char* name : {"link", "fifo", "folder"}) {
    // A link, a FIFO and a folder are each refused in append mode with code 5, never opened
    // through.
    ExpectError([&] { open_file(t.path(name), open_mode::append_existing); }, 5,
                "Unable to open file '" + t.native(name) + "'!");
  }
  ExpectError([&] { open_file(t.path("missing"), open_mode::append_existing); }, 2,
              "Unable to open file '" + t.native("missing") + "'!");

  // A newly created file is private to the owner, 0600.
  const file_handle created = open_file(t.path("new"), open_mode::create_new);
  struct stat st {};
  ASSERT_EQ(::fstat(created.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* name : {"new", "link"}) {
    // create_new refuses both an existing file and a link to one (code 183), without following the
    // link.
    ExpectError([&] { open_file(t.path(name), open_mode::create_new); }, 183,
                "Unable to open file '" + t.native(name) + "'!");
  }
  EXPECT_EQ(read_file(t.native("file")), "start+end");

  t.write("old", "old content");
  // create_always truncates a file that exists and creates one that does not.
  for (const char* name : {"old", "fresh"}) {
    const file_handle replaced = open_file(t.path(name), open_mode::create_always);
    ASSERT_EQ(::write(replaced.fd(), "x", 1), 1);
    EXPECT_EQ(read_file(t.native(name)), "x");
  }
  for (const char* name : {"link", "fifo", "folder"}) {
    ExpectError([&] { open_file(t.path(name), open_mode::create_always); }, 5,
                "Unable to open file '" + t.native(name) + "'!");
  }
  // None of the refused opens wrote through the link to "file".
  EXPECT_EQ(read_file(t.native("file")), "start+end");
}

// Under a limit of memory, an allocation that succeeds may leave ENOMEM in
// errno, and a throw allocates its exception before its arguments are
// worked out: each failure is told by the call that failed all the same,
// and nothing is noted as having run short.
TEST(FailedCalls, AreToldByTheirOwnErrnoWhateverAnAllocationLeftInIt) {
  // While this guard is alive, successful allocations may leave ENOMEM in errno; the test is
  // skipped where the allocator hooks are missing.
  const platform::testing::allocations_leave_enomem stale;
  if (!stale.usable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  TempFolder t;
  t.mkdir("folder");
  // The folder is opened in reparse_point mode; reading content from that descriptor is one of the
  // failing cases below.
  const file_handle folder = open_file(t.path("folder"), open_mode::reparse_point);
  const struct {
    const char* name;
    std::function<void()> fail;
    int code;
  } cases[] = {
      {"opening a missing file", [&] { open_file(t.path("missing"), open_mode::read_existing); },
       2},
      {"making a name in a missing folder",
       [&] { make_unique_file_name(t.path("missing"), L"x", L"tmp"); }, 2},
      {"reading what a path-only descriptor holds", [&] { get_file_content(folder); }, 6},
      {"digesting a missing file",
       [&] {
         root::sha256 hash;
         std::uint8_t out[32];
         root::digest::hash_file(hash, t.path("missing"), out);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own shortage scope, so a shortage noted in one case cannot leak into the
    // next.
    const platform::shortage_scope scope;
    try {
      c.fail();
      // Reached only when the call did not throw.
      ADD_FAILURE() << "no failure";
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_FALSE(scope.counts().any());
  }
}

TEST(FileTimes, AreWholeSecondsSince1970TruncatedTowardZero) {
  TempFolder t;
  t.write("old", "");
  t.write("new", "");
  // The old file's write time is -2 s + 0.5 s = -1.5 s; the new one's is 1700000000.9 s.
  const timespec before_1970[2] = {{0, 0}, {-2, 500'000'000}};
  const timespec later[2] = {{0, 0}, {1700000000, 900'000'000}};
  ::utimensat(AT_FDCWD, t.native("old").c_str(), before_1970, 0);
  ::utimensat(AT_FDCWD, t.native("new").c_str(), later, 0);
  // Truncating toward zero gives -1 for -1.5 s, not -2, and 1700000000 for 1700000000.9 s.
  EXPECT_EQ(get_file_write_time(t.path("old")), -1);
  EXPECT_EQ(get_file_write_time(t.path("new")), 1700000000);
  EXPECT_TRUE(is_newer_file(t.path("new"), t.path("old")));
  EXPECT_FALSE(is_newer_file(t.path("old"), t.path("new")));
  // Creation times cannot be set, so only their order within a few seconds is checked.
  EXPECT_LE(get_file_creation_time(t.path("old")), get_file_creation_time(t.path("new")) + 5);

  const std::string missing = t.native("missing");
  ExpectError([&] { get_file_write_time(t.path("missing")); }, 2,
              "Failed to get file write time '" + missing + "'");
  ExpectError([&] { get_file_creation_time(t.path("missing")); }, 2,
              "Failed to get file creation time");
  ExpectError([&] { is_newer_file(t.path("new"), t.path("missing")); }, 2,
              "Failed to get file write time '" + missing + "'");
}

TEST(FileInformation, GivesTimesSizeAndTheAttributesOfTheOpenFile) {
  TempFolder t;
  t.write(".hidden", "12345");
  ::chmod(t.native(".hidden").c_str(), 0444);
  // Access time 1600000000 s and write time 1700000000.5 s.
  const timespec times[2] = {{1600000000, 0}, {1700000000, 500'000'000}};
  ::utimensat(AT_FDCWD, t.native(".hidden").c_str(), times, 0);
  file_information info;
  ASSERT_TRUE(get_file_information(open_file(t.path(".hidden")), info));
  // Mode 0444 maps to read-only, and the leading dot in the name maps to hidden.
  EXPECT_EQ(info.attributes, win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(info.size, 5u);
  // Times are in 100-nanosecond ticks plus one fixed offset: 1700000000.5 s is 17000000005000000
  // ticks and 1600000000 s is 16000000000000000.
  EXPECT_EQ(info.last_write_time, 116444736000000000ull + 17000000005000000ull);
  EXPECT_EQ(info.last_access_time, 116444736000000000ull + 16000000000000000ull);
  EXPECT_NE(info.creation_time, 0u);

  // A default file_handle is invalid, so the call fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(get_file_information(file_handle(), info));
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_HANDLE);
}

TEST(FileSize, OfFilesDirectoriesAndMissingPaths) {
  TempFolder t;
  t.write("five", "12345");
  t.mkdir("dir");
  EXPECT_EQ(get_file_size(t.path("five")), 5u);
  // A directory reports size 0 rather than failing.
  EXPECT_EQ(get_file_size(t.path("dir")), 0u);
  ExpectError([&] { get_file_size(t.path("missing")); }, 2,
              "Unable to get size of file '" + t.native("missing") + "'!");
}

TEST(FileContent, RoundTripsLargeContentAndCreatesParents) {
  TempFolder t;
  // 5 << 20 is 5242880 bytes, filled with varying non-zero bytes.
  std::string data(5 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  set_file_content(t.path("new/dir/file"), data.data(), data.size());
  // The created parents and the file are made private; the file is 0600.
  EXPECT_EQ(mode_of(t.native("new/dir/file")), 0600u);
  const file_handle file = open_file(t.path("new/dir/file"));
  const std::vector<std::uint8_t> back = get_file_content(file);
  EXPECT_TRUE(std::string(back.begin(), back.end()) == data);

  // Replacing keeps the old file's mode.
  ::chmod(t.native("new/dir/file").c_str(), 0640);
  set_file_content(t.path("new/dir/file"), "x", 1);
  EXPECT_EQ(read_file(t.native("new/dir/file")), "x");
  EXPECT_EQ(mode_of(t.native("new/dir/file")), 0640u);
  // Replacing goes through a temporary file, and none may be left in the folder.
  EXPECT_TRUE(leftovers(t.native("new/dir")).empty());
}

TEST(FileContent, AFailedWriteLeavesTheOldContent) {
  TempFolder t;
  t.mkdir("dir");
  ExpectError([&] { set_file_content(t.path("dir"), "x", 1); },
              static_cast<int>(win::ERROR_DIRECTORY), "set_file_content '" + t.native("dir") + "'");
  EXPECT_TRUE(std::filesystem::is_directory(t.native("dir")));
  EXPECT_TRUE(leftovers(t.native()).empty());
}

TEST(FileContent, RefusesFilesOfTwoGigabytes) {
  TempFolder t;
  t.write("big", "");
  // off_t{1} << 31 is 2147483648 bytes, one past the largest int; get_file_content refuses it with
  // code 223.
  ASSERT_EQ(::truncate(t.native("big").c_str(), off_t{1} << 31), 0);  // sparse
  const file_handle file = open_file(t.path("big"));
  ExpectError([&] { get_file_content(file); }, 223, "get_file_content");
}

TEST(TempFile, DeletesItsFileAndKeepsTheLastError) {
  TempFolder t;
  t.write("tmp", "x");
  {
    temp_file guard(t.path("tmp"));
    // The last error set here must survive the destructor that deletes the file.
    win::set_last_error(1234);
  }
  EXPECT_FALSE(std::filesystem::exists(t.native("tmp")));
  EXPECT_EQ(win::get_last_error(), 1234u);
}

// Its end asks for no memory: where memory has run short by then (an upload
// that failed for it, say), the file still goes.
TEST(TempFile, ItsDeletionAsksForNoMemory) {
  if (!testing::RefusedAllocation::usable())
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  TempFolder t;
  t.write("tmp", "case description");
  // The holder sits in an optional so that it can be destroyed at a chosen point inside the
  // refusal scope.
  std::optional<temp_file> held(temp_file(t.path("tmp")));
  temp_file made = make_temp_file(t.path(), L"vrl", L"tmp");
  const std::string madeNative = native_path(made.path());
  bool refused = false;
  {
    // Any allocation made while the refusal is active would be refused; refused() tells whether
    // one was attempted, so false shows that neither deletion asked for memory.
    const testing::RefusedAllocation refusal(1);
    held.reset();
    made.remove();
    refused = refusal.refused();
  }
  EXPECT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(t.native("tmp")));
  EXPECT_FALSE(std::filesystem::exists(madeNative));
}

// Wherever memory runs short as a unique file is made (one allocation
// refused in turn), the call either fails and leaves no file, or answers one
// that its holder deletes.
TEST(TempFile, AFileMadeWhereMemoryRunsShortIsNeverLeftBehind) {
  if (!testing::RefusedAllocation::usable())
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  TempFolder t;
  const std::wstring folder = t.path();
  // The first maker lets its temp_file be destroyed at once, which deletes the file; the second
  // keeps the name so the test can delete it.
  const std::function<void(std::wstring&)> makers[] = {
      [&](std::wstring&) { make_temp_file(folder, L"vrl", L"tmp"); },
      [&](std::wstring& made) { made = make_unique_file_name(folder, L"vrl", L"tmp"); },
  };
  for (std::size_t maker = 0; maker < std::size(makers); ++maker) {
    // Allocation after + 1 is refused in each round; the loop ends at the first round in which no
    // allocation was refused, so every allocation point has been tried.
    for (std::size_t after = 0;; ++after) {
      SCOPED_TRACE("maker " + std::to_string(maker) + ", allocation " + std::to_string(after + 1) +
                   " refused");
      std::wstring made;
      bool refused = false;
      {
        const testing::RefusedAllocation refusal(1, after);
        try {
          makers[maker](made);
        } catch (const std::bad_alloc&) {
          // A bad_alloc must come before any name is handed back.
          EXPECT_TRUE(made.empty());
        }
        refused = refusal.refused();
      }
      if (!made.empty()) delete_file(made);
      // After each round the folder is empty: the failed call left nothing, and any file it did
      // make has been deleted.
      EXPECT_TRUE(std::filesystem::is_empty(t.native())) << "allocation " << after + 1;
      if (!refused) break;
    }
  }
}

}  // namespace
}  // namespace vrl::files
