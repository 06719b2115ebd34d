#include "platform/private_profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

  std::string dir_;
  std::wstring file_;
};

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
