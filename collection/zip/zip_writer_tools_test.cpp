// Archives of the zip writer as other programs see them: Info-ZIP's
// "unzip -t", p7zip's "7z t", libarchive's "bsdtar -tvf" (where installed)
// and Python's zipfile must accept each one, and Python must read back
// exactly the data of every entry.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

#include "collection/zip/source_file.h"
#include "collection/zip/zip_writer.h"
#include "core/testing/child_output.h"
#include "core/testing/pe_builder.h"
#include "core/testing/temp_folder.h"

namespace vrl::support_fwk {
namespace {

using testing::run_child;
using testing::TempFolder;

// Compares every entry of the archive, in order, with the manifest's lines
// "name<TAB>source": a file path, "empty", or "zeros:<count>".
constexpr const char* kReadBack = R"(import sys, zipfile
archive, manifest = sys.argv[1], sys.argv[2]
want = [l.rstrip('\n').split('\t') for l in open(manifest, encoding='utf-8')]
piece = 1 << 24
zero = bytes(piece)
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    if [i.filename for i in infos] != [n for n, _ in want]:
        sys.exit('names differ: %r' % [i.filename for i in infos][:3])
    for info, (name, source) in zip(infos, want):
        with z.open(info) as f:
            if source.startswith('zeros:'):
                left = int(source[6:])
                while left:
                    chunk = f.read(min(piece, left))
                    if not chunk or chunk != (zero if len(chunk) == piece else zero[:len(chunk)]):
                        sys.exit('bad zeros in ' + name)
                    left -= len(chunk)
                if f.read(1):
                    sys.exit('too long: ' + name)
            elif source == 'empty':
                if f.read() != b'':
                    sys.exit('not empty: ' + name)
            else:
                with open(source, 'rb') as s:
                    while True:
                        a, b = f.read(piece), s.read(piece)
                        if a != b:
                            sys.exit('data differ: ' + name)
                        if not a:
                            break
print('OK')
)";

bool HaveTool(const std::string& tool) {
  return run_child("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

class ZipTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"unzip", "7z", "python3"}) {
      if (!HaveTool(tool))
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    t_.write("readback.py", kReadBack);
  }

  // Expects all three programs to accept the archive and Python to read
  // back the manifest's data. "unzip -t" tests the entries `unzipTests`
  // names, or all of them.
  void ExpectAccepted(const std::string& archive,
                      const std::vector<std::pair<std::string, std::string>>& manifest,
                      const std::vector<std::string>& unzipTests = {}) {
    {
      std::ofstream out(t_.native("manifest.txt"), std::ios::binary);
      for (const auto& [name, source] : manifest) out << name << '\t' << source << '\n';
    }
    std::string names;
    for (const std::string& name : unzipTests) names += " '" + name + "'";
    const auto unzip = run_child("unzip -tqq '" + archive + "'" + names + " 2>&1");
    EXPECT_EQ(unzip.status, 0) << Joined(unzip.lines);
    const auto sevenzip = run_child("7z t '" + archive + "' 2>&1");
    EXPECT_EQ(sevenzip.status, 0) << Joined(sevenzip.lines);
    // libarchive reads the local headers as a stream: each must announce the
    // data that follows it. Newer in the dependencies than the others, so
    // only where it is installed.
    if (HaveTool("bsdtar")) {
      const auto bsdtar = run_child("bsdtar -tvf '" + archive + "' 2>&1");
      EXPECT_EQ(bsdtar.status, 0) << Joined(bsdtar.lines);
      EXPECT_EQ(bsdtar.lines.size(), manifest.size()) << Joined(bsdtar.lines);
    }
    const auto python = run_child("python3 '" + t_.native("readback.py") + "' '" + archive + "' '" +
                                  t_.native("manifest.txt") + "' 2>&1");
    EXPECT_EQ(python.status, 0) << Joined(python.lines);
    EXPECT_EQ(Joined(python.lines), "OK");
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
    return s.size() > 2000 ? s.substr(0, 2000) : s;
  }

  // A small tree of the kinds of file a package holds.
  std::vector<std::pair<std::string, std::string>> WriteTree() {
    std::mt19937 rng(5);
    std::string random(300 * 1024, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < 200 * 1024)
      text += "2026-12-13 10:15:31 [info] support_fwk: collected\r\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"info/comment.txt",
         "\xEF\xBB\xBF"
         "e-mail: someone\r\nticket: 1\r\n"},
        {"logs/big.log", text},
        {"logs/empty.txt", ""},
        {"dumps/random.bin", random},
        {"attachments/old.zip", random.substr(0, 70'000)},
        {"tools/runvale.exe", testing::AsString(testing::BuildPe({}))},
    };
    std::vector<std::pair<std::string, std::string>> manifest;
    for (const auto& [name, content] : files) {
      t_.write("src/" + name, content);
      manifest.emplace_back(name, t_.native("src/" + name));
    }
    return manifest;
  }

