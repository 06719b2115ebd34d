#include "platform/private_profile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/last_error.h"
#include "platform/shortages.h"
#include "platform/testing/ini_lock_holder.h"
#include "platform/testing/stale_errno.h"
#include "platform/testing/temp_paths.h"
#include "platform/unicode.h"
#include "testing/child_processes.h"

namespace vrl {
namespace {

class PrivateProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = vrl::testing::temp_pattern("vrl-profile-");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = unicode::utf8_to_wide(dir_ + "/settings.ini");
  }
  void TearDown() override {
    // What a test's waits found locked is no other test's business.
    platform::reset_lock_waits();
    std::filesystem::remove_all(dir_);
  }

  void write(const std::string& bytes) {
    std::ofstream(dir_ + "/settings.ini", std::ios::binary) << bytes;
  }
  std::string content() const {
    std::ifstream in(dir_ + "/settings.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::wstring get(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt",
                   win::DWORD size = 64) {
    std::wstring buffer(size, L'#');
    const win::DWORD n =
        win::get_private_profile_string(section, key, def, buffer.data(), size, file_);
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

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The ordinary user the permission cases run as: nobody when the tests run
// as root, else the user running them.
constexpr uid_t kNobody = 65534;

void give_to_ordinary_user(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

// Runs `work` in a child process as the ordinary user; its exit code, or -1
// when it did not exit.
int as_ordinary_user(const std::function<int()>& work) {
  return vrl::testing::run_in_child([&] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      return 101;
    return work();
  });
}

// The last error after a write, as a child's exit code: 0 when it worked.
int exit_code_of_write(bool ok) {
  return ok ? 0 : static_cast<int>(std::min<win::DWORD>(win::get_last_error(), 255));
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
  EXPECT_EQ(
      content(),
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
      {"a lone surrogate in UTF-16LE", utf16(u"[S]\r\nk=\xD800!\r\n", false), L"S", L"n", L"\u20ac",
       utf16(u"[S]\r\nk=\xD800!\r\nn=\u20ac\r\n", false)},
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
  std::future<std::wstring> read =
      std::async(std::launch::async, [this] { return get(L"s", L"k"); });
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
  const std::wstring kLoneSurrogate = std::wstring(L"k") + static_cast<wchar_t>(0xD800);
  const std::wstring kPathStandIn = std::wstring(L"caf") + static_cast<wchar_t>(0xDCE9);
  const std::wstring kPastUnicode = std::wstring(L"k") + static_cast<wchar_t>(0x110000);
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  } cases[] = {
      {L"s", L"a=b", L"1"},
      {L"s", L";c", L"1"},
      {L"s", L"[k", L"1"},
      {L"s", L"k]", L"1"},
      {L"s", L" lead", L"1"},
      {L"s", L"trail\t", L"1"},
      {L"s", L"two\nkeys", L"1"},
      {L"s", L"cr\r", L"1"},
      {L"s]x", L"k", L"1"},
      {L"[s", L"k", L"1"},
      {L" s", L"k", L"1"},
      {L"s\r\nt", L"k", L"1"},
      {L"s;", L"k", L"1"},
      {L"s", L"k", L"1\r\nother=2"},
      {L"s=", nullptr, nullptr},
      {L"s", L"k=", nullptr},
      // No form in the file: they would be stored as U+FFFD and never match.
      {L"s", kLoneSurrogate.c_str(), L"1"},
      {kPathStandIn.c_str(), L"k", L"1"},
      {L"s", kPastUnicode.c_str(), L"1"},
      {kPastUnicode.c_str(), nullptr, nullptr},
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
  std::vector<std::function<int()>> writers;
  for (const char* who : {"a", "b"}) {
    writers.push_back([this, who] {
      bool ok = true;
      for (int i = 0; i < per_process; ++i) {
        const std::wstring key = unicode::utf8_to_wide(who) + std::to_wstring(i);
        ok &= win::write_private_profile_string(L"Race", key.c_str(), key.c_str(), file_);
      }
      return ok ? 0 : 1;
    });
  }
  EXPECT_EQ(vrl::testing::run_children_together(writers), (std::vector<int>{0, 0}));
  int kept = 0;
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < per_process; ++i) {
      const std::wstring key = unicode::utf8_to_wide(who) + std::to_wstring(i);
      kept += platform::read_profile_value(L"Race", key, file_) == key ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, 2 * per_process);
}

using testing::IniLockHolder;

TEST_F(PrivateProfileTest, WritersWaitForIniReadersAndTheInstallerAndReadersForWritersOnlySoLong) {
  write("[s]\r\nk=0\r\n");
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(20));
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "the installer's lock" : "an IniFile reader's lock");
    IniLockHolder holder(path(), exclusive);
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"1", file_));
    EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
    EXPECT_EQ(content(), "[s]\r\nk=0\r\n");
    // Readers share the lock with each other, and wait for a writer's.
    EXPECT_EQ(platform::read_profile_value(L"s", L"k", file_),
              exclusive ? std::nullopt : std::optional<std::wstring>(L"0"));
    if (exclusive) {
      EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
    }
  }
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(5000));
  EXPECT_TRUE(win::write_private_profile_string(L"s", L"k", L"1", file_));
  EXPECT_EQ(content(), "[s]\r\nk=1\r\n");

  // Deleting from a missing file creates none.
  std::filesystem::remove(path());
  EXPECT_TRUE(win::write_private_profile_string(L"s", L"k", nullptr, file_));
  EXPECT_TRUE(win::write_private_profile_string(L"s", nullptr, nullptr, file_));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// The files the reporter was told of.
