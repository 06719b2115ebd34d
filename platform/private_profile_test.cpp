#include "platform/private_profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl {
namespace {

class PrivateProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vrl-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = unicode::utf8_to_wide(dir_ + "/settings.ini");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& bytes) { std::ofstream(dir_ + "/settings.ini", std::ios::binary) << bytes; }
  std::string content() const {
    std::ifstream in(dir_ + "/settings.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::wstring get(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt",
                   win::DWORD size = 64) {
    std::wstring buffer(size, L'#');
    const win::DWORD n = win::get_private_profile_string(section, key, def, buffer.data(), size, file_);
    return buffer.substr(0, n);
  }

  std::string path() const { return dir_ + "/settings.ini"; }

  std::string dir_;
  std::wstring file_;
};

// UTF-16 bytes of `text` in either byte order, with the byte-order mark.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t c : text) {
    const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

TEST_F(PrivateProfileTest, ReadsTrimmedUnquotedValuesOfTheFirstMatchingSectionAndKey) {
  write(
      "top=ignored\r\n"
      "  [ Common ]  trailing text\r\n"
      "; comment=no\r\n"
      "  Email  =  a@b.c  \r\n"
      "Quoted=\"  spaced  \"\r\n"
      "Single='x'\r\n"
      "Mismatched=\"x'\r\n"
      "NoEquals\r\n"
      "email=second\r\n"
      "Empty=\r\n"
      "[common]\r\n"
      "Other=from the second section\r\n");
  struct Case {
    const wchar_t* key;
    std::wstring expected;
    win::DWORD last_error;
  } cases[] = {
      {L"EMAIL", L"a@b.c", 0},
      {L"Quoted", L"  spaced  ", 0},
      {L"Single", L"x", 0},
      {L"Mismatched", L"\"x'", 0},
      {L"Empty", L"", 0},
      {L"NoEquals", L"dflt", win::ERROR_FILE_NOT_FOUND},
      {L"; comment", L"dflt", win::ERROR_FILE_NOT_FOUND},
      {L"Other", L"dflt", win::ERROR_FILE_NOT_FOUND},
      {L"top", L"dflt", win::ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(L"COMMON", c.key), c.expected) << unicode::wide_to_utf8(c.key);
    EXPECT_EQ(win::get_last_error(), c.last_error) << unicode::wide_to_utf8(c.key);
  }
}

TEST_F(PrivateProfileTest, MissingFileGivesTheDefaultWithoutItsTrailingBlanks) {
  EXPECT_EQ(get(L"s", L"k", L" padded \t "), L" padded");
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get(L"s", L"k", nullptr), L"");
  EXPECT_FALSE(platform::read_profile_value(L"s", L"k", file_).has_value());
}

TEST_F(PrivateProfileTest, ReturnValuesFollowTheBufferSize) {
  write("[s]\nk=" + std::string(70, 'v') + "\nshort=abc\n[t]\n");
  std::wstring buffer(64, L'#');
  // A value that does not fit is cut to size - 1 and answers size - 1.
  EXPECT_EQ(win::get_private_profile_string(L"s", L"k", L"", buffer.data(), 64, file_), 63u);
  EXPECT_EQ(win::get_last_error(), win::ERROR_MORE_DATA);
  EXPECT_EQ(buffer[63], L'\0');
  EXPECT_EQ(win::get_private_profile_string(L"s", L"short", L"", buffer.data(), 4, file_), 3u);
  EXPECT_EQ(win::get_private_profile_string(L"s", L"short", L"", buffer.data(), 3, file_), 2u);
  EXPECT_EQ(win::get_private_profile_string(L"s", L"short", L"", buffer.data(), 0, file_), 0u);
  // The whole value, whatever its length.
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", file_), std::wstring(70, L'v'));

  // Lists: NUL after each name and one more; cut lists answer size - 2.
  EXPECT_EQ(win::get_private_profile_string(nullptr, nullptr, L"", buffer.data(), 64, file_), 4u);
  EXPECT_EQ(std::wstring(buffer.data(), 5), std::wstring(L"s\0t\0\0", 5));
  EXPECT_EQ(win::get_private_profile_string(L"s", nullptr, L"", buffer.data(), 64, file_), 8u);
  EXPECT_EQ(std::wstring(buffer.data(), 9), std::wstring(L"k\0short\0\0", 9));
  EXPECT_EQ(win::get_private_profile_string(L"s", nullptr, L"", buffer.data(), 5, file_), 3u);
  EXPECT_EQ(std::wstring(buffer.data(), 5), std::wstring(L"k\0s\0\0", 5));
}

TEST_F(PrivateProfileTest, ReadsNumbersAsTheCConversionDoes) {
  write("[n]\na= 42x\nb=-7\nc=none\nd=99999999999\n");
  EXPECT_EQ(win::get_private_profile_int(L"n", L"a", 5, file_), 42u);
  EXPECT_EQ(win::get_private_profile_int(L"n", L"b", 5, file_), static_cast<std::uint32_t>(-7));
  EXPECT_EQ(win::get_private_profile_int(L"n", L"c", 5, file_), 0u);
  EXPECT_EQ(win::get_private_profile_int(L"n", L"d", 5, file_), 0xFFFFFFFFu);
  EXPECT_EQ(win::get_private_profile_int(L"n", L"missing", 5, file_), 5u);
}

