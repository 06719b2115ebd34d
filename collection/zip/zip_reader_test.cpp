/*
 * Tests the zip reader on archives built by Python's zipfile module and by the zip tool, and on
 * damaged copies of a good archive. Each test writes its inputs into a TempFolder, builds the
 * archive in a child process, then reads it with open_zip, get_zip_item and close_zip, mostly
 * through list(). list() asks index -1 for the entry count before reading each index in turn.
 * Results are checked as ZR_ codes, both per call and through the calling thread's
 * last_zip_reader_result, and times as FILETIME ticks counted from unix_epoch.
 */
#include "collection/zip/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/child_output.h"
#include "core/testing/temp_folder.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

using testing::TempFolder;

// Expected times below are Unix seconds times 10,000,000 (100 ns ticks) plus this value.
constexpr std::int64_t unix_epoch = win::FILETIME_UNIX_EPOCH;

std::string read_file(const std::string& path) {
  // Binary mode keeps the archive's bytes as they are, so offsets found in the string match
  // offsets in the file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  // The temporary stream flushes and closes at the end of this statement; trunc drops earlier
  // content, since the damage test rewrites one path for every case.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs a Python script with `zipfile` imported and OUT bound to `archive`.
void python_zip(const TempFolder& t, const std::string& archive, const std::string& body) {
  // The script is always make.py, so each call overwrites the previous one; the archive path
  // reaches it as sys.argv[1].
  t.write("make.py", "import zipfile, sys\nOUT = sys.argv[1]\n" + body);
  // Both paths are single-quoted for the shell, so spaces in the temporary folder do not split
  // them.
  const auto run = testing::run_child("python3 '" + t.native("make.py") + "' '" + archive + "'");
  // An ASSERT in a void helper returns only from the helper; the caller goes on and then fails on
  // what it lists.
  ASSERT_EQ(run.status, 0) << "python3 is needed (scripts/install-deps.sh)";
}

// What one pass over an archive gave; results[i] and entries[i] belong to the same index.
struct Listing {
  std::uint32_t open_result = 0;
  std::vector<ZipEntry> entries;
  std::vector<std::uint32_t> results;
};

// On a failed open only open_result is set and both vectors stay empty, which the damage cases
// compare against {}.
Listing list(const std::string& archive) {
  Listing out;
  auto reader = open_zip(to_wide_utf8(archive));
  // Read at once, before any other reader call can replace the thread's last result.
  out.open_result = last_zip_reader_result();
  if (!reader) return out;
  ZipEntry count;
  // Index -1 asks for the count, which comes back in the entry's index field.
  EXPECT_EQ(get_zip_item(*reader, -1, count), ZR_OK);
  for (std::int64_t i = 0; i < count.index; ++i) {
    ZipEntry entry;
    // A failed item is still pushed with whatever the reader left in entry, so names() keeps one
    // name for each index.
    out.results.push_back(get_zip_item(*reader, i, entry));
    out.entries.push_back(entry);
  }
  EXPECT_EQ(close_zip(std::move(reader)), ZR_OK);
  return out;
}

std::vector<std::wstring> names(const Listing& listing) {
  std::vector<std::wstring> out;
  for (const auto& e : listing.entries) out.push_back(e.name);
  return out;
}

// 300 characters do not fit a length held in one byte; this matches the script's 'n' * 300 +
// '.txt'.
const std::string long_name = std::string(300, 'n') + ".txt";

// The same entries, written by Python in the classic form and with Zip64
// records everywhere (limits lowered so that even small entries need them).
const std::string python_entries = R"(
import zipfile as z
if len(sys.argv) > 2:
    z.ZIP64_LIMIT = 4
    z.ZIP_FILECOUNT_LIMIT = 1
with z.ZipFile(OUT, 'w', z.ZIP_DEFLATED) as f:
    f.writestr('a.txt', 'hello ' * 1000)
    f.writestr('dir/', '')
    f.writestr('n' * 300 + '.txt', 'long')
    f.writestr('\u00fcn\u00efc\u00f6d\u00e9/\u0444\u0430\u0439\u043b.txt', b'x')
    i = z.ZipInfo('stored.bin', (2021, 6, 15, 10, 15, 30))
    f.writestr(i, bytes(range(256)), z.ZIP_STORED)
    with f.open('forced.bin', 'w', force_zip64=True) as w:
        w.write(b'y' * 100)
)";