std::mutex g_reported_lock;
std::vector<std::wstring> g_reported;
void record_report(const std::wstring& file) {
  const std::lock_guard lock(g_reported_lock);
  g_reported.push_back(file);
}
std::vector<std::wstring> reported() {
  const std::lock_guard lock(g_reported_lock);
  return g_reported;
}

TEST_F(PrivateProfileTest, AFileLockedPastAWholeWaitIsReportedOnceAndNotWaitedForAgainInTheJob) {
  write("[s]\r\nk=0\r\n");
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(50));
  platform::set_profile_lock_reporter(&record_report);
  g_reported.clear();
  {
    IniLockHolder installer(path(), true);
    ASSERT_TRUE(installer.locked());
    const std::uint64_t before = platform::lock_waits_ForTesting();
    EXPECT_EQ(platform::read_profile_value(L"s", L"k", file_), std::nullopt);
    EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
    EXPECT_EQ(platform::lock_waits_ForTesting(), before + 1);
    EXPECT_EQ(reported(), std::vector<std::wstring>{file_});
    // Every later read and write of the job tries once and gives up.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(get(L"s", L"k"), L"dflt");
      EXPECT_EQ(platform::read_profile_value(L"s", L"k", file_), std::nullopt);
      EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
      EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"1", file_));
      EXPECT_EQ(win::get_last_error(), win::ERROR_LOCK_VIOLATION);
    }
    EXPECT_EQ(platform::lock_waits_ForTesting(), before + 1);
    EXPECT_EQ(reported().size(), 1u);
    // The next job waits for it again.
    platform::reset_lock_waits();
    EXPECT_EQ(platform::read_profile_value(L"s", L"k", file_), std::nullopt);
    EXPECT_EQ(platform::lock_waits_ForTesting(), before + 2);
    EXPECT_EQ(reported().size(), 2u);
  }
  // Let go, it is read at once.
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", file_), L"0");
  platform::set_profile_lock_reporter(nullptr);
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(5000));
}

