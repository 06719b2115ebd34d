/*
 * Drives AddFileToArchive and AddCommentFile against a real package.zip. Each test writes source
 * files into a temporary folder and adds them under entry names, then closes every archive and
 * reads the package back as name and content pairs, in order. The fixture calls
 * ForgetArchiveNamesForTesting, then opens a ZipWriter for the package and installs it through
 * ArchiveAccess. Its destructor restores the default file copier and closes the archives again, so
 * nothing a test changes outlives it. Copies made with copyFirst go to the work folder, and
 * several tests check that this folder is empty once the package is closed.
 */
#include "collection/archive_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collection/support_engine.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_reader.h"
#include "core/file_handle.h"
#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/last_error.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// A package open in the engine, a work folder for the copies, and the
// archive read back by Python's zipfile once it is closed.
class ArchiveRegistryTest : public ::testing::Test {
 protected:
  // Runs before every test body, so the package is open before any add. An add without an archive
  // fails with ERROR_INVALID_HANDLE, as NoOpenArchiveIsReportedAndFreesTheName shows.
  ArchiveRegistryTest() {
    ForgetArchiveNamesForTesting();
    work_ = folder_.mkdir("work");
    ZipResult result = ZipOk;
    // Create reports through the result pointer. The writer goes into the slot AddFileToArchive
    // writes to, the same slot NoOpenArchiveIsReportedAndFreesTheName empties with std::move.
    ArchiveAccess().archive() =
        ZipWriter::Create(folder_.path("package.zip"), false, &EngineState(), &result);
    EXPECT_EQ(result, ZipOk);
  }
  ~ArchiveRegistryTest() override {
    SetFileCopierForTesting({});
    CloseAllArchives();
  }

  // Returns AddFileToArchive's code, 0 on success. A null archiveFolder puts the entry at the
  // package's root. With copyFirst the entry is added from a copy made in the work folder, which
  // stays there until the archives close.
  std::uint32_t add(const std::wstring& entry, const std::wstring& source,
                    const wchar_t* archiveFolder = nullptr, bool copyFirst = false) {
    return AddFileToArchive(work_.c_str(), entry.c_str(), source.c_str(), archiveFolder, copyFirst);
  }

  // Name -> content of every entry, in the order zipfile lists them.
  testing::PackageEntries closeAndRead() {
    // The package is read only after every archive is closed, which is also when the work folder
    // is emptied, as the workContent checks after closeAndRead show.
    CloseAllArchives();
    return testing::read_package(folder_.native("package.zip"), folder_.native("entries.txt"));
  }

