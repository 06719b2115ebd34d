/*
 * Tests the directory walk and the code built on it. The mask matchers `match_mask` and
 * `match_spec` are checked first. The raw walk `detail::enum_directory_impl` hands each entry with
 * its directory to a callback. The wrappers `enum_directory`, `enum_directory_detailed` and
 * `get_directory_size` are built on that walk. A fixture builds a small tree holding a link to a
 * sibling folder and a link back to the root, so recursive walks can be checked for depth-first
 * order and for not entering links. Further tests refuse allocations one at a time, inject an open
 * failure into one subfolder, and use names that are not valid UTF-8, checking what each call
 * returns, keeps or throws.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/wildcard.h"
#include "core/process/environment.h"
#include "core/process/version_resource.h"
#include "core/testing/pe_builder.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/allocation_failures.h"

namespace vrl::files {
namespace {

using testing::TempFolder;

// Matching ignores case, also outside ASCII. "*." matches only names without a dot, while "*.*"
// matches names with or without one.
TEST(Masks, FollowTheDirectorySearchRules) {
  const struct {
    const wchar_t* name;
    const wchar_t* mask;
    bool matches;
  } cases[] = {
      {L"a.log", L"*.log", true},      {L"A.LOG", L"*.log", true},
      {L"x.log.old", L"*.log", false}, {L"x.log.old", L"*.log*", true},
      {L"noext", L"*.*", true},        {L"a.b.c", L"*.*", true},
      {L"noext", L"*.", true},         {L"a.b", L"*.", false},
      {L"name", L"name.*", true},      {L"a.txt", L"?.txt", true},
      {L"ab.txt", L"?.txt", false},    {L"\u00C9t\u00E9.TXT", L"\u00E9T\u00C9.txt", true},
      {L"abc", L"a*b*c*", true},       {L"abd", L"a*c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_mask(c.name, c.mask), c.matches) << c.name << " " << c.mask;
  // A spec is a list of masks split by ";". The space before "*.log" is ignored. Empty entries and
  // an empty spec match nothing.
  EXPECT_TRUE(match_spec(L"a.log", L"*.txt; *.log"));
  EXPECT_FALSE(match_spec(L"a.log", L"*.txt;;"));
  EXPECT_FALSE(match_spec(L"a.log", L""));
}

// Lists a walk as "directory-relative path[/]" lines.
std::vector<std::string> walk(const TempFolder& t, const std::wstring& mask, bool recursive,
                              bool skip_directories) {
  std::vector<std::string> seen;
  detail::enum_directory_impl(
      t.path(), mask,
      [&](const std::wstring& dir, const find_data& e) {
        // Every directory passed in starts with the root's native path, so cutting that prefix
        // leaves a relative part. For the root itself this builds "/a.log", and the leading "/" is
        // dropped at the push below.
        std::string rel = to_utf8(dir).substr(t.native().size()) + "/" + to_utf8(e.name);
        if (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) rel += "/";
        // Links are marked "@" and not "/", so a link to a folder shows as "dir.log/link@".
        if (e.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) rel += "@";
        seen.push_back(rel.substr(1));
      },
      recursive, skip_directories);
  return seen;
}

class Walks : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("a.log", "12345");
    t_.write("b.txt", "1");
    t_.write("dir.log/c.log", "123");
    t_.write("dir.log/deeper/d.log", "1234567");
    t_.write("other/e.txt", "12");
    // "other/loop" points at "..", the root itself, so a walk that followed links would never end.
    std::filesystem::create_symlink(t_.native("other"), t_.native("dir.log/link"));
    std::filesystem::create_symlink("..", t_.native("other/loop"));
  }
  TempFolder t_;
};

TEST_F(Walks, FlatWalksMatchDirectoriesTooUnlessSkipped) {
  using V = std::vector<std::string>;
  // A flat walk matches folder names against the mask as well, which is why "dir.log/" appears
  // until directories are skipped.
  EXPECT_EQ(walk(t_, L"*.log", false, false), (V{"a.log", "dir.log/"}));
  EXPECT_EQ(walk(t_, L"*.log", false, true), (V{"a.log"}));
  EXPECT_EQ(walk(t_, L"*.zip", false, false), V{});
}

// Wherever memory runs short in a walk (one allocation refused in turn), the
// walk fails with std::bad_alloc or ends, and keeps no descriptor open.
TEST_F(Walks, MemoryThatRunsShortLeavesNoDirectoryOpen) {
  if (!testing::RefusedAllocation::usable())
    GTEST_SKIP() << "this build keeps the sanitizer's operator new: nothing can be refused";
  // The iterator's own descriptor is counted each time, so the before and after counts stay
  // comparable.
  const auto descriptors = [] {
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++open;
    return open;
  };
  // "after" grows by one per pass, so each allocation point in the walk is refused once, in turn.
  for (std::size_t after = 0;; ++after) {
    SCOPED_TRACE("allocation " + std::to_string(after + 1) + " refused");
    const std::size_t before = descriptors();
    bool refused = false;
    {
      const testing::RefusedAllocation refusal(1, after);
      try {
        walk(t_, L"*", true, false);
      } catch (const std::bad_alloc&) {
      }
      // Read before the refusal object leaves scope at the closing brace.
      refused = refusal.refused();
    }
    EXPECT_EQ(descriptors(), before);
    // A pass in which nothing was refused ran the whole walk, so every allocation point has now
    // been tried.
    if (!refused) break;
  }
}

TEST_F(Walks, RecursiveWalksGoDepthFirstAndNeverThroughLinks) {
  using V = std::vector<std::string>;
  // Each folder's entries come sorted, and a subfolder's contents follow it before the next
  // sibling. Links are listed but not entered.
  EXPECT_EQ(walk(t_, L"*", true, false),
            (V{"a.log", "b.txt", "dir.log/", "dir.log/c.log", "dir.log/deeper/",
               "dir.log/deeper/d.log", "dir.log/link@", "other/", "other/e.txt", "other/loop@"}));
  // Recursion enters every folder whatever the mask, so "other/e.txt" is found although "other"
  // matches neither mask.
  EXPECT_EQ(walk(t_, L"*.txt;*.log", true, true),
            (V{"a.log", "b.txt", "dir.log/c.log", "dir.log/deeper/d.log", "other/e.txt"}));
  // 5 + 1 + 3 + 7 + 2 = 18: all five files, reached through every folder.
  EXPECT_EQ(get_directory_size(t_.path(), L"*.*", true), 5 + 1 + 3 + 7 + 2);
  // Only "a.log" counts here. The folder "dir.log" matches the mask but adds no size.
  EXPECT_EQ(get_directory_size(t_.path(), L"*.log", false), 5);
}

TEST_F(Walks, ListingsJoinPathsAndDescribeEntries) {
  const std::vector<std::wstring> paths = enum_directory(t_.path("dir.log"), L"*", false, true);
  // A link to a directory is an entry, not a directory.
  EXPECT_EQ(paths, (std::vector<std::wstring>{t_.path("dir.log/c.log"), t_.path("dir.log/link")}));

  const std::vector<FileEntry> entries =
      enum_directory_detailed(t_.path() + L"/", L"*.log", false, false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, t_.path("a.log"));
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_EQ(entries[1].attributes & win::FILE_ATTRIBUTE_DIRECTORY, win::FILE_ATTRIBUTE_DIRECTORY);
  // An empty folder path gives an empty list instead of throwing.
  EXPECT_TRUE(enum_directory_detailed(L"", L"*", true, false).empty());
}

TEST(NamesNotInUtf8, ListAsTheEntriesTheyName) {
  TempFolder t;
  // The second name is what a lenient decoding makes of the first.
  t.write("a\xFF.txt", "1");
  // The two names differ in their bytes, so both must be listed with their own sizes.
  t.write("a\xEF\xBF\xBD.txt", "22");
  t.write("d\xC3/x\xE2\x82.txt", "333");
  const std::vector<FileEntry> entries = enum_directory_detailed(t.path(), L"*", true, true);
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  for (const FileEntry& e : entries) listed.emplace_back(native_path(e.path), e.size);
  // The listing is sorted by bytes, which puts the 0xEF name before the 0xFF one.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {t.native("a\xEF\xBF\xBD.txt"), 2},
                        {t.native("a\xFF.txt"), 1},
                        {t.native("d\xC3/x\xE2\x82.txt"), 3}}));
  // Deleting what was listed removes exactly those files.
  const std::vector<std::wstring> paths = enum_directory(t.path(), L"*", true, true);
  ASSERT_EQ(paths.size(), 3u);
  // `paths[1]` is the 0xFF name, and deleting it must leave its look-alike in place.
  EXPECT_TRUE(delete_file(paths[1]));
  EXPECT_FALSE(std::filesystem::exists(t.native("a\xFF.txt")));
  EXPECT_TRUE(std::filesystem::exists(t.native("a\xEF\xBF\xBD.txt")));
  EXPECT_TRUE(delete_file(paths[2]));
  EXPECT_TRUE(std::filesystem::is_empty(t.native("d\xC3")));
  // As text the name shows U+FFFD.
  EXPECT_EQ(to_utf8(paths[0]), t.native("a\xEF\xBF\xBD.txt"));
}

TEST(WalkErrors, AMissingDirectoryThrowsWithTheSearchPattern) {
  TempFolder t;
  try {
    detail::enum_directory_impl(
        t.path("missing"), L"*.log", [](auto&, auto&) {}, false, false);
    FAIL();
  } catch (const exceptions::error& e) {
    // The code is checked as a plain number. The message holds the full search pattern, folder +
    // "/" + mask.
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(std::string(e.what()),
              "Unable to enumerate directory '" + t.native("missing") + "/*.log'!");
  }
  // `enum_directory` reports a missing folder as an empty list instead of an exception.
  EXPECT_TRUE(enum_directory(t.path("missing"), L"*", true, false).empty());
}

TEST(WalkErrors, AnUnlistableSubdirectoryEndsTheWalk) {
  TempFolder t;
  t.write("a/1", "1");
  t.write("a/b/2", "22");
  t.write("a/b/c/3", "333");
  t.write("a/d/4", "4444");
  const std::wstring refused = t.path("a/b/c");
  // The hook returns an errno for the one refused path and 0 to let every other open go ahead.
  detail::set_open_directory_fault_ForTesting(
      [&](const std::wstring& path) { return path == refused ? EACCES : 0; });
  // What was collected before the failure is kept; nothing after it.
  EXPECT_EQ(enum_directory(t.path("a"), L"*", true, true),
            (std::vector<std::wstring>{t.path("a/1"), t.path("a/b/2")}));
  try {
    get_directory_size(t.path("a"), L"*", true);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 5);
    // The message names the walk's root and mask, not the subfolder that failed.
    EXPECT_EQ(std::string(e.what()), "Unable to enumerate directory '" + t.native("a") + "/*'!");
  }
  EXPECT_THROW(enum_directory_detailed(t.path("a"), L"*", true, true), exceptions::error);
  // Clearing the hook makes the last size the full 1 + 2 + 3 + 4 = 10.
  detail::set_open_directory_fault_ForTesting(nullptr);
  EXPECT_EQ(get_directory_size(t.path("a"), L"*", true), 10);
}

TEST(DetailedEntries, ReadVersionAndPlatformOnlyForLowerCaseExtensions) {
  TempFolder t;
  fixed_file_info fixed;
  fixed.file_version_ms = 0x00020003;
  fixed.file_version_ls = 0x00040005;
  const std::string image = testing::AsString(
      testing::BuildPe({.machine = 0x14C, .version_block = build_version_block(fixed, {{}})}));
  t.write("lib.dll", image);
  t.write("LIB.DLL", image);
  t.write("plain.exe", "not an image");
  const std::vector<FileEntry> entries = enum_directory_detailed(t.path(), L"*", false, true);
  ASSERT_EQ(entries.size(), 3u);
  // Sorted: "LIB.DLL", "lib.dll", "plain.exe".
  EXPECT_EQ(entries[0].version, file_version{});
  // "LIB.DLL" holds the same image as "lib.dll", yet its upper-case extension leaves version and
  // platform empty.
  EXPECT_EQ(entries[0].platform, environment::platform::none);
  EXPECT_EQ(entries[1].version, (file_version{2, 3, 4, 5}));
  EXPECT_EQ(entries[1].platform, environment::platform::x86);
  EXPECT_EQ(entries[2].version, file_version{});
  // 12 is the length of "not an image". The size is read even though no version is found.
  EXPECT_EQ(entries[2].size, 12u);
}

}  // namespace
}  // namespace vrl::files
