/*
 * Tests a ZIP archive writer by building archives in memory or in a temporary folder and reading
 * them back. MemoryOutput sends each write into a string that Archive owns, can cut writes short
 * or fail them, and lets End's bytes be parsed by ReadZip or compared with hex layouts built by
 * Hex and Le. The golden tests pin whole headers and end records. The other tests cover entry
 * methods, attributes, times and names, refused inputs, rollback after failed writes, reads,
 * memory or truncation, prepared and spilled entries, cancelling, many entries, package creation
 * and the C-style entry points.
 */
#include "collection/zip/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "collection/zip/testing/zip_inspect.h"
#include "core/files/files.h"
#include "core/testing/pe_builder.h"
#include "core/testing/temp_folder.h"
#include "platform/testing/allocation_failures.h"
#include "platform/unicode.h"

namespace vrl::support_fwk {
namespace {

using testing::EntryData;
using testing::LocalHeader;
using testing::ReadZip;
using testing::TempFolder;
using testing::ZipView;

// An archive in memory whose writes can be made short or failing.
class MemoryOutput : public ZipOutput {
 public:
  // Holds a reference to a string owned elsewhere, so the string must outlive this output and
  // every writer that owns it.
  explicit MemoryOutput(std::string& bytes) : bytes_(bytes) {}
  // Writes at most min(size, maxPiece, limit - offset) bytes and returns that count, so a caller
  // must loop on short writes; for example limit 100, offset 90 and size 50 write 10 bytes and
  // return 10.
  std::ptrdiff_t WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
    // A write that starts at or past the limit writes nothing, sets EFBIG and returns -1, which is
    // how the tests make a phase fail.
    if (offset >= limit) {
      errno = EFBIG;
      return -1;
    }
    size = std::min<std::size_t>({size, maxPiece, static_cast<std::size_t>(limit - offset)});
    // A write past the end grows the string, and any gap before the offset is zero-filled by
    // resize.
    if (bytes_.size() < offset + size) bytes_.resize(offset + size);
    std::memcpy(bytes_.data() + offset, data, size);
    return static_cast<std::ptrdiff_t>(size);
  }
  // Truncate is how the writer cuts off a failed entry; failTruncate makes that cut fail so the
  // sticky error path can be tested.
  bool Truncate(std::uint64_t size) override {
    if (failTruncate) return false;
    bytes_.resize(size);
    return true;
  }
  bool Close() override { return true; }

  std::uint64_t limit = UINT64_MAX;  // writes at or past it fail, as with RLIMIT_FSIZE
  std::size_t maxPiece = SIZE_MAX;   // every write is cut to this size
  bool failTruncate = false;