  // Streamed by AddFile, or prepared and appended, spilling past a small
  // memory bound into files of the spill folder.
  void AddAll(ZipWriter& writer, const std::vector<std::pair<std::string, std::string>>& manifest,
              bool prepared = false) {
    if (prepared) {
      writer.SetMemoryBoundForTesting(64 * 1024);
      writer.SetSpillFolder(t_.mkdir("spill"));
    }
    for (const auto& [name, source] : manifest) {
      if (!prepared) {
        ASSERT_EQ(writer.AddFile(to_wide_utf8(name), to_wide_utf8(source)), ZipOk) << name;
        continue;
      }
      PreparedZipEntry entry;
      ASSERT_EQ(writer.Prepare(
                    to_wide_utf8(name),
                    SourceFile::Open(to_wide_utf8(source), SourceFile::LastLink::refused), entry),
                ZipOk)
          << name;
      ASSERT_EQ(writer.Append(entry), ZipOk) << name;
    }
  }

  TempFolder t_;
};

TEST_F(ZipTools, AcceptClassicAndZip64SwitchArchives) {
  const auto manifest = WriteTree();
  for (const bool prepared : {false, true}) {
    for (const bool zip64 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "zip64 " << zip64 << ", prepared " << prepared);
      const std::string archive = t_.native(std::string(prepared ? "prepared-" : "") +
                                            (zip64 ? "switch.zip" : "classic.zip"));
      auto writer = ZipWriter::Create(to_wide_utf8(archive), zip64, nullptr);
      ASSERT_NE(writer, nullptr);
      AddAll(*writer, manifest, prepared);
      ASSERT_EQ(writer->End(), ZipOk);
      ExpectAccepted(archive, manifest);
    }
  }
}

TEST_F(ZipTools, ReadUtf8NamesAsWritten) {
  const std::wstring source = t_.write("f.txt", "content");
  const std::vector<std::string> names = {
      "Gr\xc3\xbc\xc3\x9f"
      "e/\xc3\xa9t\xc3\xa9.txt",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.log",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt",
      "emoji-\xf0\x9f\x98\x80.txt",
      "ascii.txt",
  };
  const std::string archive = t_.native("names.zip");
  auto writer = ZipWriter::Create(to_wide_utf8(archive), false, nullptr);
  std::vector<std::pair<std::string, std::string>> manifest;
  for (const auto& name : names) {
    ASSERT_EQ(writer->AddFile(to_wide_utf8(name), source), ZipOk);
    manifest.emplace_back(name, t_.native("f.txt"));
  }
  ASSERT_EQ(writer->End(), ZipOk);
  ExpectAccepted(archive, manifest);
  // Info-ZIP lists the names as UTF-8 only when bit 11 says so.
  const auto listing = run_child("unzip -Z1 '" + archive + "'");
  EXPECT_EQ(listing.lines, names);
}

TEST_F(ZipTools, Accept65536EntriesWithoutTheSwitch) {
  // Empty entries keep the three readers' work to the directory itself.
  const std::wstring source = t_.write("f.txt", "");
  const std::string archive = t_.native("many.zip");
  auto writer = ZipWriter::Create(to_wide_utf8(archive), false, nullptr);
  std::vector<std::pair<std::string, std::string>> manifest;
  for (int i = 0; i < 65'536; ++i) {
    const std::string name = "e/" + std::to_string(i) + ".txt";
    ASSERT_EQ(writer->AddFile(to_wide_utf8(name), source), ZipOk);
    manifest.emplace_back(name, "empty");
  }
  ASSERT_EQ(writer->End(), ZipOk);
  ExpectAccepted(archive, manifest);
}

TEST_F(ZipTools, AcceptAnArchiveCutOffByCancel) {
  const auto manifest = WriteTree();
  ZipProgress state;
  const std::string archive = t_.native("cancelled.zip");
  auto writer = ZipWriter::Create(to_wide_utf8(archive), false, &state);
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    if (i == 2) state.cancel = 1;
    ASSERT_EQ(writer->AddFile(to_wide_utf8(manifest[i].first), to_wide_utf8(manifest[i].second)),
              ZipOk);
    expected.emplace_back(manifest[i].first, i < 2 ? manifest[i].second : "empty");
  }
  ASSERT_EQ(writer->End(), ZipOk);
  EXPECT_EQ(state.filesAdded.load(), manifest.size());
  ExpectAccepted(archive, expected);
}

