#include "collection/engine/archive_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/engine/internal/run_archive.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/package_reader.h"
#include "collection/testing/test_run.h"
#include "collection/zip/coder_memory.h"
#include "collection/zip/source_file.h"
#include "collection/zip/zip_writer.h"
#include "core/files/file_handle.h"
#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/testing/allocation_failures.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// A package open in a run of the test's own, the run's work folder, and the
// archive read back by Python's zipfile once it is closed.
class ArchiveRegistryTest : public ::testing::Test {
 protected:
  ArchiveRegistryTest() {
    ForgetArchiveNamesForTesting();
    work_ = folder_.mkdir("work");
    run_.emplace(work_);
    run_->OpenPackage(folder_.path("package.zip"));
  }
  ~ArchiveRegistryTest() override { CloseAllArchives(); }

  std::uint32_t add(const std::wstring& entry, const std::wstring& source,
                    const wchar_t* archiveFolder = nullptr) {
    return AddFileToArchive(entry.c_str(), source.c_str(), archiveFolder);
  }
  SupportEngineState& state() { return run_->state(); }
  ArchiveAccess archive() { return ArchiveAccess(run_->run()); }

  // Name -> content of every entry, in the order zipfile lists them.
  std::vector<std::pair<std::string, std::string>> closeAndRead() {
    CloseAllArchives();
    return testing::ReadPackage(folder_.native("package.zip"), folder_.native("entries.txt"));
  }

  // What the work folder still holds.
  std::vector<std::string> workContent() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.native("work")))
      names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempFolder folder_;
  std::wstring work_;
  std::optional<testing::TestRun> run_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST_F(ArchiveRegistryTest, AddedFilesArriveInARealArchiveWithoutAnyCopyOnDisk) {
  const std::wstring a = folder_.write("src/a.txt", "alpha");
  const std::wstring b = folder_.write("src/b.log", std::string(100000, 'b'));
  const std::uint32_t before = state().filesAdded.load();
  EXPECT_EQ(add(L"real-a.txt", a), 0u);
  EXPECT_EQ(add(L"real-b.log", b, L"health/"), 0u);
  EXPECT_EQ(add(L"real-c.txt", a, L"src/dir/"), 0u);
  EXPECT_TRUE(workContent().empty());  // no copy: the one descriptor is read
  EXPECT_EQ(state().filesAdded.load() - before, 3u);
  EXPECT_EQ(closeAndRead(), (Entries{{"real-a.txt", "alpha"},
                                     {"health/real-b.log", std::string(100000, 'b')},
                                     {"src/dir/real-c.txt", "alpha"}}));
}

TEST_F(ArchiveRegistryTest, ANameDifferingOnlyInCaseIsOneEntryAndTheRefusalNamesBothSources) {
  testing::EngineLog log;
  const std::wstring a = folder_.write("a.txt", "first");
  const std::wstring b = folder_.write("b.txt", "second");
  EXPECT_EQ(add(L"Case.TXT", a, L"CaseDir/"), 0u);
  EXPECT_EQ(add(L"case.txt", b, L"casedir/"), 0u);
  EXPECT_EQ(add(L"CASE.txt", b, L"CASEDIR/"), 0u);
  EXPECT_TRUE(log.has("'casedir/case.txt' not added from '" + folder_.native("b.txt"),
                      "already holds that name from '" + folder_.native("a.txt") + "'"))
      << log.text();
  // "\\" is a character of a Linux name: these are other names.
  EXPECT_EQ(add(L"case.txt", b, L"casedir\\"), 0u);
  EXPECT_EQ(add(L"casedir\\case.txt", b), 0u);
  EXPECT_EQ(closeAndRead(),
            (Entries{{"CaseDir/Case.TXT", "first"}, {"casedir\\case.txt", "second"}}));
}