 private:
  std::string& bytes_;
};

// Wires a ZipWriter to a MemoryOutput over bytes; output is a borrowed pointer into the writer's
// own output, valid while writer lives, so tests can move limits between calls.
struct Archive {
  // By the time the constructor body runs, bytes already exists, so the MemoryOutput can take a
  // reference to it.
  explicit Archive(bool zip64 = false, ZipProgress* state = nullptr) {
    auto out = std::make_unique<MemoryOutput>(bytes);
    output = out.get();
    writer = std::make_unique<ZipWriter>(std::move(out), zip64, state);
  }
  // Ends the archive, expecting ZipOk, and parses the bytes so tests can check entries, flags and
  // offsets.
  ZipView End() {
    EXPECT_EQ(writer->End(), ZipOk);
    return ReadZip(bytes);
  }
  // Declared before writer, so it is destroyed after it; the writer's destructor can still end the
  // archive and write here.
  std::string bytes;
  MemoryOutput* output = nullptr;
  std::unique_ptr<ZipWriter> writer;
};

// Hex bytes with spaces for reading; "{name}" stands for the little-endian
// bytes given for it.
std::string Hex(const std::string& text, const std::map<std::string, std::string>& values = {}) {
  // Each space-separated word is either a run of hex digit pairs or a braced name; for example
  // Hex("0a00 {x}", {{"x", "\x01"}}) gives the three bytes 0x0a, 0x00, 0x01.
  std::string out;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (word.front() == '{') {
      // Strips the braces and looks up the name; values.at throws for a name that was not given,
      // so a mistyped placeholder fails loudly.
      out += values.at(word.substr(1, word.size() - 2));
      continue;
    }
    // Takes two digits at a time; a word with an odd count drops its last digit.
    for (std::size_t i = 0; i + 1 < word.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Emits the low `bytes` bytes of v, least significant first; Le(0x1234, 4) gives 34 12 00 00.
std::string Le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Fixed times so that the DOS time and the extended timestamps in the golden bytes never change
// between runs.
constexpr std::int64_t kModified = 1622542531;  // 2021-06-01 10:15:31 UTC
constexpr std::int64_t kAccessed = 1600000000;

// Writes the file, sets its mode, then sets the access and modification times; the order matters
// because the write itself would move the times.
std::wstring WriteWithTimes(const TempFolder& t, const std::string& name,
                            const std::string& content, mode_t mode = 0644) {
  const std::wstring path = t.write(name, content);
  ::chmod(t.native(name).c_str(), mode);
  // utimensat takes access time first, then modification time.
  const timespec times[2] = {{kAccessed, 0}, {kModified, 0}};
  ::utimensat(AT_FDCWD, t.native(name).c_str(), times, 0);
  return path;
}

// The creation time the writer takes for the file, as 4 bytes.
std::string CreatedBytes(const std::wstring& path) {
  // Reads the creation time the same way the writer does, so the expected bytes follow the file
  // system rather than a fixed value.
  files::file_information info;
  EXPECT_TRUE(files::get_file_information(files::open_file(path), info));
  // Turns 100-ns ticks since the FILETIME epoch into whole Unix seconds; a creation_time of the
  // offset plus 50,000,000 gives 5, stored as 05 00 00 00.
  return Le((info.creation_time - 116444736000000000ull) / 10'000'000, 4);
}

// data.gz ends in a stored suffix, so its ten bytes go in unchanged, while hello.txt is deflated
// to x bytes, a size the test reads back rather than fixes.
TEST(ZipWriterGolden, StoredAndDeflatedEntryHeadersAndEndRecord) {
  TempFolder t;
  const std::wstring stored = WriteWithTimes(t, "data.gz", "0123456789");
  const std::wstring deflated = WriteWithTimes(t, "hello.txt", "hello hello hello hello\n");
  ZipProgress state;
  Archive a(false, &state);
  ASSERT_EQ(a.writer->AddFile(L"data.gz", stored), ZipOk);
  ASSERT_EQ(a.writer->AddFile(L"hello.txt", deflated), ZipOk);
  const ZipView v = a.End();
  EXPECT_EQ(state.filesAdded.load(), 2u);
  ASSERT_EQ(v.entries.size(), 2u);
  // The deflated size depends on zlib's output, so it is taken from the archive and spliced into
  // the expected headers as {x}.
  const std::uint32_t x = v.entries[1].compressed32;
  const std::map<std::string, std::string> values = {{"c1", CreatedBytes(stored)},
                                                     {"c2", CreatedBytes(deflated)},
                                                     {"x", Le(x, 4)},
                                                     {"dir", Le(120 + x, 4)}};

  // The stored entry's local header is followed by its ten data bytes, 64 bytes in all.
  const std::string local1 =
      Hex("504b0304 1400 0000 0000 ef51 c152 c6c784a6 0a000000 0a000000 0700 1100"
          " 646174612e677a 5554 0d00 07 c308b660 00105e5f {c1} 30313233343536373839",
          values);
  // This header has no data bytes in it; the x deflated bytes follow it at offset 120.
  const std::string local2 =
      Hex("504b0304 1400 0200 0800 ef51 c152 0088590b {x} 18000000 0900 1100"
          " 68656c6c6f2e747874 5554 0d00 07 c308b660 00105e5f {c2}",
          values);
  const std::string central =
      Hex("504b0102 170b 1400 0000 0000 ef51 c152 c6c784a6 0a000000 0a000000 0700 0900 0000 0000"
          " 0000 00008081 00000000 646174612e677a 5554 0500 07 c308b660"
          " 504b0102 170b 1400 0200 0800 ef51 c152 0088590b {x} 18000000 0900 0900 0000 0000"
          " 0100 00008081 40000000 68656c6c6f2e747874 5554 0500 07 c308b660"
          " 504b0506 0000 0000 0200 0200 7e000000 {dir} 0000",
          values);
  // The total size proves nothing extra lies between the parts compared below.
  ASSERT_EQ(a.bytes.size(), 120 + x + central.size());
  EXPECT_EQ(a.bytes.substr(0, 64), local1);
  EXPECT_EQ(a.bytes.substr(64, 56), local2);
  EXPECT_EQ(a.bytes.substr(120 + x), central);
  // The deflated bytes are checked by unpacking them, since their exact form is zlib's.
  EXPECT_EQ(EntryData(a.bytes, v.entries[1]), "hello hello hello hello\n");
}

// In zip64 mode a single small entry still gets the zip64 layout, with 32-bit size fields set to
// all ones and the real sizes in an extra field.
TEST(ZipWriterGolden, HundredByteEntryInAZip64SwitchArchive) {
  TempFolder t;
  std::string content;
  // Bytes 0 to 99, so the uncompressed size in the extra field is 100.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>(i));
  const std::wstring path = WriteWithTimes(t, "e.bin", content);
  Archive a(true);
  ASSERT_EQ(a.writer->AddFile(L"e.bin", path), ZipOk);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 1u);
  const std::uint32_t x = v.entries[0].compressed32;
  const std::map<std::string, std::string> values = {{"c", CreatedBytes(path)},
                                                     {"x", Le(x, 4)},
                                                     {"x64", Le(x, 8)},
                                                     {"dir", Le(72 + x, 8)},
                                                     {"z64", Le(144 + x, 8)}};

  EXPECT_EQ(a.bytes.substr(0, 72),
            Hex("504b0304 2d00 0200 0800 ef51 c152 f532c958 ffffffff ffffffff 0500 2500"
                " 652e62696e 5554 0d00 07 c308b660 00105e5f {c}"
                " 0100 1000 6400000000000000 {x64}",
                values));
  EXPECT_EQ(a.bytes.substr(72 + x),
            Hex("504b0102 170b 2d00 0200 0800 ef51 c152 f532c958 {x} ffffffff 0500 1500 0000"
                " 0000 0100 00008081 00000000 652e62696e 5554 0500 07 c308b660"
                " 0100 0800 6400000000000000"
                " 504b0606 2c00000000000000 170b 2d00 00000000 00000000"
                " 0100000000000000 0100000000000000 4800000000000000 {dir}"
                " 504b0607 00000000 {z64} 01000000"
                " 504b0506 0000 0000 0100 0100 ffffffff ffffffff 0000",
                values));
  EXPECT_EQ(EntryData(a.bytes, v.entries[0]), content);
}

// With no entries, a classic archive is only its 22-byte end record, and a zip64 one is the zip64
// end record, its locator and the classic end record with saturated fields.
TEST(ZipWriterGolden, AnEmptyArchiveIsItsEndRecords) {
  Archive classic;
  classic.End();
  EXPECT_EQ(classic.bytes, Hex("504b0506 0000 0000 0000 0000 00000000 00000000 0000"));
  Archive zip64(true);
  zip64.End();
  EXPECT_EQ(zip64.bytes,
            Hex("504b0606 2c00000000000000 170b 2d00 00000000 00000000 0000000000000000"
                " 0000000000000000 0000000000000000 0000000000000000"
                " 504b0607 00000000 0000000000000000 01000000"
                " 504b0506 0000 0000 0000 0000 ffffffff ffffffff 0000"));
}

// Matching ignores case but needs the suffix at the very end of the name: x.gz.txt and a directory
// named dir.zip do not count, and near-misses such as a.zi or a.gzip are deflated.
TEST(ZipWriterEntries, ArchiveSuffixesAreStoredOthersDeflated) {
  struct Case {
    const char* name;
    bool stored;
  } cases[] = {
      {"a.Z", true},        {"a.z", true},       {"A.ZIP", true},      {"b.zoo", true},
      {"c.Arc", true},      {"d.lzh", true},     {"e.arj", true},      {"x.tar.gz", true},
      {".tgz", true},       {"x.gz.txt", false}, {"x.zip.bak", false}, {"noext", false},
      {"dir.zip/f", false}, {"a.rar", false},    {"a.zi", false},      {"a.gzip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStoredName(c.name), c.stored) << c.name;

  TempFolder t;
  const std::wstring path = t.write("f", std::string(1000, 'z'));
  Archive a;
  // Both entries hold 1000 'z' bytes, so only the name decides the method.
  ASSERT_EQ(a.writer->AddFile(L"logs/Old.ZIP", path), ZipOk);
  ASSERT_EQ(a.writer->AddFile(L"logs/old.zip.txt", path), ZipOk);
  const ZipView v = a.End();
  EXPECT_EQ(v.entries[0].name, "logs/Old.ZIP");
  // Stored means method 0 with flags 0; deflated means method 8 with flag bit 2 set, as the golden
  // headers also show.
  EXPECT_EQ(v.entries[0].method, 0);
  EXPECT_EQ(v.entries[0].flags, 0);
  EXPECT_EQ(v.entries[0].internal, 0);
  EXPECT_EQ(v.entries[1].method, 8);
  EXPECT_EQ(v.entries[1].flags, 2);
  for (const auto& e : v.entries) EXPECT_EQ(EntryData(a.bytes, e), std::string(1000, 'z'));
}

TEST(ZipWriterEntries, ExternalAttributesFromModeNameAndProgramTest) {
  // A built PE image, then copies changed at offset 0x40: one with an NE signature, one with an
  // unknown one, one cut just after the header's start, and a bare MZ stub.
  const auto pe = testing::AsString(testing::BuildPe({}));
  std::string ne = pe;
  ne[0x40 + 1] = 'E';
  ne[0x40] = 'N';
  std::string bad_signature = pe;
  bad_signature[0x40] = 'X';
  std::string short_header = pe.substr(0, 0x40 + 52);  // H + 52 == size
  std::string tiny_mz = "MZ" + std::string(60, '\0');  // too short for the header offset
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    mode_t mode;
    std::uint32_t external;
  } cases[] = {
      {"read-only", "r.txt", "x", 0444, 0x8100'0001},
      {"writable", "w.txt", "x", 0644, 0x8180'0000},
      {"hidden", ".h", "x", 0600, 0x8180'0002},
      {"program", "p.exe", pe, 0644, 0x81C0'0000},
      {"read-only program", "q.dll", pe, 0555, 0x8140'0001},
      {"NE signature", "n.exe", ne, 0644, 0x81C0'0000},
      {"unknown signature", "b.exe", bad_signature, 0644, 0x8180'0000},
      {"header offset too near the end", "s.exe", short_header, 0644, 0x8180'0000},
      {"MZ and nothing more", "m.exe", tiny_mz, 0755, 0x8180'0000},
  };
  TempFolder t;
  Archive a;
  // All cases go into one archive, so entries[i] matches cases[i] by the order of the adds.
  for (const auto& c : cases) {
    const std::wstring path = t.write(c.name, c.content);
    ::chmod(t.native(c.name).c_str(), c.mode);
    ASSERT_EQ(a.writer->AddFile(to_wide_utf8(c.name), path), ZipOk) << c.what;
  }
  const ZipView v = a.End();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(v.entries[i].external, cases[i].external) << cases[i].what;
}

TEST(ZipWriterEntries, DosTimesAreUtcAndClampedToTheirRange) {
  constexpr std::uint64_t epoch = 116444736000000000ull;
  // Builds a FILETIME from Unix seconds: 10,000,000 ticks per second plus the offset between the
  // two epochs.
  const auto at = [](std::int64_t unix_seconds) {
    return static_cast<std::uint64_t>(unix_seconds * 10'000'000 + 116444736000000000ll);
  };
  constexpr std::uint32_t first = 0x0021'0000;  // 1980-01-01 00:00:00
  // The largest value the bit fields hold: year field 127, month 12, day 31, hour 23, minute 59
  // and 29 two-second units.
  constexpr std::uint32_t last = (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  struct Case {
    const char* what;
    std::uint64_t filetime;
    std::uint32_t dos;
  } cases[] = {
      {"10:15:31", at(kModified), (41u << 9 | 6u << 5 | 1u) << 16 | (10u << 11 | 15u << 5 | 15u)},
      {"leap day", at(1709164800), (44u << 9 | 2u << 5 | 29u) << 16},
      {"1980-01-01 00:00:00", at(315532800), first},
      {"one second before 1980", at(315532799), first},
      {"1970", epoch, first},
      {"1601", 0, first},
      {"2107-12-31 23:59:59", at(4354819199), last},
      {"2108-01-01", at(4354819200), last},
      {"the largest FILETIME", static_cast<std::uint64_t>(INT64_MAX), last},
  };
  // Every time before the DOS range gives `first` and every time after it gives `last`, so no
  // value wraps.
  for (const auto& c : cases) EXPECT_EQ(DosDateTime(c.filetime), c.dos) << c.what;
}

TEST(ZipWriterEntries, NamesAreUtf8WithBit11OnlyWhenNotAscii) {
  TempFolder t;
  const std::wstring path = t.write("f", "data");
  struct Case {
    std::wstring name;
    std::string stored;
    std::uint16_t utf8_flag;
  } cases[] = {
      // "\\" is a character of a Linux name, never a separator.
      {L"plain\\name.txt", "plain\\name.txt", 0},
      {L"d\\..\\..\\tmp/evil.log", "d\\..\\..\\tmp/evil.log", 0},
      {L"a/..b/c..", "a/..b/c..", 0},
      {L"D\u00fcsseldorf/\u30d5\u30a1\u30a4\u30eb.txt",
       "D\xc3\xbc"
       "sseldorf/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt",
       0x0800},
      {L"emoji-\U0001F600.log", "emoji-\xf0\x9f\x98\x80.log", 0x0800},
      // A byte of an undecodable file name leaves as U+FFFD.
      {std::wstring(L"bad-") + wchar_t(0xDC80 + 0xFF), "bad-\xef\xbf\xbd", 0x0800},
      {std::wstring(300, L'n'), std::string(300, 'n'), 0},
      {std::wstring(0xFFFF, L'm'), std::string(0xFFFF, 'm'), 0},
  };
  Archive a;
  // Every source holds "data" and no name ends in a stored suffix, so every entry is deflated and
  // has flag bit 2.
  for (const auto& c : cases) ASSERT_EQ(a.writer->AddFile(c.name, path), ZipOk);
  const ZipView v = a.End();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& e = v.entries[i];
    EXPECT_EQ(e.name, cases[i].stored);
    EXPECT_EQ(e.flags, 0x0002 | cases[i].utf8_flag);
    // The local header must repeat the central flags (at offset 6) and the name (from offset 30).
    const std::string local = LocalHeader(a.bytes, e);
    EXPECT_EQ(testing::le(local, 6, 2), e.flags);
    EXPECT_EQ(local.substr(30, e.name.size()), e.name);
  }
}

TEST(ZipWriterEntries, RefusedNamesAndSourcesAddNothing) {
  TempFolder t;
  const std::wstring path = t.write("f", "data");
  t.mkdir("dir");
  ASSERT_EQ(::mkfifo(t.native("fifo").c_str(), 0600), 0);
  ZipProgress state;
  Archive a(false, &state);
  // An empty name, 0x10000 ASCII characters, and 0x8000 copies of a two-byte UTF-8 character
  // (0x10000 bytes) are all too long or empty.
  EXPECT_EQ(a.writer->AddFile(L"", path), ZipBadArguments);
  EXPECT_EQ(a.writer->AddFile(std::wstring(0x10000, L'n'), path), ZipBadArguments);
  EXPECT_EQ(a.writer->AddFile(std::wstring(0x8000, L'\u00e9'), path), ZipBadArguments);
  // No entry may unpack outside its folder.
  for (const wchar_t* name : {L"..", L"a/../../b", L"./a", L"a/.", L"/etc/x", L"a//b", L"a/"})
    EXPECT_EQ(a.writer->AddFile(name, path), ZipBadArguments) << unicode::wide_to_utf8(name);
  // A missing path, a directory and a FIFO all fail to open; the FIFO would otherwise block a
  // read.
  EXPECT_EQ(a.writer->AddFile(L"missing", t.path("missing")), ZipOpenFailed);
  EXPECT_EQ(a.writer->AddFile(L"dir", t.path("dir")), ZipOpenFailed);
  EXPECT_EQ(a.writer->AddFile(L"fifo", t.path("fifo")), ZipOpenFailed);
  // The writer's own open never follows a link.
  ASSERT_EQ(::symlink(t.native("f").c_str(), t.native("link").c_str()), 0);
  EXPECT_EQ(a.writer->AddFile(L"link", t.path("link")), ZipOpenFailed);
  // A default SourceFile holds no open file.
  EXPECT_EQ(a.writer->AddFile(L"closed", SourceFile()), ZipOpenFailed);
  // No refused add writes a byte or counts as added.
  EXPECT_EQ(a.writer->position(), 0u);
  EXPECT_EQ(state.filesAdded.load(), 0u);
  EXPECT_EQ(a.End().entries.size(), 0u);
  // After End both adds and another End answer ZipEnded.
  EXPECT_EQ(a.writer->AddFile(L"late", path), ZipEnded);
  EXPECT_EQ(a.writer->End(), ZipEnded);
}

TEST(ZipWriterEntries, AnOpenSourceIsReadWholeWhereverItsDescriptorStands) {
  TempFolder t;
  const std::wstring path = t.write("f.txt", "0123456789");
  // The entry comes from the open descriptor: four bytes are read first to move its offset, yet
  // both entries still hold all ten bytes.
  const SourceFile source = SourceFile::Open(path, SourceFile::LastLink::refused);
  ASSERT_TRUE(source);
  char skipped[4];
  ASSERT_EQ(::read(source.fd(), skipped, sizeof skipped), 4);
  // The name now holds another file: the entry is the one opened.
  ASSERT_EQ(::unlink(t.native("f.txt").c_str()), 0);
  t.write("f.txt", "another");
  Archive a;
  ASSERT_EQ(a.writer->AddFile(L"first.txt", source), ZipOk);
  // The same source is added twice, once deflated and once stored, and each read starts again from
  // the beginning.
  ASSERT_EQ(a.writer->AddFile(L"again.gz", source), ZipOk);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 2u);
  for (const auto& e : v.entries) EXPECT_EQ(EntryData(a.bytes, e), "0123456789");
}

// Seeded, so each run gets the same bytes; each draw keeps only its low byte, giving data that
// does not compress.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ZipWriterFailures, AFailedWriteCutsTheEntryOffAndLaterAddsStillWork) {
  TempFolder t;
  const std::string big = Random(200 * 1024, 1);
  const std::wstring small_path = t.write("small.txt", "small");
  const std::wstring big_path = t.write("big.bin", big);
  const std::wstring stored_path = t.write("big.gz", big);
  // Each limit fails in another phase: the first header, the data of a
  // deflated and of a stored entry, the final header rewrite.
  for (const auto& [name, path] : {std::pair{L"big.bin", big_path}, {L"big.gz", stored_path}}) {
    // 10 bytes of room fail the first header, 60 the entry data, and 100,000 the header rewrite
    // after the data.
    for (const std::uint64_t room : {10ull, 60ull, 100'000ull}) {
      SCOPED_TRACE(room);
      ZipProgress state;
      Archive a(false, &state);
      a.output->maxPiece = 4000;  // short writes are carried on, not failures
      ASSERT_EQ(a.writer->AddFile(L"first.txt", small_path), ZipOk);
      // The end of the archive before the failing add; the failed entry must be cut back to
      // exactly here.
      const std::uint64_t before = a.writer->position();
      a.output->limit = before + room;
      EXPECT_EQ(a.writer->AddFile(name, path), ZipWriteFailed);
      EXPECT_EQ(a.writer->position(), before);
      EXPECT_EQ(a.bytes.size(), before);
      // Lifting the limit shows that the writer still works: the next entry starts where the
      // failed one did.
      a.output->limit = UINT64_MAX;
      ASSERT_EQ(a.writer->AddFile(L"after.txt", small_path), ZipOk);
      const ZipView v = a.End();
      ASSERT_EQ(v.entries.size(), 2u);
      EXPECT_EQ(v.entries[1].offset, before);
      EXPECT_EQ(EntryData(a.bytes, v.entries[1]), "small");
      // The failed add is not counted; the first and the last ones are.
      EXPECT_EQ(state.filesAdded.load(), 2u);
    }
  }
}

TEST(ZipWriterFailures, AFailedCutMakesTheErrorStickButTheArchiveStillEnds) {
  TempFolder t;
  const std::wstring path = t.write("big.bin", Random(100 * 1024, 2));
  const std::wstring small_path = t.write("small.txt", "small");
  Archive a;
  ASSERT_EQ(a.writer->AddFile(L"first.txt", small_path), ZipOk);
  // 1000 bytes of room make the entry fail, and the cut that should remove it fails too.
  a.output->limit = a.writer->position() + 1000;
  a.output->failTruncate = true;
  EXPECT_EQ(a.writer->AddFile(L"big.bin", path), ZipWriteFailed);
  a.output->limit = UINT64_MAX;
  // Once an entry could not be cut off, every later add is refused with ZipPreviousError.
  EXPECT_EQ(a.writer->AddFile(L"after.txt", small_path), ZipPreviousError);
  // With truncation working again, End still produces a readable archive holding only the first
  // entry.
  a.output->failTruncate = false;
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(EntryData(a.bytes, v.entries[0]), "small");
}

// Memory refused once an entry's bytes are written (the room of the
// archive's first central records, or a spilled entry's copy piece: 256 KiB
// each) cuts the entry off again, streamed or appended, as a failed write
// does; the same add then goes in.
TEST(ZipWriterFailures, MemoryRefusedAfterTheEntrysBytesWereWrittenCutsItOff) {
  // Without a replaceable operator new the refusal cannot be made, so the test is skipped rather
  // than failed.
  if (!testing::RefusedAllocation::usable()) GTEST_SKIP() << "operator new cannot be replaced here";
  TempFolder t;
  const std::string big = Random(200 * 1024, 4);
  const std::wstring deflated = t.write("big.bin", big);
  const std::wstring stored = t.write("big.gz", big);
  const std::wstring spill = t.mkdir("spill");
  const struct {
    const char* name;
    const wchar_t* entry;
    const std::wstring& path;
    bool prepared;
    bool spilled;
  } cases[] = {
      {"streamed and deflated", L"big.bin", deflated, false, false},
      {"streamed and stored", L"big.gz", stored, false, false},
      {"appended from memory", L"big.bin", deflated, true, false},
      {"appended from a spill file", L"big.bin", deflated, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    // The archive's own room in memory is not what is refused.
    a.bytes.reserve(std::size_t{1} << 20);
    a.writer->SetSpillFolder(spill);
    // A 4096-byte bound makes the 200 KiB entry spill into the folder instead of staying in
    // memory.
    if (c.spilled) a.writer->SetMemoryBoundForTesting(4096);
    // Opens a fresh source each time, then either streams the entry or prepares and appends it,
    // returning the first result that is not ZipOk.
    const auto add = [&] {
      const SourceFile source = SourceFile::Open(c.path, SourceFile::LastLink::refused);
      if (!c.prepared) return a.writer->AddFile(c.entry, source);
      PreparedZipEntry entry;
      const ZipResult prepared = a.writer->Prepare(c.entry, source, entry);
      if (prepared != ZipOk) return prepared;
      EXPECT_EQ(entry.spilled(), c.spilled);
      return a.writer->Append(entry);
    };
    {
      // Lives only for this block, so the retry below runs with normal allocation.
      const testing::RefusedAllocation refusal(256 * 1024);
      EXPECT_EQ(add(), ZipNoMemory);
      EXPECT_TRUE(refusal.refused());
    }
    // The refused entry leaves no bytes, no position and no entry record behind.
    EXPECT_EQ(a.writer->position(), 0u);
    EXPECT_EQ(a.bytes.size(), 0u);
    EXPECT_EQ(a.writer->entryCount(), 0u);
    // The retry goes in at offset 0, where the refused entry would have been.
    ASSERT_EQ(add(), ZipOk);
    const ZipView v = a.End();
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].offset, 0u);
    EXPECT_EQ(EntryData(a.bytes, v.entries[0]), big);
  }
  // Spill files are gone once every case has run.
  EXPECT_TRUE(std::filesystem::is_empty(t.native("spill")));
}

// An end whose records memory keeps from being made answers ZipNoMemory and
// throws nothing: the writer's destructor runs it too.
TEST(ZipWriterFailures, AnEndThatMemoryStopsAnswersNoMemory) {
  if (!testing::RefusedAllocation::usable()) GTEST_SKIP() << "operator new cannot be replaced here";
  TempFolder t;
  const std::wstring path = t.write("small.txt", "small");
  Archive a;
  a.bytes.reserve(4096);  // the archive's own room is not what is refused
  ASSERT_EQ(a.writer->AddFile(L"small.txt", path), ZipOk);
  {
    // Active only around End, after the entry was added with memory available.
    const testing::RefusedAllocation refusal(1);
    EXPECT_EQ(a.writer->End(), ZipNoMemory);
    EXPECT_TRUE(refusal.refused());
  }
  // A failed End still counts as the end: a second call answers ZipEnded.
  EXPECT_EQ(a.writer->End(), ZipEnded);
}

TEST(ZipWriterFailures, AReadErrorMidwayFailsTheAddAndCutsTheEntryOff) {
  TempFolder t;
  const std::wstring deflated = t.write("big.bin", Random(300 * 1024, 3));
  const std::wstring stored = t.write("big.gz", Random(300 * 1024, 3));
  ZipProgress state;
  Archive a(false, &state);
  // Reads fail once 100 KiB of a source have been read, so both 300 KiB files fail partway.
  a.writer->SetReadFaultForTesting(100 * 1024);
  EXPECT_EQ(a.writer->AddFile(L"big.bin", deflated), ZipReadFailed);
  EXPECT_EQ(a.writer->AddFile(L"big.gz", stored), ZipReadFailed);
  // Both failed entries are cut off; nothing remains at position 0.
  EXPECT_EQ(a.writer->position(), 0u);
  a.writer->SetReadFaultForTesting(UINT64_MAX);
  // With the fault lifted the same stored file goes in at offset 0, and it is the only add
  // counted.
  ASSERT_EQ(a.writer->AddFile(L"big.gz", stored), ZipOk);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.entries[0].offset, 0u);
  EXPECT_EQ(state.filesAdded.load(), 1u);
}

// The entries of the prepared-entry tests: every form an entry takes.
struct ZipWriterPreparedCase {
  std::string name;
  std::string content;
};

// Covers an empty file, a short one, 300 KiB of repeating text that deflates well, 300 KiB of
// random data, random data under a stored suffix, a program image and a non-ASCII name.
std::vector<ZipWriterPreparedCase> ZipWriterPreparedCases() {
  std::string text;
  while (text.size() < 300 * 1024) text += "2026-12-13 10:15:31 [info] collected 42 files\n";
  return {
      {"empty.txt", ""},
      {"small.txt", "small"},
      {"text.log", text},
      {"random.bin", Random(300 * 1024, 11)},
      {"stored.gz", Random(300 * 1024, 12)},
      {"p.exe", testing::AsString(testing::BuildPe({}))},
      {"gr\xC3\xBC\xC3\x9F"
       "e.txt",
       "utf-8 name"},
  };
}

TEST(ZipWriterPrepared, PreparedEntriesAreByteForByteTheStreamedOnes) {
  TempFolder t;
  const std::vector<ZipWriterPreparedCase> cases = ZipWriterPreparedCases();
  // Mode 0755 and fixed times for all, so the program image and the times give identical
  // attributes in both archives.
  for (const auto& c : cases) WriteWithTimes(t, c.name, c.content, 0755);
  const std::wstring spill = t.mkdir("spill");
  // The default bound keeps every entry in memory; a small one spills the
  // larger ones into files of the spill folder.
  for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{4096}}) {
    for (const bool zip64 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "bound " << bound << ", zip64 " << zip64);
      Archive streamed(zip64);
      Archive prepared(zip64);
      // The streamed archive keeps its defaults, so any difference in the bytes comes from
      // preparing.
      if (bound != 0) prepared.writer->SetMemoryBoundForTesting(bound);
      prepared.writer->SetSpillFolder(spill);
      for (const auto& c : cases) {
        // One open for both: the access time the first read moves is the
        // one taken at the open.
        const SourceFile source = SourceFile::Open(t.path(c.name), SourceFile::LastLink::refused);
        ASSERT_EQ(streamed.writer->AddFile(to_wide_utf8(c.name), source), ZipOk) << c.name;
        PreparedZipEntry entry;
        ASSERT_EQ(prepared.writer->Prepare(to_wide_utf8(c.name), source, entry), ZipOk) << c.name;
        // The text deflates below the small bound; the random data does not.
        EXPECT_EQ(entry.spilled(), bound != 0 && (c.name == "random.bin" || c.name == "stored.gz"))
            << c.name;
        ASSERT_EQ(prepared.writer->Append(entry), ZipOk) << c.name;
        // Append empties the prepared entry, so it cannot be appended twice.
        EXPECT_FALSE(entry);  // spent
      }
      const ZipView v = prepared.End();
      streamed.End();
      // Finds the first differing byte, so a failure reports where the archives part.
      const auto differ = std::mismatch(prepared.bytes.begin(), prepared.bytes.end(),
                                        streamed.bytes.begin(), streamed.bytes.end());
      EXPECT_TRUE(differ.first == prepared.bytes.end() && differ.second == streamed.bytes.end())
          << "first difference at " << differ.first - prepared.bytes.begin() << " of "
          << prepared.bytes.size() << " and " << streamed.bytes.size() << " bytes";
      ASSERT_EQ(v.entries.size(), cases.size());
      for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(EntryData(prepared.bytes, v.entries[i]), cases[i].content) << cases[i].name;
      // Spill files never had a name there, or lost it at once.
      EXPECT_TRUE(std::filesystem::is_empty(t.native("spill")));
    }
  }
}

// Each refused Prepare or failed Append must leave position and bytes unchanged, and a later add
// must still land at the old end.
TEST(ZipWriterPrepared, FailuresLeaveTheArchiveAsItWasAndLaterAddsStillWork) {
  TempFolder t;
  const std::string big = Random(200 * 1024, 13);
  const std::wstring big_path = t.write("big.bin", big);
  const std::wstring small_path = t.write("small.txt", "small");
  ZipProgress state;
  Archive a(false, &state);
  ASSERT_EQ(a.writer->AddFile(L"first.txt", small_path), ZipOk);
  const std::uint64_t before = a.writer->position();
  const auto prepare = [&](const std::wstring& name, const std::wstring& path,
                           PreparedZipEntry& entry) {
    return a.writer->Prepare(name, SourceFile::Open(path, SourceFile::LastLink::refused), entry);
  };
  PreparedZipEntry entry;
  // Nothing to append.
  EXPECT_EQ(a.writer->Append(entry), ZipBadArguments);
  // A spill folder that is not there: the add may still stream.
  a.writer->SetMemoryBoundForTesting(4096);
  // With a 4096-byte bound, the 200 KiB file must spill, and a missing spill folder makes Prepare
  // fail with ZipWriteFailed.
  a.writer->SetSpillFolder(t.path("missing"));
  EXPECT_EQ(prepare(L"big.bin", big_path, entry), ZipWriteFailed);
  EXPECT_FALSE(entry);
  // A read that fails midway.
  a.writer->SetSpillFolder(t.mkdir("spill"));
  a.writer->SetReadFaultForTesting(100 * 1024);
  EXPECT_EQ(prepare(L"big.bin", big_path, entry), ZipReadFailed);
  a.writer->SetReadFaultForTesting(UINT64_MAX);
  // Names the archive cannot hold, and no source.
  EXPECT_EQ(prepare(L"../up.txt", small_path, entry), ZipBadArguments);
  EXPECT_EQ(prepare(L"gone.txt", t.path("gone.txt"), entry), ZipOpenFailed);
  // Prepare does not write into the archive, so none of these failures moved it.
  EXPECT_EQ(a.writer->position(), before);
  // An append whose write fails is cut off again, for an entry in memory
  // and for a spilled one.
  for (const std::uint64_t bound : {std::uint64_t{1} << 20, std::uint64_t{4096}}) {
    a.writer->SetMemoryBoundForTesting(bound);
    ASSERT_EQ(prepare(L"big.bin", big_path, entry), ZipOk);
    // 1000 bytes of room let the header start but not the data.
    a.output->limit = before + 1000;
    EXPECT_EQ(a.writer->Append(entry), ZipWriteFailed);
    EXPECT_EQ(a.writer->position(), before);
    EXPECT_EQ(a.bytes.size(), before);
    a.output->limit = UINT64_MAX;
  }
  // The bound stays at 4096 from the loop, so this entry is spilled and copied in whole.
  ASSERT_EQ(prepare(L"after.bin", big_path, entry), ZipOk);
  ASSERT_EQ(a.writer->Append(entry), ZipOk);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(v.entries[1].offset, before);
  EXPECT_EQ(EntryData(a.bytes, v.entries[1]), big);
  // first.txt and after.bin are counted; the entries that failed are not.
  EXPECT_EQ(state.filesAdded.load(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(t.native("spill")));
}

// A cancel that comes after an entry was spilled does not wait for the
// spill to be copied in: the entry goes whole, nothing of it stays, and the
// archive still ends sound. An entry kept in memory goes in with one write.
TEST(ZipWriterPrepared, ACancelDropsASpilledEntryInsteadOfCopyingItIn) {
  TempFolder t;
  const std::string big = Random(200 * 1024, 14);
  const std::wstring big_path = t.write("big.bin", big);
  const std::wstring small_path = t.write("small.txt", "small");
  ZipProgress state;
  Archive a(false, &state);
  a.writer->SetSpillFolder(t.mkdir("spill"));
  ASSERT_EQ(a.writer->AddFile(L"first.txt", small_path), ZipOk);
  const std::uint64_t before = a.writer->position();
  PreparedZipEntry spilled;
  PreparedZipEntry kept;
  // The small bound makes the 200 KiB entry spill; the large bound then keeps small.txt in memory.
  a.writer->SetMemoryBoundForTesting(4096);
  ASSERT_EQ(a.writer->Prepare(L"big.bin", SourceFile::Open(big_path, SourceFile::LastLink::refused),
                              spilled),
            ZipOk);
  ASSERT_TRUE(spilled.spilled());
  a.writer->SetMemoryBoundForTesting(std::uint64_t{1} << 20);
  ASSERT_EQ(a.writer->Prepare(L"small.txt",
                              SourceFile::Open(small_path, SourceFile::LastLink::refused), kept),
            ZipOk);
  // Cancel is set after both entries were prepared.
  state.cancel.store(1);
  // The spilled entry is dropped yet Append answers ZipOk; nothing is written and the entry count
  // stays at 1.
  EXPECT_EQ(a.writer->Append(spilled), ZipOk);
  EXPECT_FALSE(spilled);
  EXPECT_EQ(a.writer->position(), before);
  EXPECT_EQ(a.bytes.size(), before);
  EXPECT_EQ(a.writer->entryCount(), 1u);
  // The kept entry is written even with cancel set, so filesAdded counts first.txt and small.txt
  // but not the dropped entry.
  ASSERT_EQ(a.writer->Append(kept), ZipOk);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(EntryData(a.bytes, v.entries[1]), "small");
  EXPECT_EQ(state.filesAdded.load(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(t.native("spill")));
}

TEST(ZipWriterPrepared, ThreadsPreparingAtOnceAppendSoundEntriesAsTheyFinish) {
  TempFolder t;
  constexpr int kPreparedThreads = 4;
  constexpr int kPreparedFiles = 24;
  std::vector<std::string> contents;
  for (int i = 0; i < kPreparedFiles; ++i) {
    // Some spill past the bound, some stay in memory.
    contents.push_back(i % 3 == 0 ? Random(40 * 1024 + i, 20 + i)
                                  : std::string(100 + i * 997, static_cast<char>('a' + i % 26)));
    t.write("f" + std::to_string(i) + ".bin", contents.back());
  }
  Archive a;
  a.writer->SetMemoryBoundForTesting(16 * 1024);
  a.writer->SetSpillFolder(t.mkdir("spill"));
  std::mutex archiveLock;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kPreparedThreads; ++th) {
    // Each thread adds all 24 files under its own folder name, so every name in the archive is
    // unique.
    threads.emplace_back([&, th] {
      for (int i = 0; i < kPreparedFiles; ++i) {
        const std::wstring name = L"t" + std::to_wstring(th) + L"/f" + std::to_wstring(i) + L".bin";
        PreparedZipEntry entry;
        // Prepare runs in the threads at the same time without the lock.
        if (a.writer->Prepare(name,
                              SourceFile::Open(t.path("f" + std::to_string(i) + ".bin"),
                                               SourceFile::LastLink::refused),
                              entry) != ZipOk) {
          ++failures;
          continue;
        }
        // The test holds its own lock around Append, so only one entry is written at a time.
        std::lock_guard<std::mutex> lock(archiveLock);
        if (a.writer->Append(entry) != ZipOk) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), static_cast<std::size_t>(kPreparedThreads * kPreparedFiles));
  for (const auto& e : v.entries) {
    // Entry order depends on thread timing, so the file index is read from the name; stoul stops
    // at ".bin".
    const std::size_t f = e.name.find("/f");
    ASSERT_NE(f, std::string::npos);
    EXPECT_EQ(EntryData(a.bytes, e), contents[std::stoul(e.name.substr(f + 2))]) << e.name;
  }
}

TEST(ZipWriterCancel, EntriesAddedAfterCancelAreWholeAndEmpty) {
  TempFolder t;
  // 100,000 bytes each, deflated and stored, so cancelling is checked on both paths.
  const std::wstring path = t.write("f.txt", std::string(100'000, 'a'));
  const std::wstring stored = t.write("f.gz", std::string(100'000, 'a'));
  ZipProgress state;
  Archive a(false, &state);
  ASSERT_EQ(a.writer->AddFile(L"before.txt", path), ZipOk);
  // Once cancel is set, later adds still write a complete entry but with no data.
  state.cancel = 1;
  ASSERT_EQ(a.writer->AddFile(L"after.txt", path), ZipOk);
  ASSERT_EQ(a.writer->AddFile(L"after.gz", stored), ZipOk);
  const ZipView v = a.End();
  ASSERT_EQ(v.entries.size(), 3u);
  EXPECT_EQ(EntryData(a.bytes, v.entries[0]).size(), 100'000u);
  // Cancelled entries still count as added, so filesAdded is 3.
  EXPECT_EQ(EntryData(a.bytes, v.entries[1]), "");
  EXPECT_EQ(EntryData(a.bytes, v.entries[2]), "");
  EXPECT_EQ(state.filesAdded.load(), 3u);
}

TEST(ZipWriterCancel, ACancelFromAnotherThreadEndsTheEntryWholeWithAPrefixOfTheSource) {
  TempFolder t;
  std::string text;
  while (text.size() < (4 << 20)) text += "line " + std::to_string(text.size()) + "\n";
  // About 4 MiB of text, so the add usually runs long enough for the other thread's cancel to land
  // partway.
  const std::wstring deflated = t.write("f.txt", text);
  const std::wstring stored = t.write("f.gz", text);
  for (const auto& [name, path] : {std::pair{L"f.txt", deflated}, {L"f.gz", stored}}) {
    ZipProgress state;
    Archive a(false, &state);
    // The cancel may land before, during or after the add, so the test checks only that the data
    // is a prefix of the source.
    std::thread cancel([&state] { state.cancel.exchange(1); });
    ASSERT_EQ(a.writer->AddFile(name, path), ZipOk);
    cancel.join();
    const ZipView v = a.End();
    ASSERT_EQ(v.entries.size(), 1u);
    const std::string data = EntryData(a.bytes, v.entries[0]);
    // A prefix of any length, even empty or whole, passes; what fails is data that is not the
    // start of the file.
    EXPECT_EQ(data, text.substr(0, data.size()));
    EXPECT_EQ(state.filesAdded.load(), 1u);
  }
}

TEST(ZipWriterZip64, MoreThan65535EntriesGetTheZip64EndRecords) {
  TempFolder t;
  // 65,536 empty entries, one more than the classic 16-bit count holds.
  const std::wstring path = t.write("e", "");
  Archive a;
  for (int i = 0; i < 65'536; ++i) ASSERT_EQ(a.writer->AddFile(std::to_wstring(i), path), ZipOk);
  const ZipView v = a.End();
  EXPECT_TRUE(v.zip64End);
  EXPECT_EQ(v.entries.size(), 65'536u);
  // The classic count saturates at 0xFFFF while the offset, which fits 32 bits, stays real.
  EXPECT_EQ(v.classicCount, 0xFFFF);
  EXPECT_EQ(v.classicOffset, v.directoryOffset);  // fits, so it stays readable classically
  // Only the count overflowed, so each entry keeps the classic needed value of 20.
  for (const auto& e : v.entries) ASSERT_EQ(e.needed, 20);
}

TEST(ZipWriterFiles, CreatesThePackageExclusivelyAndPrivately) {
  TempFolder t;
  ZipResult result = ZipOk;
  // Create reports its result through the last argument as well as through the null pointer it
  // returns on failure.
  auto writer = ZipWriter::Create(t.path("p.zip"), false, nullptr, &result);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(result, ZipOk);
  struct stat st {};
  ASSERT_EQ(::stat(t.native("p.zip").c_str(), &st), 0);
  // The package is created with mode 0600, readable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // As on Windows, where the package is open without sharing.
  EXPECT_EQ(writer->AddFile(L"p.zip", t.path("p.zip")), ZipOpenFailed);
  EXPECT_EQ(writer->End(), ZipOk);
  // Ended with no entries, the package is just the 22-byte classic end record.
  EXPECT_EQ(testing::read_file(t.native("p.zip")).size(), 22u);

  // An existing path is not reused: the second Create fails with ZipOpenFailed.
  EXPECT_EQ(ZipWriter::Create(t.path("p.zip"), false, nullptr, &result), nullptr);
  EXPECT_EQ(result, ZipOpenFailed);
  ASSERT_EQ(::symlink(t.native("target.zip").c_str(), t.native("link.zip").c_str()), 0);
  // Create also refuses a path that is a link; the test expects read_file to answer "<missing>"
  // for target.zip, meaning nothing was created through the link.
  EXPECT_EQ(ZipWriter::Create(t.path("link.zip"), false, nullptr, &result), nullptr);
  EXPECT_EQ(testing::read_file(t.native("target.zip")), "<missing>");
}

TEST(ZipWriterFiles, CStyleEntryPointsKeepTheLastResultPerThread) {
  TempFolder t;
  ZipProgress state;
  char text[128];
  // A non-empty second argument is refused with ZipBadArguments; an empty one creates the archive.
  EXPECT_EQ(create_zip(t.path("p.zip"), "secret", false, &state), nullptr);
  EXPECT_EQ(LastZipWriterResult(), ZipBadArguments);
  auto archive = create_zip(t.path("p.zip"), "", false, &state);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zip_add_file(archive.get(), L"x", t.path("missing")), ZipOpenFailed);
  // Passing ZipLastWriterResult formats the calling thread's last result, here the open failure,
  // and returns the text's length, 25.
  EXPECT_EQ(format_zip_message(ZipLastWriterResult, text), 25u);
  EXPECT_STREQ(text, "Couldn't create/open file");
  EXPECT_EQ(zip_add_file(nullptr, L"x", t.path("missing")), ZipBadArguments);
  EXPECT_EQ(zip_add_file(archive.get(), L"x", t.write("f", "1")), ZipOk);
  EXPECT_EQ(close_zip(std::move(archive)), ZipOk);
  // A null archive is refused, by zip_add_file and close_zip alike.
  EXPECT_EQ(close_zip(std::unique_ptr<ZipWriter>()), ZipBadArguments);
  EXPECT_EQ(state.filesAdded.load(), 1u);

  // A new thread has had no call yet, so its last result is ZipOk, untouched by this thread's
  // failures.
  std::thread([] { EXPECT_EQ(LastZipWriterResult(), ZipOk); }).join();
}

TEST(ZipResults, TextsOfEveryCode) {
  struct Case {
    ZipResult code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {0x100, "Culdn't duplicate handle"},
      {0x500, "File not found in the zipfile"},
      {0x800, "Error reading file"},
      {0x30000, "Caller: not enough space allocated for memory zipfile"},
      {0x80000, "Caller: mixing creation and opening of zip"},
      {0x5000000, "Zip-bug: an internal error during flation"},
      {0x123, "unknown zip result code"},
  };
  // Each call must return the text's length and write the text; a code without a text gets the
  // unknown-code text.
  for (const auto& c : cases) {
    char buffer[128];
    EXPECT_EQ(format_zip_message(c.code, buffer), std::strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
  }
  // With a null buffer the call still returns the length, 53 for this code, so a caller can size a
  // buffer first.
  const std::size_t longest = format_zip_message(0x30000, nullptr);
  EXPECT_EQ(longest, 53u);
}

}  // namespace
}  // namespace vrl::support_fwk