TEST(ZipReader, ListsPythonArchivesOfBothForms) {
  TempFolder t;
  // The second round passes an extra argument, which the script takes as the cue to lower
  // zipfile's Zip64 limits.
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "classic");
    const std::string archive = t.native(zip64 ? "z64.zip" : "classic.zip");
    // The script imports zipfile itself and takes the extra argument, so the command is built here
    // rather than through python_zip.
    t.write("make.py", "import sys\nOUT = sys.argv[1]\n" + python_entries);
    const auto run = testing::run_child("python3 '" + t.native("make.py") + "' '" + archive + "'" +
                                        (zip64 ? " zip64" : ""));
    ASSERT_EQ(run.status, 0);
    if (zip64) {
      // Checks that the lowered limits really produced a Zip64 end record before the reader is
      // judged on it.
      ASSERT_NE(read_file(archive).find("PK\x06\x06"), std::string::npos);
    }

    const Listing listing = list(archive);
    ASSERT_EQ(listing.open_result, ZR_OK);
    // Entries come back in the order they were written; the accented and Cyrillic name must be
    // decoded from UTF-8.
    EXPECT_EQ(names(listing), (std::vector<std::wstring>{
                                  L"a.txt", L"dir/", to_wide_utf8(long_name),
                                  L"\u00fcn\u00efc\u00f6d\u00e9/\u0444\u0430\u0439\u043b.txt",
                                  L"stored.bin", L"forced.bin"}));
    for (const auto r : listing.results) EXPECT_EQ(r, ZR_OK);
    ASSERT_EQ(listing.entries.size(), 6u);
    // 'hello ' * 1000 is 6 × 1000 = 6000 bytes, and being so repetitive it deflates to under 100.
    EXPECT_EQ(listing.entries[0].uncompressed_size, 6000u);
    EXPECT_LT(listing.entries[0].compressed_size, 100u);
    // stored.bin holds bytes(range(256)) with ZIP_STORED, so both of its sizes are 256.
    EXPECT_EQ(listing.entries[4].uncompressed_size, 256u);
    EXPECT_EQ(listing.entries[4].compressed_size, 256u);
    EXPECT_EQ(listing.entries[5].uncompressed_size, 100u);
    // The 'dir/' entry must carry the directory attribute.
    EXPECT_EQ(listing.entries[1].attributes & win::FILE_ATTRIBUTE_DIRECTORY,
              win::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(listing.entries[4].index, 4);

    // 2021-06-15 10:15:30 local time, as mktime reads it.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 5 give 2021 and June; tm_isdst = -1
    // lets mktime decide on daylight saving, because the DOS time in the header has no zone.
    tm.tm_year = 121, tm.tm_mon = 5, tm.tm_mday = 15, tm.tm_hour = 10, tm.tm_min = 15,
    tm.tm_sec = 30, tm.tm_isdst = -1;
    // Seconds become 100 ns ticks, then the FILETIME epoch is added.
    const std::int64_t expected = std::mktime(&tm) * std::int64_t{10'000'000} + unix_epoch;
    EXPECT_EQ(listing.entries[4].modification_time, static_cast<std::uint64_t>(expected));
    // The Python entry carries only its DOS time, so the access time is expected to equal the
    // modification time.
    EXPECT_EQ(listing.entries[4].access_time, static_cast<std::uint64_t>(expected));
  }
}