TEST_F(ArchiveRegistryTest, NamesThatAreNotUtf8CompareAsThePackageStoresThem) {
  testing::EngineLog log;
  const std::wstring ff = folder_.write("a\xff.log", "ff");
  const std::wstring fe = folder_.write("a\xfe.log", "fe");
  EXPECT_EQ(add(files::get_file_name(ff), ff, L"logs/"), 0u);
  // Both are stored as "a\uFFFD.log": the second is refused and logged.
  EXPECT_EQ(add(files::get_file_name(fe), fe, L"logs/"), 0u);
  EXPECT_TRUE(log.has("not added from '" + unicode::wide_to_utf8(fe),
                      "already holds that name from '" + unicode::wide_to_utf8(ff) + "'"))
      << log.text();
  EXPECT_EQ(closeAndRead(), (Entries{{"logs/a\xEF\xBF\xBD.log", "ff"}}));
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
  const Case cases[] = {
      {"missing file", folder_.path("missing.txt"), win::ERROR_FILE_NOT_FOUND},
      {"missing folder", folder_.path("nowhere/x.txt"), win::ERROR_PATH_NOT_FOUND},
      // There, but no regular file: neither missing nor forbidden.
      {"folder", dir, win::ERROR_INVALID_FUNCTION},
      {"FIFO (no writer: opening it would block)", files::wide_path(fifo),
       win::ERROR_INVALID_FUNCTION},
      {"device", L"/dev/null", win::ERROR_INVALID_FUNCTION},
      {"link to a regular file", folder_.path("link.txt"), win::ERROR_STOPPED_ON_SYMLINK},
  };
  testing::EngineLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring entry = L"refused-" + unicode::utf8_to_wide(c.what);
    EXPECT_EQ(add(entry, c.source), c.code);
    // Logged with the name and the code.
    EXPECT_TRUE(log.has("'" + unicode::wide_to_utf8(entry) + "' not added from",
                        "(" + std::to_string(c.code) + ")"))
        << log.text();
    // The name is free again: the good file can take it.
    EXPECT_EQ(add(entry, good), 0u);
  }
  // A file the caller names itself may be opened through its link; a link
  // to a FIFO or a device still leads to no regular file.
  EXPECT_EQ(
      AddSourceToArchive(run_->run(),
                         SourceFile::Open(folder_.path("link.txt"), SourceFile::LastLink::followed),
                         L"followed.txt", L""),
      0u);
  std::filesystem::create_symlink(fifo, folder_.native("link-to-fifo"));
  std::filesystem::create_symlink("/dev/null", folder_.native("link-to-device"));
  for (const char* link : {"link-to-fifo", "link-to-device"}) {
    EXPECT_EQ(AddSourceToArchive(
                  run_->run(), SourceFile::Open(folder_.path(link), SourceFile::LastLink::followed),
                  unicode::utf8_to_wide(link), L""),
              win::ERROR_INVALID_FUNCTION)
        << link;
  }
  EXPECT_EQ(AddFileToArchive(nullptr, good.c_str(), nullptr), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddFileToArchive(L"", good.c_str(), nullptr), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddFileToArchive(L"x", nullptr, nullptr), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AddFileToArchive(L"x", L"", nullptr), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(closeAndRead().size(), std::size(cases) + 1);
}

TEST_F(ArchiveRegistryTest, ACancelEndsAnAddAtOnceWithNothingLeftInTheWorkFolder) {
  // Large enough that a copy made first would still be on disk to see.
  const std::string big(4 << 20, 'x');
  const std::wstring source = folder_.write("big.log", big);
  state().cancel = 1;
  EXPECT_EQ(add(L"big.log", source, L"logs/"), 0u);
  // No copy was made before the writer saw the cancel: nothing to wait for.
  EXPECT_TRUE(workContent().empty());
  state().cancel = 0;
  const Entries entries = closeAndRead();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "logs/big.log");
  EXPECT_LT(entries[0].second.size(), big.size());  // ended early, but whole
}

