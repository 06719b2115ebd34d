/*
 * Tests for the ini reader. In-memory UTF-8 text goes through parse_bytes to check the section,
 * entry and comment rules and the getters' defaults and last error. Files written to a temporary
 * folder check each encoding, loads that fail and the one-shot readers. A raw write lock shows a
 * load giving up at its timeout or on a cancel. A table checks append_path_component.
 */
#include "core/files/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "core/testing/temp_folder.h"
#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::ini {
namespace {

using testing::TempFolder;

// Wraps UTF-8 text as the byte span that parse_bytes decodes; with no byte-order mark it is read
// as UTF-8.
IniFile parsed(const std::string& utf8) {
  IniFile ini;
  ini.parse_bytes({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
  return ini;
}

// The line before [Common] is dropped, as are the comment lines and the line without "=". "[not a
// header=x" has no closing bracket, so it is an entry. "[a.b]" nests b under a, and "[]" makes a
// root child with an empty name.
TEST(IniParsing, SectionsEntriesAndComments) {
  const IniFile ini = parsed(
      "ignored=before any section\n"
      "[Common]\r\n"
      "Edition=3\r\n"
      "edition=4\n"
      "\r\n"
      "; comment=1\n"
      "# comment=2\n"
      "no equals sign\n"
      "a = b\n"
      "=empty key\n"
      "[not a header=x\n"
      "[a.b]\n"
      "x=1\n"
      "[]\n"
      "y=2");
  const IniSection& common = ini.get_section(L"COMMON");
  // Keys come in case-insensitive map order. "Edition" keeps its first spelling while "edition=4"
  // replaces its value. The key "a " keeps its blank because keys are not trimmed.
  EXPECT_EQ(common.get_keys(),
            (std::vector<std::wstring>{L"", L"[not a header", L"a ", L"Edition"}));
  EXPECT_EQ(common.get_string(L"EDITION", L""), L"4");
  EXPECT_EQ(common.get_string(L"a ", L""), L" b");
  EXPECT_EQ(common.get_string(L"", L""), L"empty key");
  EXPECT_EQ(ini.root().get_keys(), std::vector<std::wstring>{});
  // The root holds no entries of its own. Its children are the empty-named section from "[]", "a"
  // from "[a.b]", and Common.
  EXPECT_EQ(ini.root().get_section_names(), (std::vector<std::wstring>{L"", L"a", L"Common"}));

  const IniSection& b = ini.get_section(L"a.b");
  EXPECT_EQ(b.get_int(L"x", 0), 1);
  // A run of separators counts as one, so "a..b" and "a/.b" (with both "." and "/" as separators)
  // reach the same object as get_section.
  EXPECT_EQ(ini.find_section_sep(L"a..b", L"."), &b);
  EXPECT_EQ(ini.find_section_sep(L"a/.b", L"./"), &b);
  EXPECT_EQ(ini.find_section_sep(L"a.c", L"."), nullptr);
  EXPECT_NE(ini.lookup_section(L"A"), nullptr);
  EXPECT_EQ(ini.get_section(L"").get_string(L"y", L""), L"2");
  // A failed look-up returns the shared empty section itself, so the test compares addresses.
  EXPECT_EQ(&ini.get_section(L"missing.section"), &empty_section());
}

// Each table entry ends lines differently or adds blanks after "]". Every one must still give
// exactly two sections, each with its own k.
TEST(IniParsing, EveryLineEndAndBlanksAfterTheHeaderKeepSectionsApart) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"LF", "[Main]\nk=1\n[Other]\nk=2\n"},
      {"CR LF", "[Main]\r\nk=1\r\n[Other]\r\nk=2\r\n"},
      {"CR only", "[Main]\rk=1\r[Other]\rk=2"},
      {"mixed, blank lines", "[Main]\r\rk=1\n\r\n[Other]\rk=2\r\n"},
      {"blanks after ]", "[Main]\t\nk=1\n[Other] \t \r\nk=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IniFile ini = parsed(c.text);
    EXPECT_EQ(ini.root().get_section_names(), (std::vector<std::wstring>{L"Main", L"Other"}));
    EXPECT_EQ(ini.get_section(L"Main").get_string(L"k", L""), L"1");
    EXPECT_EQ(ini.get_section(L"Other").get_string(L"k", L""), L"2");
  }
  // Text after the bracket other than blanks still makes an entry.
  const IniFile ini = parsed("[Main]\n[x] y=1\n");
  // Anything but blanks after "]" stops the line from being a header. The whole text before "="
  // becomes a key of the current section.
  EXPECT_EQ(ini.get_section(L"Main").get_string(L"[x] y", L""), L"1");
}

TEST(IniParsing, HeadersNestedTooDeeplyAreIgnored) {
  // A header made of 100000 dots nests far deeper than max_section_depth, so it and its k=v are
  // dropped. The [ok] that follows still parses.
  const IniFile ini = parsed("[" + std::string(100000, '.') + "]\nk=v\n[ok]\nk=v\n");
  EXPECT_EQ(ini.root().get_section_names(), (std::vector<std::wstring>{L"ok"}));
}

// "12abc" stops at the first non-digit and gives 12 with no error. 2147483648 is one past INT_MAX,
// so get_int gives the default with 1804, while -2147483648 fits. "over64" is one past INT64_MAX.
TEST(IniGetters, NumbersAndTheLastError) {
  const IniFile ini = parsed(
      "[s]\nmixed=12abc\ntext=abc\nblank= -7\nbig=2147483648\nsmall=-2147483648\n"
      "max64=9223372036854775807\nover64=9223372036854775808\nmin64=-9223372036854775808\n");
  const IniSection& s = ini.get_section(L"s");
  const struct {
    const wchar_t* key;
    int value;
    win::DWORD error;
  } ints[] = {
      {L"mixed", 12, 0}, {L"text", 99, 1804}, {L"missing", 99, 3},
      {L"blank", -7, 0}, {L"big", 99, 1804},  {L"small", INT_MIN, 0},
  };
  for (const auto& c : ints) {
    // A nonzero last error beforehand shows that a successful get_int writes 0 rather than leaving
    // the old code.
    win::set_last_error(12345);
    EXPECT_EQ(s.get_int(c.key, 99), c.value) << c.key;
    EXPECT_EQ(win::get_last_error(), c.error) << c.key;
  }
  EXPECT_EQ(s.get_int64(L"max64"), INT64_MAX);
  EXPECT_EQ(s.get_int64(L"min64"), INT64_MIN);
  EXPECT_EQ(s.get_int64(L"over64"), 0);
  EXPECT_EQ(win::get_last_error(), 1804u);
  EXPECT_EQ(s.get_string(L"missing", L"default"), L"default");
  EXPECT_EQ(win::get_last_error(), 3u);
  // get_keys must leave an earlier last error untouched.
  win::set_last_error(7);
  s.get_keys();
  EXPECT_EQ(win::get_last_error(), 7u);
}

TEST(IniFiles, EveryEncodingReadsTheSameText) {
  TempFolder t;
  // The text has accented Latin letters, a currency sign and a character outside the BMP, which
  // UTF-16 stores as a surrogate pair.
  const std::wstring text = L"[S\u00e9]\r\nk=\u20ac\U0001F600 v\r\n";
  const std::string utf8 = unicode::wide_to_utf8(text);
  std::string le = unicode::wide_to_utf16le(text);
  std::string be = le;
  // Swapping each byte pair turns the UTF-16 LE bytes into big-endian.
  for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  const struct {
    std::string bytes;
    IniFile::encoding encoding;
  } files[] = {
      {utf8, IniFile::encoding::utf8},
      {"\xEF\xBB\xBF" + utf8, IniFile::encoding::utf8},
      {"\xFF\xFE" + le + "x", IniFile::encoding::utf16_le},  // an odd last byte is dropped
      {"\xFE\xFF" + be, IniFile::encoding::utf16_be},
  };
  for (const auto& f : files) {
    IniFile ini;
    ASSERT_TRUE(ini.load(t.write("file.ini", f.bytes)));
    EXPECT_EQ(win::get_last_error(), 0u);
    EXPECT_EQ(ini.get_encoding(), f.encoding);
    EXPECT_EQ(ini.root().get_section_names(), std::vector<std::wstring>{L"S\u00e9"});
    EXPECT_EQ(ini.get_section(L"s\u00c9").get_string(L"K", L""), L"\u20ac\U0001F600 v");
  }
}

// The missing file gives the open failure, the directory gives a different code, and the first
// load's sections are gone. A file that loads but lacks the section gives the default with last
// error 3.
TEST(IniFiles, AFailedLoadIsNeverASuccessAndLeavesNothing) {
  TempFolder t;
  IniFile ini;
  ASSERT_TRUE(ini.load(t.write("a.ini", "[s]\nk=1\n")));
  EXPECT_FALSE(ini.load(t.path("missing.ini")));
  EXPECT_EQ(win::get_last_error(), 2u);
  EXPECT_TRUE(ini.root().get_section_names().empty());
  EXPECT_FALSE(ini.load(t.path()));  // a directory
  EXPECT_EQ(win::get_last_error(), 5u);

  EXPECT_EQ(IniFile::read_int(t.path("missing.ini"), L"s", L"k", 42), 42);
  EXPECT_EQ(win::get_last_error(), 2u);
  EXPECT_EQ(IniFile::read_int(t.path("a.ini"), L"s", L"k", 42), 1);
  EXPECT_EQ(IniFile::read_string(t.path("a.ini"), L"other", L"k", L"d"), L"d");
  EXPECT_EQ(win::get_last_error(), 3u);
}

TEST(IniFiles, AWriterHoldingTheLockMakesTheLoadFailAtItsDeadlineOrOnTheJobsCancel) {
  TempFolder t;
  const std::wstring path = t.write("locked.ini", "[s]\nk=1\n");
  // The writer is a raw POSIX descriptor, outside the library.
  const int writer = ::open(t.native("locked.ini").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An open-file-description lock with a zero length covers the whole file. Unlike a classic POSIX
  // record lock, it conflicts with other descriptions even in the same process, so this process's
  // own load contends with it.
  ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0);

  IniFile ini;
  EXPECT_FALSE(ini.load(path, std::chrono::milliseconds(20)));
  EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
  // The job's cancel ends the wait, however long it would be (a cancel that
  // came first ends it after its first try).
  platform::cancel_lock_waits();
  // After cancel_lock_waits, even an hour-long timeout ends with ERROR_OPERATION_ABORTED.
  EXPECT_FALSE(ini.load(path, std::chrono::hours(1)));
  EXPECT_EQ(win::get_last_error(), win::ERROR_OPERATION_ABORTED);
  // Without the reset, every later wait would be cancelled too.
  platform::reset_lock_waits();
  ::close(writer);
  // Closing the writer's descriptor releases its lock, so a short timeout now succeeds.
  EXPECT_TRUE(ini.load(path, std::chrono::milliseconds(20)));
}

TEST(PathValues, AppendAComponentInsideQuotes) {
  const struct {
    const wchar_t* value;
    const wchar_t* sub;
    const wchar_t* result;
  } cases[] = {
      {L" \t\"C:\\Program Files\\\" ", L"x.exe", L"\"C:\\Program Files\\x.exe\""},
      {L"/opt/app", L"bin/tool", L"/opt/app/bin/tool"},
      {L"/opt/app", L"/bin", L"/opt/app/bin"},
      {L"", L"x", L"x"},
      {L"\"\"", L"x", L"\"x\""},
      {L"/a", L"", L"/a"},
      {L"\"", L"x", L"\"/x"},
  };
  // Among the cases, a lone quote is no matched pair: it stays as it is and gets a "/". Empty
  // quotes give the sub-path inside quotes.
  for (const auto& c : cases)
    EXPECT_EQ(append_path_component(c.value, c.sub), c.result) << c.value << " + " << c.sub;
}

}  // namespace
}  // namespace vrl::ini