TEST(ZipReader, ListsZipMadeArchivesWithTheirTimestampsAndUnixModes) {
  TempFolder t;
  t.write("src/readonly.txt", "read only");
  t.write("src/\u00e9t\u00e9.txt", "summer");
  ::chmod(t.native("src/readonly.txt").c_str(), 0444);
  // The empty option builds the classic form; -fz makes zip write Zip64 fields.
  for (const std::string options : {"", "-fz"}) {  // classic, and Zip64 forced
    SCOPED_TRACE(options);
    // Set again each round: zip's reading moved the access time.
    const struct utimbuf times { 1'600'000'000, 1'500'000'000 };  // access, modification
    ::utime(t.native("src/readonly.txt").c_str(), &times);
    // rm -f keeps the second round from updating the first round's archive; LANG=C.UTF-8 lets zip
    // store the accented name as UTF-8.
    const auto run =
        testing::run_child("cd '" + t.native() + "' && rm -f out.zip && LANG=C.UTF-8 zip -q " +
                           options + " -r out.zip src");
    ASSERT_EQ(run.status, 0) << "zip is needed (scripts/install-deps.sh)";

    const Listing listing = list(t.native("out.zip"));
    ASSERT_EQ(listing.open_result, ZR_OK);
    // The src/ directory and its two files.
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.results, std::vector<std::uint32_t>(3, ZR_OK));
    for (const auto& e : listing.entries) {
      if (e.name == L"src/") {
        // Attributes are derived from the recorded Unix modes: the directory gets the directory
        // bit, and every entry gets the archive bit.
        EXPECT_EQ(e.attributes, win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_ARCHIVE);
      } else if (e.name == L"src/readonly.txt") {
        // Mode 0444 has no write bit, so the entry reads as read-only.
        EXPECT_EQ(e.attributes, win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_ARCHIVE);
        // Both times come from the utime call above and must survive as FILETIME ticks.
        EXPECT_EQ(e.modification_time, 1'500'000'000 * std::uint64_t{10'000'000} + unix_epoch);
        EXPECT_EQ(e.access_time, 1'600'000'000 * std::uint64_t{10'000'000} + unix_epoch);
        // "read only" is 9 bytes.
        EXPECT_EQ(e.uncompressed_size, 9u);
      } else {
        EXPECT_EQ(e.name, L"src/\u00e9t\u00e9.txt");
        // A writable plain file gets only the archive bit.
        EXPECT_EQ(e.attributes, win::FILE_ATTRIBUTE_ARCHIVE);
      }
    }
  }
}

// 65600 entries are more than the 65535 a classic end record can count, so the count must come
// from the Zip64 end record.
TEST(ZipReader, ListsMoreThan65535EntriesThroughTheZip64EndRecord) {
  TempFolder t;
  const std::string archive = t.native("many.zip");
  python_zip(t, archive,
             "with zipfile.ZipFile(OUT, 'w') as f:\n"
             "    for i in range(65600): f.writestr('%05d' % i, '')\n");
  auto reader = open_zip(to_wide_utf8(archive));
  ASSERT_TRUE(reader);
  ZipEntry entry;
  ASSERT_EQ(get_zip_item(*reader, -1, entry), ZR_OK);
  // The count must be the full 65600, not a 16-bit value.
  EXPECT_EQ(entry.index, 65600);
  for (std::int64_t i = 0; i < 65600; ++i) {
    ASSERT_EQ(get_zip_item(*reader, i, entry), ZR_OK);
    // Every index is read and must succeed, but only a sample of names is compared.
    if (i % 10000 == 0 || i == 65599) {
      // 100000 + i without its leading 1 is i padded to five digits: i = 42 gives "100042", then
      // "00042", as '%05d' wrote it.
      EXPECT_EQ(entry.name, to_wide_utf8(std::to_string(100000 + i).substr(1)));
    }
  }
}

TEST(ZipReader, FindsTheEndRecordBehindAnyCommentAndAfterAStub) {
  TempFolder t;
  // 0 is no comment, and 65535 is the longest a 16-bit comment length allows, so the end record
  // may lie that far before the file's end.
  for (const int comment : {0, 2000, 65535}) {
    SCOPED_TRACE(comment);
    // Each length gets its own file, so c2000.zip is still there for the stub case below.
    const std::string archive = t.native("c" + std::to_string(comment) + ".zip");
    // The comment itself holds a false end signature.
    python_zip(t, archive,
               "with zipfile.ZipFile(OUT, 'w') as f:\n"
               "    f.writestr('one', '1')\n"
               "    f.comment = (b'PK\\x05\\x06' + b'c' * " +
                   std::to_string(comment) + ")[:" + std::to_string(comment) + "]\n");
    const Listing listing = list(archive);
    ASSERT_EQ(listing.open_result, ZR_OK);
    EXPECT_EQ(names(listing), std::vector<std::wstring>{L"one"});
  }
  // A self-extractor's stub in front: offsets are shifted by its size.
  write_file(t.native("sfx.zip"), std::string(5000, 'M') + read_file(t.native("c2000.zip")));
  // 5000 bytes in front shift every real offset by 5000 from what the records state, and the
  // single entry must still be found.
  EXPECT_EQ(names(list(t.native("sfx.zip"))), std::vector<std::wstring>{L"one"});
}

TEST(ZipReader, NamesAreMadeSafeAndDecodedByTheirFlag) {
  TempFolder t;
  const std::string archive = t.native("names.zip");
  // Each name is stored exactly as given: drive letters, a leading slash, '..' parts and a
  // backslash.
  python_zip(t, archive, R"(
with zipfile.ZipFile(OUT, 'w') as f:
    for n in ['C:\\..\\..\\evil.txt', '/abs/name', 'a/../b/../c.txt', 'x:/y', 'cafX.txt', '..\\up']:
        f.writestr(zipfile.ZipInfo(n), 'data')
)");
  // A name of code page 437 bytes, without the UTF-8 flag.
  std::string bytes = read_file(archive);
  // Every copy of "cafX", in the local header and in the central record, gets byte 0x82, which is
  // é in code page 437; the UTF-8 flag stays off because the names were ASCII when written.
  for (auto at = bytes.find("cafX"); at != std::string::npos; at = bytes.find("cafX"))
    bytes[at + 3] = '\x82';
  write_file(archive, bytes);
  EXPECT_EQ(names(list(archive)), (std::vector<std::wstring>{L"evil.txt", L"abs/name", L"c.txt",
                                                             L"y", L"caf\u00e9.txt", L"..\\up"}));
}

// Each entry 'e%d' holds i bytes, so its name, size and index can all be checked against i.
TEST(ZipReader, WalksBackToTheFirstHeaderAndCachesTheLastEntry) {
  TempFolder t;
  const std::string archive = t.native("eight.zip");
  python_zip(t, archive,
             "with zipfile.ZipFile(OUT, 'w') as f:\n"
             "    for i in range(8): f.writestr('e%d' % i, 'x' * i)\n");
  auto reader = open_zip(to_wide_utf8(archive));
  ASSERT_TRUE(reader);
  ZipEntry entry;
  // Repeats and backward steps make the reader go back to earlier entries, not only forward.
  for (const std::int64_t i : {5, 5, 0, 7, 3, 0}) {
    ASSERT_EQ(get_zip_item(*reader, i, entry), ZR_OK);
    EXPECT_EQ(entry.name, L"e" + std::to_wstring(i));
    EXPECT_EQ(entry.uncompressed_size, static_cast<std::uint64_t>(i));
    EXPECT_EQ(entry.index, i);
  }
  // 8 is one past the last index, -2 lies below the -1 count request, and INT64_MAX is the largest
  // index possible.
  for (const std::int64_t bad : {std::int64_t{8}, std::int64_t{-2}, INT64_MAX}) {
    EXPECT_EQ(get_zip_item(*reader, bad, entry), ZR_ARGS);
    EXPECT_EQ(last_zip_reader_result(), ZR_ARGS);
  }
  // e0 was the last successful read, so the failing calls must have left entry untouched.
  EXPECT_EQ(entry.name, L"e0") << "unchanged by a failed call";
  EXPECT_EQ(close_zip(std::move(reader)), ZR_OK);
  // Closing a null reader is an argument error.
  EXPECT_EQ(close_zip(ZipReaderPtr()), ZR_ARGS);
}

// Damage at a given place of a good archive and what the reader answers.
struct Damage {
  const char* what;
  // Takes the good archive's bytes by value and returns the damaged copy.
  std::string (*apply)(std::string archive);
  std::uint32_t open_result;
  // Empty whenever the open is expected to fail, since list() then reads no items.
  std::vector<std::uint32_t> item_results;  // entries 0, 1, 2
};

// Offset of the occurrence numbered n, counting from 0; the needle must occur at least n + 1
// times.
std::size_t nth(const std::string& s, const std::string& needle, int n) {
  std::size_t at = s.find(needle);
  while (n-- > 0) at = s.find(needle, at + 1);
  return at;
}

// Little-endian, as every ZIP field is.
void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Signatures of the local header, the central record and the end record, located by searching the
// archive's bytes.
const std::string local_sig = "PK\x03\x04";
const std::string central_sig = "PK\x01\x02";
const std::string end_sig = "PK\x05\x06";

TEST(ZipReader, DamagedArchivesGiveZipResultsNeverWildReads) {
  TempFolder t;
  // ('content %d ' % i) * 50 gives 10 × 50 = 500 bytes for each of the three entries.
  const std::string good = t.native("good.zip");
  python_zip(t, good,
             "with zipfile.ZipFile(OUT, 'w', zipfile.ZIP_DEFLATED) as f:\n"
             "    for i in range(3): f.writestr('entry%d' % i, 'content %d ' % i * 50)\n");
  const std::string original = read_file(good);
  const std::vector<Damage> cases = {
      {"first bytes only", [](std::string a) { return a.substr(0, 100); }, ZR_NOFILE, {}},
      {"empty file", [](std::string) { return std::string(); }, ZR_NOFILE, {}},
      {"directory offset past its end",
       [](std::string a) {
         // Offset 16 of the end record holds where the directory starts; 0x7FFFFFFF lies far past
         // this small file.
         put32(a, a.rfind(end_sig) + 16, 0x7FFFFFFF);
         return a;
       },
       ZR_NOFILE,
       {}},
      {"more entries than the directory holds",
       [](std::string a) {
         // Offsets 8 and 10 hold the entry counts for this disk and in total; both go from 3 to
         // 900, so they still agree with each other.
         put16(a, a.rfind(end_sig) + 8, 900);
         put16(a, a.rfind(end_sig) + 10, 900);
         return a;
       },
       ZR_NOFILE,
       {}},
      {"disk numbers",
       [](std::string a) {
         // Offset 4 holds this disk's number; anything but 0 must make the open fail.
         put16(a, a.rfind(end_sig) + 4, 1);
         return a;
       },
       ZR_NOFILE,
       {}},
      {"first central header broken",
       [](std::string a) {
         // Damage to the first record is found at open, so no entries are listed.
         a[nth(a, central_sig, 0)] = 'X';
         return a;
       },
       ZR_NOFILE,
       {}},
      {"third central header broken",
       [](std::string a) {
         // The first two records stay readable, so only the third item fails: records are checked
         // when they are reached.
         a[nth(a, central_sig, 2)] = 'X';
         return a;
       },
       ZR_OK,
       {ZR_OK, ZR_OK, ZR_CORRUPT}},
      {"name length beyond the directory",
       [](std::string a) {
         // Offset 28 of a central record is its name length; 0xFFFF runs out of the directory, so
         // entry 1 fails, and so does entry 2, whose record lies behind it.
         put16(a, nth(a, central_sig, 1) + 28, 0xFFFF);
         return a;
       },
       ZR_OK,
       {ZR_OK, ZR_CORRUPT, ZR_CORRUPT}},
      {"local header signature",
       [](std::string a) {
         // Only the second entry's local header is broken, so only that item fails.
         a[nth(a, local_sig, 1)] = 'X';
         return a;
       },
       ZR_OK,
       {ZR_OK, ZR_CORRUPT, ZR_OK}},
      {"local offset into the directory",
       [](std::string a) {
         // Offset 42 of a central record is the local header's offset; entry 1 now points at the
         // first central record.
         put32(a, nth(a, central_sig, 1) + 42, static_cast<std::uint32_t>(nth(a, central_sig, 0)));
         return a;
       },
       ZR_OK,
       {ZR_OK, ZR_CORRUPT, ZR_OK}},
      {"local offset far beyond the file",
       [](std::string a) {
         // An offset near 4 GiB lies past the file, so entry 0 fails and the others stay readable.
         put32(a, nth(a, central_sig, 0) + 42, 0xFFFFFFF0);
         return a;
       },
       ZR_OK,
       {ZR_CORRUPT, ZR_OK, ZR_OK}},
      {"local size disagrees",
       [](std::string a) {
         // Offset 22 of a local header is the uncompressed size; 7 disagrees with the central
         // record's 500.
         put32(a, nth(a, local_sig, 2) + 22, 7);
         return a;
       },
       ZR_OK,
       {ZR_OK, ZR_OK, ZR_CORRUPT}},
      {"local extra field runs into the directory",
       [](std::string a) {
         // Offset 28 of a local header is the extra field length; 0xFFFF makes the read run past
         // the data, which gives ZR_READ, not ZR_CORRUPT.
         put16(a, nth(a, local_sig, 2) + 28, 0xFFFF);
         return a;
       },
       ZR_OK,
       {ZR_OK, ZR_OK, ZR_READ}},
      {"compressed size beyond the directory",
       [](std::string a) {
         // Central offset 20 and local offset 18 both hold the compressed size; both are set, so
         // the records agree and only the data's reach past the directory is at fault.
         put32(a, nth(a, central_sig, 0) + 20, 0x10000);
         put32(a, nth(a, local_sig, 0) + 18, 0x10000);
         return a;
       },
       ZR_OK,
       {ZR_CORRUPT, ZR_OK, ZR_OK}},
      {"method not stored or deflated",
       [](std::string a) {
         // Central offset 10 and local offset 8 both hold the method; both are set to a value
         // other than 0 and 8, so only the method check can fail.
         put16(a, nth(a, central_sig, 0) + 10, 12);
         put16(a, nth(a, local_sig, 0) + 8, 12);
         return a;
       },
       ZR_OK,
       {ZR_CORRUPT, ZR_OK, ZR_OK}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    const std::string path = t.native("damaged.zip");
    // Every case overwrites the same damaged.zip, starting from the untouched bytes.
    write_file(path, d.apply(original));
    const Listing listing = list(path);
    EXPECT_EQ(listing.open_result, d.open_result);
    // Comparing whole vectors also checks how many items were read.
    EXPECT_EQ(listing.results, d.item_results);
  }
}

TEST(ZipReader, ExtraBlocksAreWalkedByTheirFullSize) {
  TempFolder t;
  const std::string archive = t.native("extra.zip");
  // A first block of 300 bytes (its size's low byte alone would be 44),
  // then the timestamp; and a block whose size runs past the field.
  python_zip(t, archive, R"(
import struct
with zipfile.ZipFile(OUT, 'w') as f:
    i = zipfile.ZipInfo('walked')
    i.extra = struct.pack('<HH', 0xCAFE, 300) + b'\0' * 300 + struct.pack('<HHBi', 0x5455, 5, 1, 1234567890)
    f.writestr(i, 'a')
    j = zipfile.ZipInfo('overrun')
    j.extra = struct.pack('<HH', 0x5455, 200) + b'\1' * 8
    f.writestr(j, 'b')
)");
  const Listing listing = list(archive);
  // Both entries must read, including the one whose block overruns the field.
  ASSERT_EQ(listing.results, (std::vector<std::uint32_t>{ZR_OK, ZR_OK}));
  // The timestamp can be found only by stepping over all 304 bytes of the first block.
  EXPECT_EQ(listing.entries[0].modification_time,
            1234567890 * std::uint64_t{10'000'000} + unix_epoch);
  // The overrun block claims 200 bytes but only 8 follow; read as a timestamp, its 0x01 bytes
  // would give flags 1 and time 0x01010101, which must not appear.
  EXPECT_NE(listing.entries[1].modification_time,
            0x01010101 * std::uint64_t{10'000'000} + unix_epoch);
}

TEST(ZipReader, TheLastResultBelongsToEachThread) {
  TempFolder t;
  const std::string archive = t.native("one.zip");
  python_zip(t, archive, "with zipfile.ZipFile(OUT, 'w') as f: f.writestr('x', 'y')\n");
  // A missing file sets ZR_NOFILE for this thread only.
  EXPECT_FALSE(open_zip(t.path("missing.zip")));
  EXPECT_EQ(last_zip_reader_result(), ZR_NOFILE);
  std::uint32_t before = 1, after = 1;
  std::thread other([&] {
    // A new thread starts at ZR_OK, whatever the main thread's last result was.
    before = last_zip_reader_result();
    auto reader = open_zip(to_wide_utf8(archive));
    after = last_zip_reader_result();
  });
  other.join();
  EXPECT_EQ(before, ZR_OK);
  EXPECT_EQ(after, ZR_OK);
  // The other thread's successful open left this thread's result as it was.
  EXPECT_EQ(last_zip_reader_result(), ZR_NOFILE);
  // A directory must not open as an archive.
  EXPECT_FALSE(open_zip(t.path()));  // a directory is no archive
}

}  // namespace
}  // namespace vrl::support_fwk