TEST_F(ArchiveRegistryTest, NamesThatCouldLeaveTheirFolderAreRefusedAndLogged) {
  testing::EngineLog log;
  const std::wstring source = folder_.write("evil.log", "evil");
  const struct {
    const wchar_t* folder;
    const wchar_t* entry;
  } refused[] = {
      {L"d/../../../tmp/", L"evil.log"}, {L"", L".."},          {L"./", L"evil.log"},
      {L"/tmp/", L"evil.log"},           {L"a//", L"evil.log"}, {L"logs/", L"."},
  };
  for (const auto& c : refused) {
    const std::string name = unicode::wide_to_utf8(std::wstring(c.folder) + c.entry);
    SCOPED_TRACE(name);
    EXPECT_EQ(add(c.entry, source, c.folder), win::ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(log.has("ZIP error: ", "'" + name + "' not added (206)")) << log.text();
  }
  // "\\" and dots inside a part are ordinary characters.
  EXPECT_EQ(add(L"evil.log", source, L"d\\..\\..\\..\\tmp/"), 0u);
  EXPECT_EQ(add(L"..evil..", source, L"logs/"), 0u);
  EXPECT_EQ(closeAndRead(),
            (Entries{{"d\\..\\..\\..\\tmp/evil.log", "evil"}, {"logs/..evil..", "evil"}}));
}

TEST_F(ArchiveRegistryTest, AFailedWriteIsReportedLoggedAndFreesTheName) {
  testing::EngineLog log;
  const std::wstring source = folder_.write("read.txt", std::string(5000, 'r'));
  archive().archive()->SetReadFaultForTesting(1000);
  EXPECT_EQ(add(L"read-fault.txt", source), win::ERROR_READ_FAULT);
  EXPECT_TRUE(log.has("[error", "ZIP error: "));
  EXPECT_TRUE(log.has("[error", folder_.native("read.txt") + "), 'read-fault.txt' not added (30)"));
  archive().archive()->SetReadFaultForTesting(UINT64_MAX);
  EXPECT_EQ(add(L"read-fault.txt", source), 0u);
  EXPECT_EQ(closeAndRead(), (Entries{{"read-fault.txt", std::string(5000, 'r')}}));
}

// The package's disk as a test makes it: every write fails with `error`.
class RefusingDisk final : public ZipOutput {
 public:
  explicit RefusingDisk(int error) : error_(error) {}
  std::ptrdiff_t WriteAt(std::uint64_t, const void*, std::size_t) override {
    errno = error_;
    return -1;
  }
  bool Truncate(std::uint64_t) override { return true; }
  bool Close() override { return true; }

 private:
  const int error_;
};

// An add the package's disk refuses for lack of space or an I/O error
// answers why and is noted in the run under its name in the package, unless
// its caller names it in a list of its own; other refusals are only logged;
// a name that goes in after all is taken off again.
TEST_F(ArchiveRegistryTest, WhatThePackagesDiskRefusesIsNotedWithWhy) {
  const std::wstring source = folder_.write("data.txt", std::string(5000, 'd'));
  std::unique_ptr<ZipWriter> roomy = std::move(archive().archive());
  const struct {
    int error;
    const wchar_t* name;
    std::uint32_t code;
  } cases[] = {
      {ENOSPC, L"full.txt", win::ERROR_DISK_FULL},
      {EDQUOT, L"quota.txt", win::ERROR_DISK_FULL},
      {EIO, L"failing.txt", win::ERROR_IO_DEVICE},
      {EFBIG, L"too-large.txt", win::ERROR_FILE_TOO_LARGE},
      {EPERM, L"refused.txt", win::ERROR_WRITE_FAULT},
  };
  for (const auto& c : cases) {
    archive().archive() =
        std::make_unique<ZipWriter>(std::make_unique<RefusingDisk>(c.error), false, &state());
    EXPECT_EQ(add(c.name, source, L"logs/"), c.code) << c.error;
    EXPECT_EQ(
        AddSourceToArchive(run_->run(), SourceFile::Open(source, SourceFile::LastLink::refused),
                           c.name, L"attachments/", UnsavedNamedBy::caller),
        c.code)
        << c.error;
  }
  const auto noted = [&] {
    std::vector<std::pair<std::wstring, std::uint32_t>> names;
    for (const UnaddedFile& file : run_->run().UnsavedFiles())
      names.emplace_back(file.path, file.code);
    return names;
  };
  EXPECT_EQ(noted(), (std::vector<std::pair<std::wstring, std::uint32_t>>{
                         {L"logs/full.txt", win::ERROR_DISK_FULL},
                         {L"logs/quota.txt", win::ERROR_DISK_FULL},
                         {L"logs/failing.txt", win::ERROR_IO_DEVICE},
                         {L"logs/too-large.txt", win::ERROR_FILE_TOO_LARGE}}));

  archive().archive() = std::move(roomy);
  EXPECT_EQ(add(L"quota.txt", source, L"logs/"), 0u);
  EXPECT_EQ(noted(), (std::vector<std::pair<std::wstring, std::uint32_t>>{
                         {L"logs/full.txt", win::ERROR_DISK_FULL},
                         {L"logs/failing.txt", win::ERROR_IO_DEVICE},
                         {L"logs/too-large.txt", win::ERROR_FILE_TOO_LARGE}}));
  EXPECT_EQ(closeAndRead(), (Entries{{"logs/quota.txt", std::string(5000, 'd')}}));
}

// An add that memory keeps out (here its compressor, whose state the system
// refuses) answers 8, is logged, and is noted in the run under its name in
// the package, unless its caller names it itself; prepared and streamed
// alike. Its name is free again: a later add goes in and takes the note off.
TEST_F(ArchiveRegistryTest, AnAddThatMemoryKeepsOutIsNamedAndFreesTheName) {
  testing::EngineLog log;
  const std::wstring small = folder_.write("small.txt", "small");
  const std::wstring large = folder_.write("large.log", std::string(20000, 'l'));
  // Past the bound and alone: streamed under the lock.
  archive().archive()->SetMemoryBoundForTesting(1000);
  const struct {
    const wchar_t* name;
    const std::wstring& source;
    UnsavedNamedBy namedBy;
  } cases[] = {
      {L"small.txt", small, UnsavedNamedBy::run},
      {L"large.log", large, UnsavedNamedBy::run},
      {L"attached.txt", small, UnsavedNamedBy::caller},
  };
  {
    const testing::ProgramNewHandler handler;
    const platform::shortage_scope met;
    for (const auto& c : cases) {
      // No compressor is made yet: each add asks for one.
      FailCoderAllocationForTesting(1);
      EXPECT_EQ(
          AddSourceToArchive(run_->run(), SourceFile::Open(c.source, SourceFile::LastLink::refused),
                             c.name, L"", c.namedBy),
          win::ERROR_NOT_ENOUGH_MEMORY);
      FailCoderAllocationForTesting(0);
      EXPECT_TRUE(log.has("[error", "'" + unicode::wide_to_utf8(c.name) + "' not added (8)"))
          << log.text();
    }
    EXPECT_EQ(met.counts()[platform::shortage::memory], 3u);
  }
  const auto noted = [&] {
    std::vector<std::pair<std::wstring, std::uint32_t>> names;
    for (const UnaddedFile& file : run_->run().UnsavedFiles())
      names.emplace_back(file.path, file.code);
    return names;
  };
  EXPECT_EQ(noted(), (std::vector<std::pair<std::wstring, std::uint32_t>>{
                         {L"small.txt", win::ERROR_NOT_ENOUGH_MEMORY},
                         {L"large.log", win::ERROR_NOT_ENOUGH_MEMORY}}));
  for (const auto& c : cases) EXPECT_EQ(add(c.name, c.source), 0u);
  EXPECT_TRUE(noted().empty());
  EXPECT_EQ(closeAndRead(), (Entries{{"small.txt", "small"},
                                     {"large.log", std::string(20000, 'l')},
                                     {"attached.txt", "small"}}));
}

// Memory that the add itself needs, outside the package's writer (here the
// first room of the package's table of names, 8 KiB), keeps the entry out as
// its compressor's does: the add answers 8 and the entry is named; its name
// stays free, and a later add of it goes in.
TEST_F(ArchiveRegistryTest, MemoryTheAddItselfNeedsKeepsTheEntryOutNamed) {
  if (!testing::RefusedAllocation::usable()) GTEST_SKIP() << "operator new cannot be replaced here";
  testing::EngineLog log;
  const std::wstring small = folder_.write("small.txt", "small");
  const SourceFile source = SourceFile::Open(small, SourceFile::LastLink::refused);
  {
    const testing::ProgramNewHandler handler;
    const platform::shortage_scope met;
    const testing::RefusedAllocation refusal(8 * 1024);
    EXPECT_EQ(AddSourceToArchive(run_->run(), source, L"small.txt", L""),
              win::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(refusal.refused());
    EXPECT_EQ(met.counts()[platform::shortage::memory], 1u);
  }
  EXPECT_TRUE(log.has("[error", "'small.txt' not added (8)")) << log.text();
  std::vector<std::pair<std::wstring, std::uint32_t>> noted;
  for (const UnaddedFile& file : run_->run().UnsavedFiles())
    noted.emplace_back(file.path, file.code);
  EXPECT_EQ(noted, (std::vector<std::pair<std::wstring, std::uint32_t>>{
                       {L"small.txt", win::ERROR_NOT_ENOUGH_MEMORY}}));
  EXPECT_FALSE(PackageHolds(L"small.txt"));
  EXPECT_EQ(add(L"small.txt", small), 0u);
  EXPECT_TRUE(run_->run().UnsavedFiles().empty());
  EXPECT_EQ(closeAndRead(), (Entries{{"small.txt", "small"}}));
}

TEST_F(ArchiveRegistryTest, NoOpenArchiveIsReportedAndFreesTheName) {
  const std::wstring source = folder_.write("late.txt", "late");
  std::unique_ptr<ZipWriter> held = std::move(archive().archive());
  EXPECT_EQ(add(L"late.txt", source), win::ERROR_INVALID_HANDLE);
  archive().archive() = std::move(held);
  EXPECT_EQ(add(L"late.txt", source), 0u);
  EXPECT_EQ(closeAndRead(), (Entries{{"late.txt", "late"}}));
}

TEST_F(ArchiveRegistryTest, LongPathsAreNeverCutAndATooLongNameIsRefusedAndLogged) {
  std::string deep = "deep";
  while (deep.size() < 300) deep += "/" + std::string(40, 'd');
  const std::wstring source = folder_.write(deep + "/file.txt", "deep");
  const std::wstring sourceWide = source;
  ASSERT_GT(sourceWide.size(), 300u);
  const std::wstring archiveFolder = sourceWide.substr(1, sourceWide.rfind(L'/'));
  EXPECT_EQ(add(L"file.txt", source, archiveFolder.c_str()), 0u);
  EXPECT_EQ(add(L"file.txt", source, L"copied/"), 0u);

  testing::EngineLog log;
  const std::wstring huge(70000, L'n');
  EXPECT_EQ(add(huge, source), win::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(log.has("[error", "ZIP error: "));

  const Entries entries = closeAndRead();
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
  const std::uint32_t before = state().filesAdded.load();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::wstring entry = std::to_wstring(t) + L"-" + std::to_wstring(i) + L".txt";
        if (add(entry, sources[i], L"many/") != 0) ++failures;
        // Every thread also races for the same shared names.
        if (add(L"shared-" + std::to_wstring(i) + L".txt", sources[i], L"many/") != 0) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(state().filesAdded.load() - before, kThreads * kFiles + kFiles);
  const Entries entries = closeAndRead();
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kFiles + kFiles));
  std::map<std::string, std::string> byName(entries.begin(), entries.end());
  EXPECT_EQ(byName.size(), entries.size());
  EXPECT_EQ(byName["many/7-39.txt"], "39");
  EXPECT_EQ(byName["many/shared-12.txt"], "12");
  EXPECT_TRUE(workContent().empty());
}

TEST_F(ArchiveRegistryTest, TheCommentIsStoredWithItsMarkAsGiven) {
  EXPECT_EQ(AddCommentFile(L"E-mail: a@b\r\nKommentar: gr\u00fc\u00dfe"), 0u);
  EXPECT_EQ(closeAndRead(), (Entries{{"info/comment.txt",
                                      "\xEF\xBB\xBF"
                                      "E-mail: a@b\r\nKommentar: gr\xC3\xBC\xC3\x9F"
                                      "e"}}));
  EXPECT_TRUE(workContent().empty());
}

}  // namespace
}  // namespace vrl::support_fwk