TEST_F(PrivateProfileTest, TheJobsCancelEndsAWaitForTheLockAndEveryLaterOne) {
  write("[s]\r\nk=0\r\n");
  // Far longer than the test may take: only the cancel ends the waits.
  platform::set_profile_lock_timeout_ForTesting(std::chrono::hours(1));
  struct Case {
    const char* name;
    std::function<win::DWORD()> wait;
  } cases[] = {
      {"a reader",
       [&] {
         return platform::read_profile_value(L"s", L"k", file_) ? win::ERROR_SUCCESS
                                                                : win::get_last_error();
       }},
      {"a writer",
       [&] {
         return win::write_private_profile_string(L"s", L"k", L"1", file_) ? win::ERROR_SUCCESS
                                                                           : win::get_last_error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::reset_lock_waits();
    std::optional<IniLockHolder> installer;
    installer.emplace(path(), true);
    ASSERT_TRUE(installer->locked());
    const std::uint64_t before = platform::lock_waits_ForTesting();
    std::future<win::DWORD> waiting = std::async(std::launch::async, c.wait);
    // Cancelled once it waits (a cancel before the wait would end it too).
    for (int i = 0; i < 60000 && platform::lock_waits_ForTesting() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::cancel_lock_waits();
    const bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cancel did not end the wait";
    if (!ended) {
      // Let go so that the wait ends and the test with it.
      installer.reset();
      waiting.wait();
      write("[s]\r\nk=0\r\n");
      continue;
    }
    EXPECT_EQ(waiting.get(), win::ERROR_OPERATION_ABORTED);
    // A later wait ends at its first try, without waiting.
    EXPECT_EQ(c.wait(), win::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(platform::lock_waits_ForTesting(), before + 1);
  }
  EXPECT_EQ(content(), "[s]\r\nk=0\r\n");
  platform::set_profile_lock_timeout_ForTesting(std::chrono::milliseconds(5000));
}

TEST_F(PrivateProfileTest, AWriteReplacesWhatALinkLeadsToKeepingItsModeAndRefusesAHardLinkedFile) {
  // The file in a folder of its own, and a relative link to it in another.
  for (const char* folder : {"/data", "/conf"})
    ASSERT_EQ(::mkdir((dir_ + folder).c_str(), 0700), 0);
  const std::string target = dir_ + "/data/settings.ini";
  const std::string link = dir_ + "/conf/link.ini";
  std::ofstream(target, std::ios::binary) << "[s]\r\nk=0\r\n";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("../data/settings.ini", link.c_str()), 0);

  ASSERT_TRUE(win::write_private_profile_string(L"s", L"k", L"1", unicode::path_to_wide(link)));
  ASSERT_TRUE(win::write_private_profile_string(L"s", L"n", L"2", unicode::path_to_wide(target)));
  const std::string expected = "[s]\r\nk=1\r\nn=2\r\n";
  EXPECT_EQ(read_bytes(target), expected);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(link), "../data/settings.ini");
  // The new content went to the target's folder, and nothing else did.
  EXPECT_EQ(names_in(dir_ + "/data"), std::vector<std::string>{"settings.ini"});
  EXPECT_EQ(names_in(dir_ + "/conf"), std::vector<std::string>{"link.ini"});

  // A replacement cannot keep a second hard link: such a file is refused
  // rather than split from its other name.
  const std::string other = dir_ + "/data/other.ini";
  ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
  for (const std::string& name : {target, link, other}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"3", unicode::path_to_wide(name)));
    EXPECT_EQ(win::get_last_error(), win::ERROR_NOT_SUPPORTED);
  }
  EXPECT_EQ(read_bytes(target), expected);
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(names_in(dir_ + "/data"), (std::vector<std::string>{"other.ini", "settings.ini"}));
}

