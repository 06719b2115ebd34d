#include "collection/actions/file_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/testing/test_run.h"
#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/process/version_resource.h"
#include "core/testing/pe_builder.h"
#include "core/testing/temp_folder.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

using testing::TempFolder;

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kBom[] = "\xEF\xBB\xBF";

std::string utf8(const std::wstring& text) { return unicode::wide_to_utf8(text); }

// The two time columns as the writer reads them now.
std::string times(const std::wstring& path) {
  return std::to_string(files::get_file_creation_time(path)) + ";" +
         std::to_string(files::get_file_write_time(path));
}

std::string image(std::uint16_t machine) {
  files::fixed_file_info fixed;
  fixed.file_version_ms = 0x00010002;
  fixed.file_version_ls = 0x00030004;
  return testing::AsString(testing::BuildPe(
      {.machine = machine, .version_block = files::build_version_block(fixed, {{}})}));
}

TEST(FileList, LinesOfEachKindOfFileMatchTheirGoldenBytes) {
  TempFolder t;
  TempFolder outside;
  // A driver's version is read from a copy in the program's private
  // temporary folder, which stays: here it is made in a folder of the test.
  TempFolder temp;
  const testing::ScopedEnv tmpdir("TMPDIR", temp.native());
  const std::wstring secret = outside.write("key.pem", "private");
  const std::string pe = image(0x8664);
  const std::wstring empty = t.write("tree/a.txt", "");
  const std::wstring upper = t.write("tree/Program.DLL", pe);
  const std::wstring lower = t.write("tree/program.dll", pe);
  const std::wstring driver = t.write("tree/driver.sys", pe);
  const std::wstring text = t.write("tree/sub/abc.log", "abc");
  ASSERT_EQ(::symlink(outside.native("key.pem").c_str(), t.native("tree/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.native("tree/sub/pipe").c_str(), 0600), 0);
  t.mkdir("tree/sub/empty");

  const std::wstring link = t.path("tree/link");
  const std::wstring pipe = t.path("tree/sub/pipe");
  const std::string size = std::to_string(pe.size());
  const std::string expected =
      std::string(kBom) + utf8(upper) + ";" + size + ";;;" + "%PE%;;" + times(upper) + "\r\n" +
      utf8(empty) + ";0;;;" + kEmptyDigest + ";;" + times(empty) + "\r\n" + utf8(driver) + ";" +
      size + ";1.2.3.4;;%PE%;;" + times(driver) + "\r\n" +
      // The link's own text, no digest of what it points at.
      utf8(link) + ";7;;;;" + utf8(secret) + ";" + times(link) + "\r\n" + utf8(lower) + ";" + size +
      ";1.2.3.4;x64;%PE%;;" + times(lower) + "\r\n" + utf8(text) +
      ";3;;;ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad;;" + times(text) +
      "\r\n" +
      // A FIFO is listed without a digest and without blocking.
      utf8(pipe) + ";0;;;;;" + times(pipe);

  const std::vector<FileListEntry> rows = ListFilesWithDigests(t.path("tree"), L"*");
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows[0].path, upper);
  // The image's digest is the same in every row that holds it.
  std::string golden = expected;
  for (std::size_t at; (at = golden.find("%PE%")) != std::string::npos;)
    golden.replace(at, 4, BytesToHexString(rows[0].digest));
  EXPECT_EQ(WriteFileList(rows), golden);
  EXPECT_EQ(rows[0].digest.size(), 32u);
}

TEST(FileList, RowsWithoutDigestsStillCarryTheirTimes) {
  TempFolder t;
  const std::wstring file = t.write("x/one.txt", "12345");
  ASSERT_EQ(::symlink("one.txt", t.native("x/two").c_str()), 0);
  EXPECT_EQ(WriteFileList(ListFiles(t.path("x"), L"*")),
            std::string(kBom) + utf8(file) + ";5;;;;;" + times(file) + "\r\n" +
                utf8(t.path("x/two")) + ";5;;;;;" + times(t.path("x/two")));
}

TEST(FileList, TrailingColumnsOfAVanishedFileAreDropped) {
  TempFolder t;
  const std::wstring plain = t.write("x/gone.txt", "");
  const std::wstring dll = t.write("x/gone.dll", image(0x14C));
  const std::vector<FileListEntry> rows = ListFilesWithDigests(t.path("x"), L"*");
  ASSERT_EQ(::unlink(t.native("x/gone.txt").c_str()), 0);
  ASSERT_EQ(::unlink(t.native("x/gone.dll").c_str()), 0);
  EXPECT_EQ(WriteFileList(rows), std::string(kBom) + utf8(dll) + ";" +
                                     std::to_string(image(0x14C).size()) + ";1.2.3.4;x86;" +
                                     BytesToHexString(rows[0].digest) + "\r\n" + utf8(plain) +
                                     ";0;;;" + kEmptyDigest);

  FileListEntry unread;
  unread.path = t.path("x/never.exe");
  EXPECT_EQ(WriteFileList({unread}), std::string(kBom) + utf8(unread.path) + ";-1");
}

TEST(FileList, AnEmptyFolderGivesTheByteOrderMarkAlone) {
  TempFolder t;
  t.mkdir("empty");
  EXPECT_EQ(WriteFileList(ListFilesWithDigests(t.path("empty"), L"*")), kBom);
  EXPECT_EQ(WriteFileList({}), kBom);
}

TEST(FileList, MasksSelectAtEveryDepthAndAMissingFolderThrows) {
  TempFolder t;
  t.write("x/a.log", "");
  t.write("x/b.txt", "");
  t.write("x/deep/c.log", "");
  std::vector<std::wstring> paths;
  for (const FileListEntry& row : ListFiles(t.path("x"), L"*.log")) paths.push_back(row.path);
  EXPECT_EQ(paths, (std::vector<std::wstring>{t.path("x/a.log"), t.path("x/deep/c.log")}));
  EXPECT_THROW(ListFilesWithDigests(t.path("missing"), L"*"), exceptions::error);
}

TEST(FileList, NamesThatAreNotUtf8ShowReplacementCharacters) {
  TempFolder t;
  t.mkdir("x");
  const std::string name = t.native("x/bad\xFF.txt");
  const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::vector<FileListEntry> rows = ListFilesWithDigests(t.path("x"), L"*");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].digest.size(), 32u);  // the lossless path opened it
  const std::string text = WriteFileList(rows);
  EXPECT_NE(text.find(t.native("x/bad\xEF\xBF\xBD.txt;0;")), std::string::npos) << text;
}