TEST_F(PrivateProfileTest, WritesKeepEveryOtherLineOfTheFile) {
  write("; header\r\n[A]\r\nx=1\r\n\r\n; end of A\r\n[B]\r\ny=2");
  ASSERT_TRUE(win::write_private_profile_string(L"a", L"X", L"10", file_));
  ASSERT_TRUE(win::write_private_profile_string(L"A", L"z", L"3", file_));
  ASSERT_TRUE(win::write_private_profile_string(L"B", L"w", L"4", file_));
  ASSERT_TRUE(win::write_private_profile_string(L"C", L"v", L"5", file_));
  EXPECT_EQ(content(),
            "; header\r\n[A]\r\nx=10\r\nz=3\r\n\r\n; end of A\r\n[B]\r\ny=2\r\nw=4\r\n[C]\r\nv=5\r\n");

  ASSERT_TRUE(win::write_private_profile_string(L"A", L"x", nullptr, file_));
  ASSERT_TRUE(win::write_private_profile_string(L"B", nullptr, nullptr, file_));
  ASSERT_TRUE(win::write_private_profile_string(L"missing", L"k", nullptr, file_));
  EXPECT_EQ(content(), "; header\r\n[A]\r\nz=3\r\n\r\n; end of A\r\n[C]\r\nv=5\r\n");
}

TEST_F(PrivateProfileTest, WritesANewPrivateFileAndKeepsUtf16Files) {
  ASSERT_TRUE(win::write_private_profile_string(L"Common", L"Email", L"\u00e9@x", file_));
  EXPECT_EQ(content(), "[Common]\r\nEmail=\xC3\xA9@x\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/settings.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write("\xFF\xFE" + unicode::wide_to_utf16le(L"[S]\r\nk=\u20ac\r\n"));
  ::chmod((dir_ + "/settings.ini").c_str(), 0644);
  EXPECT_EQ(get(L"S", L"k"), L"\u20ac");
  ASSERT_TRUE(win::write_private_profile_string(L"S", L"n", L"1", file_));
  EXPECT_EQ(content(), "\xFF\xFE" + unicode::wide_to_utf16le(L"[S]\r\nk=\u20ac\r\nn=1\r\n"));
  ASSERT_EQ(::stat((dir_ + "/settings.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PrivateProfileTest, WritesLeaveEveryUntouchedByteAsItWasInTheFilesOwnEncoding) {
  struct Case {
    const char* name;
    std::string before;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
    std::string after;
  } cases[] = {
      {"a Latin-1 byte on another line", "[A]\r\nname=caf\xE9\r\nx=1\r\n", L"A", L"x", L"2",
       "[A]\r\nname=caf\xE9\r\nx=2\r\n"},
      {"an undecodable key keeps its bytes", "[A]\nk\xFF=1\n", L"A", L"k\uFFFD", L"\u00e9",
       "[A]\nk\xFF=\xC3\xA9\n"},
      {"a mark of UTF-8", "\xEF\xBB\xBF[A]\r\nv=\xC0\r\n", L"A", L"n", L"1",
       "\xEF\xBB\xBF[A]\r\nv=\xC0\r\nn=1\r\n"},
      {"a lone surrogate in UTF-16LE", utf16(u"[S]\r\nk=\xD800!\r\n", false), L"S", L"n",
       L"\u20ac", utf16(u"[S]\r\nk=\xD800!\r\nn=\u20ac\r\n", false)},
      {"UTF-16BE", utf16(u"[S]\r\nk=\xDC00\r\n", true), L"T", L"n", L"\U0001F600",
       utf16(u"[S]\r\nk=\xDC00\r\n[T]\r\nn=\U0001F600\r\n", true)},
      {"lines ended by CR alone", "[A]\rx=1\r[B]\ry=\xFF\r", L"A", L"z", L"3",
       "[A]\rx=1\rz=3\r[B]\ry=\xFF\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    ASSERT_TRUE(win::write_private_profile_string(c.section, c.key, c.value, file_));
    EXPECT_EQ(content(), c.after);
    EXPECT_EQ(get(c.section, c.key), c.value);
  }
  write(utf16(u"[S]\r\nk=v\r\n", true));
  EXPECT_EQ(get(L"S", L"k"), L"v");

  // A UTF-16 file of an odd size cannot be written in place: refused.
  const std::string odd = utf16(u"[S]\r\nk=v", false) + "x";
  write(odd);
  EXPECT_FALSE(win::write_private_profile_string(L"S", L"n", L"1", file_));
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_DATA);
  EXPECT_EQ(content(), odd);
}

TEST_F(PrivateProfileTest, OnlyRegularFilesWithinTheCapAreRead) {
  // A FIFO at the path must neither block a reader nor a writer.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  std::future<std::wstring> read = std::async(std::launch::async, [this] { return get(L"s", L"k"); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked open go: it waits for a writer.
    const int writer = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "a read of a FIFO blocked";
  }
  EXPECT_EQ(read.get(), L"dflt");
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"v", file_));
  EXPECT_EQ(win::get_last_error(), win::ERROR_ACCESS_DENIED);
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::unlink(path().c_str());

  // A device behind a link.
  ASSERT_EQ(::symlink("/dev/zero", path().c_str()), 0);
  EXPECT_FALSE(platform::read_profile_value(L"s", L"k", file_).has_value());
  EXPECT_EQ(win::get_last_error(), win::ERROR_ACCESS_DENIED);
  ::unlink(path().c_str());

  // A regular file past the cap is neither read nor rewritten.
  const std::string head = "[s]\nk=v\n";
  const std::string big = head + std::string((1u << 20) + 1 - head.size(), ';');
  write(big);
  EXPECT_EQ(get(L"s", L"k"), L"dflt");
  EXPECT_FALSE(platform::read_profile_value(L"s", L"k", file_).has_value());
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_TOO_LARGE);
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"w", file_));
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_TOO_LARGE);
  EXPECT_EQ(content().size(), big.size());
  write(big.substr(0, big.size() - 1));
  EXPECT_EQ(get(L"s", L"k"), L"v");
}