TEST_F(PrivateProfileTest, WhatThePermissionsRefuseIsRefusedAndNothingIsWritten) {
  // A writable file in a folder the user cannot write (the new file cannot
  // be made beside it); a read-only file in one the user can write.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const char* folder : {"/fixed", "/open"})
    ASSERT_EQ(::mkdir((dir_ + folder).c_str(), 0700), 0);
  const std::string writable = dir_ + "/fixed/settings.ini";
  const std::string read_only = dir_ + "/open/settings.ini";
  for (const std::string& file : {writable, read_only}) {
    std::ofstream(file, std::ios::binary) << "[s]\r\nk=0\r\n";
    give_to_ordinary_user(file);
  }
  give_to_ordinary_user(dir_ + "/open");
  ASSERT_EQ(::chmod((dir_ + "/fixed").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0400), 0);
  std::vector<std::string> files{writable, read_only};
  std::vector<std::string> in_open{"settings.ini"};
  // Where the tests run as root: another user's file that the user may
  // write, in the user's folder; the new file could not be given its owner.
  const std::string others = dir_ + "/open/others.ini";
  if (::geteuid() == 0) {
    std::ofstream(others, std::ios::binary) << "[s]\r\nk=0\r\n";
    ASSERT_EQ(::chmod(others.c_str(), 0666), 0);
    files.push_back(others);
    in_open.insert(in_open.begin(), "others.ini");
  }

  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const int code = as_ordinary_user([&] {
      return exit_code_of_write(
          win::write_private_profile_string(L"s", L"k", L"1", unicode::path_to_wide(file)));
    });
    EXPECT_EQ(code, static_cast<int>(win::ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_bytes(file), "[s]\r\nk=0\r\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(read_only.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(names_in(dir_ + "/fixed"), std::vector<std::string>{"settings.ini"});
  EXPECT_EQ(names_in(dir_ + "/open"), in_open);
  ::chmod((dir_ + "/fixed").c_str(), 0700);
}

TEST_F(PrivateProfileTest, AWriteThatWouldPassTheSizeCapIsRefusedAndTheFileStaysReadable) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  // 20 bytes below the cap, without a [Common] section yet.
  const std::string head = "[Other]\r\nx=1\r\n";
  const std::string before = head + ";" + std::string(kCap - 20 - head.size() - 3, '-') + "\r\n";
  ASSERT_EQ(before.size(), kCap - 20);
  struct Case {
    const char* name;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
    std::size_t size_after;  // 0: refused
  } cases[] = {
      {"a new section and key past the cap", L"Common", L"GUID", L"1234567890", 0},
      {"a value one byte past the cap", L"Other", L"y", L"12345678901234567", 0},
      {"a value that reaches the cap", L"Other", L"y", L"1234567890123456", kCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(before);
    const bool written = win::write_private_profile_string(c.section, c.key, c.value, file_);
    if (c.size_after == 0) {
      EXPECT_FALSE(written);
      EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_TOO_LARGE);
      EXPECT_EQ(content(), before);
    } else {
      EXPECT_TRUE(written);
      EXPECT_EQ(content().size(), c.size_after);
      EXPECT_EQ(get(c.section, c.key), c.value);
    }
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"settings.ini"});
  }
}