TEST_F(ZipTools, AcceptAnArchiveWhoseWriteFailedMidwayUnderAFileSizeLimit) {
  const std::wstring small = t_.write("small.txt", "small file\n");
  std::mt19937 rng(9);
  std::string random(1 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  const std::wstring big = t_.write("big.bin", random);
  const std::string archive = t_.native("limited.zip");

  // The limit applies to the whole process, so a child writes the archive.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{256 * 1024, 256 * 1024};
    std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto writer = ZipWriter::Create(to_wide_utf8(archive), false, nullptr);
    if (writer == nullptr) ::_exit(11);
    const ZipResult results[] = {writer->AddFile(L"a.txt", small), writer->AddFile(L"b.bin", big),
                                 writer->AddFile(L"c.txt", small), writer->End()};
    const bool as_expected = results[0] == ZipOk && results[1] == ZipWriteFailed &&
                             results[2] == ZipOk && results[3] == ZipOk;
    ::_exit(as_expected ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the adds did not answer ok, write failed, ok, ok";
  ExpectAccepted(archive, {{"a.txt", t_.native("small.txt")}, {"c.txt", t_.native("small.txt")}});
}

// HEAVY: writes and reads back a 4 GiB archive. One entry of 4 GiB + 1 MiB
// from a sparse file of zeros, stored (".gz" suffix) because deflating
// 4 GiB at level 8 alone takes a minute, then a small entry whose local
// header starts past 4 GiB: Zip64 fields for the size of the first, the
// offset of the second and the directory's end records, all in an archive
// without the switch. The archive goes to a file system in memory when that
// has room, so that the disk's write-back does not set the pace. Every
// reader reads every Zip64 record; the 4 GiB of data are read through by
// 7-Zip and Python (each checks their CRC, Python each byte), not a third
// time by Info-ZIP, whose CRC is the slowest of the three (most of this
// case's time on a loaded machine): it lists both entries' sizes and tests
// the entry past 4 GiB.
TEST_F(ZipTools, HeavyEntryOver4GiBFromASparseFileOfZeros) {
  constexpr std::uint64_t size = (4ull << 30) + (1 << 20);
  const std::string memory = testing::memory_temp_base();
  struct statvfs shm {};
  const bool in_memory = ::statvfs(memory.c_str(), &shm) == 0 &&
                         std::uint64_t{shm.f_bavail} * shm.f_frsize > size + (1ull << 30);
  const TempFolder out(in_memory ? memory : testing::temp_base());

  // The source beside the archive: a hole in memory reads as the zero page,
  // where a disk's file system fills a page of the cache for each 4 KiB of
  // it (half the writer's time).
  { std::ofstream(out.native("zeros.gz")); }
  ASSERT_EQ(::truncate(out.native("zeros.gz").c_str(), size), 0);
  const std::wstring small = t_.write("small.txt", "after the big one\n");
  const std::string archive = out.native("big.zip");
  auto writer = ZipWriter::Create(to_wide_utf8(archive), false, nullptr);
  ASSERT_EQ(writer->AddFile(L"zeros.gz", out.path("zeros.gz")), ZipOk);
  ASSERT_EQ(writer->AddFile(L"small.txt", small), ZipOk);
  ASSERT_EQ(writer->End(), ZipOk);
  EXPECT_GT(writer->position(), size);
  // zipinfo's line of the big entry: "<mode> 2.0 unx <size> <type> <compressed
  // size> stor <date> <time> zeros.gz", both sizes its own.
  const auto listing = run_child("unzip -Zl '" + archive + "' 2>&1");
  EXPECT_EQ(listing.status, 0) << Joined(listing.lines);
  const std::string bytes = " " + std::to_string(size) + " ";
  EXPECT_TRUE(std::any_of(listing.lines.begin(), listing.lines.end(), [&](const std::string& line) {
    const std::size_t first = line.find(bytes);
    return first != std::string::npos && line.find(bytes, first + 1) != std::string::npos &&
           line.find(" stor ") != std::string::npos && line.size() > 9 &&
           line.substr(line.size() - 9) == " zeros.gz";
  })) << Joined(listing.lines);
  ExpectAccepted(
      archive,
      {{"zeros.gz", "zeros:" + std::to_string(size)}, {"small.txt", t_.native("small.txt")}},
      {"small.txt"});
}

}  // namespace
}  // namespace vrl::support_fwk