// The plan's file lists with digests end as soon as the run is cancelled:
// in the middle of the digest of a large file (64 GiB of holes, which a
// digest to its end would read for minutes), and before a listing starts.
TEST(FileList, ACancelEndsAListingWithDigestsInTheMiddleOfAFile) {
  testing::TestRun run;  // the run the listing polls, with its own cancel
  TempFolder t;
  t.write("x/a.log", "a");
  t.write("x/huge.bin", "");
  ASSERT_EQ(::truncate(t.native("x/huge.bin").c_str(), off_t{64} << 30), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, t.native("x/huge.bin").c_str(), IN_ACCESS), 0);
  std::optional<int> code;
  std::thread lister([&] {
    try {
      ListFilesWithDigests(t.path("x"), L"*");
    } catch (const exceptions::error& e) {
      code = e.code();
    }
  });
  // Cancelled once the digest reads the large file; the bound only ends a
  // wait for a digest that never starts.
  pollfd reading{watch, POLLIN, 0};
  const bool read = ::poll(&reading, 1, 120000) == 1;
  run.state().cancel.store(1);
  lister.join();
  ::close(watch);
  EXPECT_TRUE(read);
  EXPECT_EQ(code, static_cast<int>(win::ERROR_OPERATION_ABORTED));

  // Cancelled before: the listing ends before it reads anything.
  code.reset();
  try {
    ListFilesWithDigests(t.path("x"), L"*");
  } catch (const exceptions::error& e) {
    code = e.code();
  }
  EXPECT_EQ(code, static_cast<int>(win::ERROR_OPERATION_ABORTED));
}

TEST(FileList, HexStringsAreLowerCaseWithoutSeparators) {
  EXPECT_EQ(BytesToHexString({}), "");
  EXPECT_EQ(BytesToHexString({0x00, 0xAB, 0x0F, 0xFF}), "00ab0fff");
}

}  // namespace
}  // namespace vrl::support_fwk