TEST_F(PrivateProfileTest, AWriteCutShortMidwayPutsTheOldContentBack) {
  const std::string before = "[s]\r\nk=0\r\n[t]\r\nx=1\r\n";
  write(before);
  // The file-size limit stands in for a disk that fills during the write:
  // beyond it writes end short, then fail. It holds for the whole process,
  // so a child runs this.
  const int code = vrl::testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    limit.rlim_cur = before.size() + 5;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    return exit_code_of_write(
        win::write_private_profile_string(L"s", L"n", L"a value too long to fit", file_));
  });
  EXPECT_EQ(code, static_cast<int>(win::ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(content(), before);
}

// A folder of its own, removed with everything in it; in memory where the
// machine has /dev/shm, so that many flushed writes cost little.
class ScratchFolder {
 public:
  ScratchFolder() {
    for (const std::string& base : {vrl::testing::memory_temp_base(), vrl::testing::temp_base()}) {
      std::string name = vrl::testing::temp_pattern("vrl-profile-", base);
      if (::mkdtemp(name.data()) != nullptr) {
        path_ = name;
        return;
      }
    }
  }
  ~ScratchFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child writes the file over and over, switching one value between a
// short and a long form at its start, so that each write changes every byte
// after it; it is killed at a random moment of its writes. The file must
// then hold exactly one of the two contents, and so must every read that
// takes no lock meanwhile. What the killed writers left is gone after the
// next write.
TEST_F(PrivateProfileTest, AKillAtAnyMomentOfAWriteLeavesTheOldOrTheNewContent) {
  const ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string native = folder.path() + "/settings.ini";
  const std::wstring file = unicode::path_to_wide(native);
  std::string tail = "[pad]\r\n";
  for (int i = 0; tail.size() < 16 * 1024; ++i)
    tail += "line" + std::to_string(i) + "=" + std::string(60, 'p') + "\r\n";
  const std::wstring long_value(200, L'2');
  const std::string short_form = "[s]\r\nk=1\r\n" + tail;
  const std::string long_form = "[s]\r\nk=" + unicode::wide_to_utf8(long_value) + "\r\n" + tail;
  std::ofstream(native, std::ios::binary) << short_form;

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kKills = 40;
  int torn = 0, mixed_reads = 0, reads = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (bool use_long = true;; use_long = !use_long) {
        win::write_private_profile_string(L"s", L"k", use_long ? long_value.c_str() : L"1", file);
        if (ready[1] >= 0) {  // one write done
          (void)!::write(ready[1], "w", 1);
          ::close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    ::close(ready[1]);
    char written = 0;
    const bool started = child > 0 && ::read(ready[0], &written, 1) == 1;
    ::close(ready[0]);
    // The kill lands after a random number of reads and a random pause.
    for (int n = std::uniform_int_distribution<int>(0, 4)(random); started && n > 0; --n) {
      const std::string seen = read_bytes(native);
      ++reads;
      if (seen != short_form && seen != long_form) ++mixed_reads;
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    if (child > 0) ::kill(child, SIGKILL);
    vrl::testing::wait_for_child(child);
    ASSERT_TRUE(started) << "the writer did not write once";
    const std::string after = read_bytes(native);
    if (after != short_form && after != long_form) {
      ++torn;
      std::ofstream(native, std::ios::binary) << short_form;
    }
  }
  EXPECT_EQ(torn, 0) << "torn files after " << kKills << " kills";
  EXPECT_EQ(mixed_reads, 0) << "mixed contents in " << reads << " reads without a lock";
  ASSERT_TRUE(win::write_private_profile_string(L"s", L"k", L"3", file));
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"settings.ini"});
}

TEST_F(PrivateProfileTest, TemporaryFilesThatNoWriterHoldsAreRemovedAndNoOthers) {
  for (const char* name : {".profile-Ab12Cd", ".profile-zzzzzz", ".profile-Hh33Jj",
                           ".profile-short", ".profile-Ab12Cd.ini", "profile-Ab12Cd"})
    std::ofstream(dir_ + "/" + name) << "[s]\r\n";
  ASSERT_EQ(::mkdir((dir_ + "/.profile-Qq11Ww").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("settings.ini", (dir_ + "/.profile-Ll22Kk").c_str()), 0);
  // A writer at work holds its temporary file's lock.
  const IniLockHolder writer_at_work(dir_ + "/.profile-Hh33Jj", true);
  ASSERT_TRUE(writer_at_work.locked());
  ASSERT_TRUE(win::write_private_profile_string(L"s", L"k", L"1", file_));
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{".profile-Ab12Cd.ini", ".profile-Hh33Jj", ".profile-Ll22Kk",
                                      ".profile-Qq11Ww", ".profile-short", "profile-Ab12Cd",
                                      "settings.ini"}));
}

TEST_F(PrivateProfileTest, ALinkToNowhereMakesNoFileThroughIt) {
  ASSERT_EQ(::symlink((dir_ + "/elsewhere.ini").c_str(), path().c_str()), 0);
  // In a child with an alarm: a writer that loops on the link cannot hang
  // the tests.
  const int code = vrl::testing::run_in_child([&] {
    ::alarm(10);
    return exit_code_of_write(win::write_private_profile_string(L"s", L"k", L"1", file_));
  });
  EXPECT_EQ(code, static_cast<int>(win::ERROR_ACCESS_DENIED)) << "-1: the writer did not end";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere.ini"));
}

// A held file: its folder is opened once, by its opener, and kept whatever
// is renamed or linked in its place later; the name is looked up there
// alone, and a link under it is neither read nor written through.
TEST_F(PrivateProfileTest, AHeldFileIsReadAndWrittenOnlyInTheFolderItsOpenerOpened) {
  const std::string conf = dir_ + "/conf", other = dir_ + "/other";
  for (const std::string& folder : {conf, other}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string others = "[s]\nk=other\n";
  std::ofstream(other + "/settings.ini", std::ios::binary) << others;
  std::vector<bool> opened;  // `create` of each call
  const platform::profile_location held(
      unicode::path_to_wide(conf + "/settings.ini"), [&](bool create) {
        opened.push_back(create);
        return platform::unique_fd(::open(conf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      });
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", held), std::nullopt);
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(::rename(conf.c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), conf.c_str()), 0);
  ASSERT_TRUE(win::write_private_profile_string(L"s", L"k", L"held", held));
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", held), L"held");
  EXPECT_EQ(read_bytes(dir_ + "/moved/settings.ini"), "[s]\r\nk=held\r\n");
  EXPECT_EQ(read_bytes(other + "/settings.ini"), others);
  EXPECT_EQ(opened, std::vector<bool>{false});

  ASSERT_EQ(::unlink((dir_ + "/moved/settings.ini").c_str()), 0);
  ASSERT_EQ(::symlink((other + "/settings.ini").c_str(), (dir_ + "/moved/settings.ini").c_str()),
            0);
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", held), std::nullopt);
  EXPECT_EQ(win::get_last_error(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::profile_read_error(held), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"through", held));
  EXPECT_EQ(win::get_last_error(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_bytes(other + "/settings.ini"), others);
  EXPECT_EQ(names_in(dir_ + "/moved"), std::vector<std::string>{"settings.ini"});
}

// A folder its opener cannot open reads as the opener's error (a missing
// one as a missing file) and is asked for again, by readers without and by
// writers with leave to make it, until it is held.
TEST_F(PrivateProfileTest, AHeldFilesFolderIsAskedForUntilItOpens) {
  int refusal = ENOENT;
  std::vector<bool> asked;
  const platform::profile_location held(unicode::path_to_wide(path()), [&](bool create) {
    asked.push_back(create);
    if (refusal != 0) {
      errno = refusal;
      return platform::unique_fd();
    }
    return platform::unique_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  });
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", held), std::nullopt);
  EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);
  refusal = ELOOP;
  EXPECT_EQ(platform::profile_read_error(held), win::ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_FALSE(win::write_private_profile_string(L"s", L"k", L"v", held));
  EXPECT_EQ(win::get_last_error(), win::ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_FALSE(std::filesystem::exists(path()));
  refusal = 0;
  EXPECT_TRUE(win::write_private_profile_string(L"s", L"k", L"v", held));
  EXPECT_EQ(platform::read_profile_value(L"s", L"k", held), L"v");
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true, true}));
}

// Under a limit of memory, an allocation that succeeds may leave ENOMEM in
// errno: a file or folder that is not there is told as missing all the
// same, and no memory is noted as having run short, whether the path is
// opened whole or in a folder held by its opener.
TEST_F(PrivateProfileTest, WhatIsMissingIsToldAsMissingWhateverAnAllocationLeftInErrno) {
  const platform::testing::allocations_leave_enomem stale;
  if (!stale.usable()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
  const std::wstring missingFolder = unicode::utf8_to_wide(dir_ + "/no/such.ini");
  const auto opener = [this](bool) {
    return platform::unique_fd(::open((dir_ + "/no").c_str(), O_RDONLY | O_DIRECTORY));
  };
  const struct {
    const char* name;
    platform::profile_location file;
  } cases[] = {
      {"a missing file", file_},
      {"a missing folder", missingFolder},
      {"a missing held folder", platform::profile_location(missingFolder, opener)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::shortage_scope scope;
    EXPECT_EQ(platform::read_profile_value(L"s", L"k", c.file), std::nullopt);
    EXPECT_EQ(win::get_last_error(), win::ERROR_FILE_NOT_FOUND);
    wchar_t value[8];
    EXPECT_EQ(win::get_private_profile_string(L"s", L"k", L"d", value, 8, c.file), 1u);
    EXPECT_EQ(platform::profile_read_error(c.file), win::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(scope.counts().any());
  }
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