TEST_F(PrivateProfileTest, NamesAndValuesThatWouldNotReadBackAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  } cases[] = {
      {L"s", L"a=b", L"1"},     {L"s", L";c", L"1"},         {L"s", L"[k", L"1"},
      {L"s", L"k]", L"1"},      {L"s", L" lead", L"1"},      {L"s", L"trail\t", L"1"},
      {L"s", L"two\nkeys", L"1"}, {L"s", L"cr\r", L"1"},     {L"s]x", L"k", L"1"},
      {L"[s", L"k", L"1"},      {L" s", L"k", L"1"},         {L"s\r\nt", L"k", L"1"},
      {L"s;", L"k", L"1"},      {L"s", L"k", L"1\r\nother=2"}, {L"s=", nullptr, nullptr},
      {L"s", L"k=", nullptr},
  };
  const std::string before = "[s]\r\nk=0\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.section) + " / " +
                 unicode::wide_to_utf8(c.key != nullptr ? c.key : L"(null)"));
    std::filesystem::remove(path());
    EXPECT_FALSE(win::write_private_profile_string(c.section, c.key, c.value, file_));
    EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(path()));
    write(before);
    EXPECT_FALSE(win::write_private_profile_string(c.section, c.key, c.value, file_));
    EXPECT_EQ(content(), before);
  }
  // Inner blanks, dots and "#" read back as written.
  ASSERT_TRUE(win::write_private_profile_string(L"a b.c", L"x #y", L"z", file_));
  EXPECT_EQ(get(L"a b.c", L"x #y"), L"z");
}

TEST_F(PrivateProfileTest, WritersOfTwoProcessesKeepEachOthersValues) {
  constexpr int per_process = 100;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (const char* who : {"a", "b"}) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
      bool ok = true;
      for (int i = 0; i < per_process; ++i) {
        const std::wstring key = unicode::utf8_to_wide(who) + std::to_wstring(i);
        ok &= win::write_private_profile_string(L"Race", key.c_str(), key.c_str(), file_);
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int kept = 0;
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < per_process; ++i) {
      const std::wstring key = unicode::utf8_to_wide(who) + std::to_wstring(i);
      kept += platform::read_profile_value(L"Race", key, file_) == key ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, 2 * per_process);
}

TEST_F(PrivateProfileTest, AWriterWaitsForTheLockOnlySoLong) {
  write("[s]\r\nk=0\r\n");
  const int holder = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(20));
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"1", file_));
  EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
  EXPECT_EQ(content(), "[s]\r\nk=0\r\n");
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(5000));
  ::close(holder);
  EXPECT_TRUE(win::write_private_profile_string(L"s", L"k", L"1", file_));
  EXPECT_EQ(content(), "[s]\r\nk=1\r\n");

  // Deleting from a missing file creates none.
  std::filesystem::remove(path());
  EXPECT_TRUE(win::write_private_profile_string(L"s", L"k", nullptr, file_));
  EXPECT_TRUE(win::write_private_profile_string(L"s", nullptr, nullptr, file_));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(PrivateProfileTest, FailedWritesAreReported) {
  EXPECT_FALSE(win::write_private_profile_string(nullptr, L"k", L"v", file_));
  EXPECT_EQ(win::get_last_error(), win::ERROR_INVALID_PARAMETER);
  const std::wstring in_missing_folder = unicode::utf8_to_wide(dir_ + "/no/such.ini");
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"v", in_missing_folder));
  EXPECT_NE(win::get_last_error(), 0u);
  std::filesystem::create_directory(dir_ + "/settings.ini");
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"v", file_));
}

}  // namespace
}  // namespace vrl