  // What the work folder still holds.
  std::vector<std::string> workContent() const {
    // Lists only the top level of the work folder, so a copy's folder counts as one name however
    // many files it holds.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.native("work")))
      names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempFolder folder_;
  std::wstring work_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST_F(ArchiveRegistryTest, AddedFilesArriveInARealArchiveAndTheCopiesAreGoneAfterClosing) {
  const std::wstring a = folder_.write("src/a.txt", "alpha");
  const std::wstring b = folder_.write("src/b.log", std::string(100000, 'b'));
  const std::uint32_t before = EngineState().filesAdded.load();
  EXPECT_EQ(add(L"real-a.txt", a), 0u);
  EXPECT_EQ(add(L"real-b.log", b, L"health\\", true), 0u);
  EXPECT_EQ(add(L"real-c.txt", a, L"src/dir/"), 0u);
  EXPECT_EQ(workContent().size(), 1u);  // the copy's folder stays until closing
  // The counter is read before the adds and only the difference is checked, since earlier tests
  // may have raised it.
  EXPECT_EQ(EngineState().filesAdded.load() - before, 3u);
  EXPECT_EQ(closeAndRead(), (Entries{{"real-a.txt", "alpha"},
                                     {"health/real-b.log", std::string(100000, 'b')},
                                     {"src/dir/real-c.txt", "alpha"}}));
  EXPECT_TRUE(workContent().empty());
}

TEST_F(ArchiveRegistryTest, ANameDifferingOnlyInCaseOrSeparatorIsOneEntry) {
  const std::wstring a = folder_.write("a.txt", "first");
  const std::wstring b = folder_.write("b.txt", "second");
  EXPECT_EQ(add(L"Case.TXT", a, L"CaseDir\\"), 0u);
  // Each later add differs from the first only in case or separator. It returns 0 and adds
  // nothing: the package keeps the first spelling and the content "first", not "second".
  EXPECT_EQ(add(L"case.txt", b, L"casedir\\"), 0u);
  EXPECT_EQ(add(L"CASE.txt", b, L"CASEDIR\\", true), 0u);
  // Either separator names the same folder of the package.
  EXPECT_EQ(add(L"case.txt", b, L"casedir/"), 0u);
  EXPECT_EQ(add(L"casedir\\case.txt", b), 0u);
  EXPECT_EQ(closeAndRead(), (Entries{{"CaseDir/Case.TXT", "first"}}));
}

TEST_F(ArchiveRegistryTest, RefusedSourcesAnswerAtOnceAndLeaveTheirNameFree) {
  const std::wstring good = folder_.write("good.txt", "good");
  const std::wstring dir = folder_.mkdir("a-dir");
  const std::string fifo = folder_.native("a-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(folder_.native("good.txt"), folder_.native("link.txt"));

  struct Case {
    const char* what;
    std::wstring source;
    std::uint32_t code;
  };
  // Every refused kind of source answers ERROR_FILE_NOT_FOUND, whatever it is. A symbolic link to
  // a regular file is taken, with code 0.
  const Case cases[] = {
      {"missing file", folder_.path("missing.txt"), win::ERROR_FILE_NOT_FOUND},
      {"folder", dir, win::ERROR_FILE_NOT_FOUND},
      {"FIFO (no writer: opening it would block)", files::wide_path(fifo),
       win::ERROR_FILE_NOT_FOUND},
      {"device", L"/dev/null", win::ERROR_FILE_NOT_FOUND},
      {"link to a regular file", folder_.path("link.txt"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's own text makes each entry name distinct, so no case collides with another.
    const std::wstring entry = L"refused-" + unicode::utf8_to_wide(c.what);
    EXPECT_EQ(add(entry, c.source), c.code);
    // The name is free again: the good file can take it.
    EXPECT_EQ(add(entry, good), 0u);
  }
  // A null work folder, an empty entry name and a null source each give ERROR_INVALID_PARAMETER.
  // The final count shows that x never reaches the package.
  EXPECT_EQ(AddFileToArchive(nullptr, L"x", good.c_str(), nullptr, false),
            win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddFileToArchive(work_.c_str(), L"", good.c_str(), nullptr, false),
            win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddFileToArchive(work_.c_str(), L"x", nullptr, nullptr, false),
            win::ERROR_INVALID_PARAMETER);
  // Five names in all. Four are refused names, each later filled by the good file. The fifth is
  // the link's, whose second add with the good file returns 0 but adds nothing, a duplicate as in
  // the case test.
  EXPECT_EQ(closeAndRead().size(), std::size(cases));
}

TEST_F(ArchiveRegistryTest, AFailedCopyFreesTheNameAndLeavesNoCopyBehind) {
  const std::wstring source = folder_.write("busy.log", "busy");
  SetFileCopierForTesting([](const std::wstring&, const std::wstring& target) {
    // A copy that fails midway, leaving part of its target.
    std::FILE* f = std::fopen(files::native_path(target).c_str(), "w");
    if (f != nullptr) std::fclose(f);
    win::set_last_error(win::ERROR_SHARING_VIOLATION);
    return false;
  });
  EXPECT_EQ(add(L"copy-fail.log", source, L"logs\\", true), win::ERROR_SHARING_VIOLATION);
  SetFileCopierForTesting({});
  // With the default copier back, the same name is free and the add succeeds.
  EXPECT_EQ(add(L"copy-fail.log", source, L"logs\\", true), 0u);
  // An entry name with a folder part has no place in the copy's folder.
  EXPECT_EQ(add(L"sub/copy.log", source, nullptr, true), win::ERROR_PATH_NOT_FOUND);
  // Only the second add's entry is in the package, and the empty target the failed copy left is
  // gone from the work folder after closing.
  EXPECT_EQ(closeAndRead(), (Entries{{"logs/copy-fail.log", "busy"}}));
  EXPECT_TRUE(workContent().empty());
}

TEST_F(ArchiveRegistryTest, AFailedWriteIsReportedLoggedAndFreesTheName) {
  testing::EngineLog log;
  const std::wstring source = folder_.write("read.txt", std::string(5000, 'r'));
  // Arms the writer's read fault, so the next add fails with ERROR_READ_FAULT and logs an error
  // line holding "ZIP error: " and the source's path.
  ArchiveAccess().archive()->SetReadFaultForTesting(1000);
  EXPECT_EQ(add(L"read-fault.txt", source), win::ERROR_READ_FAULT);
  EXPECT_TRUE(log.has("[error", "ZIP error: "));
  EXPECT_TRUE(log.has("[error", folder_.native("read.txt")));
  // With UINT64_MAX set, the retry under the same name succeeds and stores all 5000 bytes.
  ArchiveAccess().archive()->SetReadFaultForTesting(UINT64_MAX);
  EXPECT_EQ(add(L"read-fault.txt", source), 0u);
  EXPECT_EQ(closeAndRead(), (Entries{{"read-fault.txt", std::string(5000, 'r')}}));
}

TEST_F(ArchiveRegistryTest, NoOpenArchiveIsReportedAndFreesTheName) {
  const std::wstring source = folder_.write("late.txt", "late");
  // Taking the writer out of its slot leaves no open archive. It is put back before closeAndRead,
  // so the package is still written.
  std::unique_ptr<ZipWriter> held = std::move(ArchiveAccess().archive());
  EXPECT_EQ(add(L"late.txt", source, nullptr, true), win::ERROR_INVALID_HANDLE);
  ArchiveAccess().archive() = std::move(held);
  EXPECT_EQ(add(L"late.txt", source), 0u);
  EXPECT_EQ(closeAndRead(), (Entries{{"late.txt", "late"}}));
}

TEST_F(ArchiveRegistryTest, LongPathsAreNeverCutAndATooLongNameIsRefusedAndLogged) {
  std::string deep = "deep";
  while (deep.size() < 300) deep += "/" + std::string(40, 'd');
  const std::wstring source = folder_.write(deep + "/file.txt", "deep");
  const std::wstring sourceWide = source;
  ASSERT_GT(sourceWide.size(), 300u);
  // Drops the leading '/' and keeps everything up to and including the last '/'. The archive
  // folder is thus the source's whole folder path, over 300 characters, and the entry name must
  // keep it uncut.
  const std::wstring archiveFolder = sourceWide.substr(1, sourceWide.rfind(L'/'));
  EXPECT_EQ(add(L"file.txt", source, archiveFolder.c_str()), 0u);
  EXPECT_EQ(add(L"file.txt", source, L"copied/", true), 0u);

  testing::EngineLog log;
  const std::wstring huge(70000, L'n');
  // 70000 characters is more than a zip entry's 16-bit name length can hold. The add is refused
  // and logged, and nothing is stored.
  EXPECT_EQ(add(huge, source), win::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(log.has("[error", "ZIP error: "));

  const Entries entries = closeAndRead();
  // Only two entries: the refused name left nothing behind.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, unicode::wide_to_utf8(archiveFolder) + "file.txt");
  EXPECT_EQ(entries[1].first, "copied/file.txt");
}

TEST_F(ArchiveRegistryTest, ManyThreadsAddingAtOnceLoseNoEntry) {
  constexpr int kThreads = 8;
  constexpr int kFiles = 40;
  std::vector<std::wstring> sources;
  for (int i = 0; i < kFiles; ++i)
    sources.push_back(folder_.write("many/" + std::to_string(i) + ".txt", std::to_string(i)));
  const std::uint32_t before = EngineState().filesAdded.load();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::wstring entry = std::to_wstring(t) + L"-" + std::to_wstring(i) + L".txt";
        // Each thread's own names are unique, and the even-numbered files go through a copy, so 8
        // × 40 = 320 entries.
        if (add(entry, sources[i], L"many\\", i % 2 == 0) != 0) ++failures;
        // Every thread also races for the same shared names.
        if (add(L"shared-" + std::to_wstring(i) + L".txt", sources[i], L"many\\", true) != 0)
          ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 320 own entries, plus 40 shared names each stored once however many of the 8 threads race for
  // it: 360.
  EXPECT_EQ(EngineState().filesAdded.load() - before, kThreads * kFiles + kFiles);
  const Entries entries = closeAndRead();
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kFiles + kFiles));
  // A map keeps one value per name, so equal sizes prove that no name was stored twice.
  std::map<std::string, std::string> byName(entries.begin(), entries.end());
  EXPECT_EQ(byName.size(), entries.size());
  // Thread 7's file 39 was added from sources[39], whose text is "39".
  EXPECT_EQ(byName["many/7-39.txt"], "39");
  EXPECT_EQ(byName["many/shared-12.txt"], "12");
  EXPECT_TRUE(workContent().empty());
}

TEST_F(ArchiveRegistryTest, TheCommentIsStoredWithItsMarkAsGiven) {
  // The temporary folder is the work folder, so the last check shows that nothing of the comment
  // stays there after closing.
  SetTemporaryFolder(work_);
  EXPECT_EQ(AddCommentFile(L"E-mail: a@b\r\nKommentar: gr\u00fc\u00dfe", 0), 0u);
  // Stored as UTF-8 after a byte-order mark, with CRLF kept. The literal is split after each hex
  // escape because a following 'E' or 'e' would otherwise be read as part of the escape.
  EXPECT_EQ(closeAndRead(), (Entries{{"info/comment.txt",
                                      "\xEF\xBB\xBF"
                                      "E-mail: a@b\r\nKommentar: gr\xC3\xBC\xC3\x9F"
                                      "e"}}));
  EXPECT_TRUE(workContent().empty());
}

}  // namespace
}  // namespace vrl::support_fwk
