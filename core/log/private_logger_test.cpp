/*
 * Tests PrivateLogger by writing through it into an in-memory stream and reversing the scrambling.
 * The fixture builds a logger with the known table kTable and a fixed event stamp, so each
 * record's prefix has the known length of testing::kExamplePrefix. read_back strips that prefix,
 * the "~" and the base64, then XORs with kTable. after_prefix then removes the random letters. The
 * remaining tests check the level gate and the parsing of the table setting.
 */
#include "core/log/private_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"
#include "core/text/base64.h"
#include "core/text/text.h"

namespace vrl::log {
namespace {

constexpr source_record kSource = make_source("caddiwex");
// Given to the fixture's logger and used again by read_back to undo the XOR.
constexpr scramble_table kTable = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string unbase64(std::string_view text) {
  const auto bytes = base64_decode(to_wide_utf8(text));
  // A failed decode yields a marker text that no expected value matches, so the test fails on the
  // comparison.
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

// The records a stream received, each read back: the message after the
// prefix, "~" removed, decoded and unscrambled with kTable.
std::vector<std::string> read_back(const std::string& stream_text) {
  std::vector<std::string> texts;
  std::string_view rest(stream_text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Each record is one line: the fixed-length prefix, then the scrambled message up to the
    // newline.
    std::string_view record =
        rest.substr(testing::kExamplePrefix.size(), end - testing::kExamplePrefix.size());
    rest.remove_prefix(end + 1);
    EXPECT_EQ(record.substr(0, 1), "~");
    std::string bytes = unbase64(record.substr(1));
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ kTable[i % 16]);
    texts.push_back(bytes);
  }
  return texts;
}

class PrivateLoggerTest : public ::testing::Test {
 protected:
  // The fixed stamp gives every record a prefix of known length, and the stream is set at
  // level::info.
  PrivateLoggerTest() : logger_(std::make_shared<PrivateLogger>(kTable)) {
    logger_->SetEventStampForTesting(&testing::stamp_example);
    logger_->SetStream(stream_.file(), level::info);
  }
  testing::MemoryStream stream_;
  std::shared_ptr<PrivateLogger> logger_;
};

// The text after a random prefix (up to four letters "a" to "y" and a
// space); "<no prefix>" when it does not start with one.
std::string after_prefix(const std::string& text) {
  std::size_t letters = 0;
  while (letters < text.size() && letters < 4 && text[letters] >= 'a' && text[letters] <= 'y')
    ++letters;
  // A text that ends inside the letters, or has no space after them, has no prefix. For example,
  // "ab x" gives "x" and "abcde" gives "<no prefix>".
  if (letters >= text.size() || text[letters] != ' ') return "<no prefix>";
  return text.substr(letters + 1);
}

TEST_F(PrivateLoggerTest, RecordsReadBackWithTheTableAsPrefixAndIndentedText) {
  // 13 bytes; in the read-back text the CRLF becomes one newline followed by 64 spaces.
  logger_->Write(level::info, kSource, "first\r\nsecond", 13);
  // The wide form is Logger's. It converts the text and reaches the override, so even the empty
  // text yields a scrambled record.
  logger_->Write(level::info, kSource, L"", 0);
  const auto texts = read_back(stream_.text());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(after_prefix(texts[0]), "first\n" + std::string(64, ' ') + "second");
  // An empty text is the prefix alone.
  EXPECT_EQ(after_prefix(texts[1]), "");
}

TEST_F(PrivateLoggerTest, AnExceptionBecomesASecondScrambledRecord) {
  // The logger's description of this error spans two lines, so its second line comes back indented
  // by 64 spaces.
  const exceptions::error e(5, "Access denied");
  logger_->WriteWithException(level::info, kSource, e, L"Copy failed", 11);
  const auto texts = read_back(stream_.text());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(after_prefix(texts[0]), "Copy failed");
  EXPECT_EQ(after_prefix(texts[1]),
            "Exception: Access denied\n" + std::string(64, ' ') + "Code: 0x00000005 (5)");
}

TEST_F(PrivateLoggerTest, LevelsNoSinkTakesWriteNothing) {
  // The stream takes neither level, so IsEnabled stops both calls before anything is scrambled,
  // and the exception's record is not written either.
  logger_->Write(level::debug, kSource, "hidden", 6);
  logger_->WriteWithException(level::block, kSource, std::runtime_error("x"), "", 0);
  EXPECT_EQ(stream_.text(), "");
}

TEST(PrivateLogTable, ComesFromASettingOfThirtyTwoHexDigits) {
  EXPECT_EQ(parse_scramble_table("0102030405060708090a0B0c0D0e0F10"), kTable);
  // Rejected inputs: empty, 31 digits, a non-hex 'g', and 34 digits.
  for (const char* bad : {"", "0102030405060708090a0b0c0d0e0f1", "0102030405060708090a0b0c0d0e0f1g",
                          "0102030405060708090a0b0c0d0e0f1011"})
    EXPECT_FALSE(parse_scramble_table(bad)) << bad;
  // The table is read from the environment once per process, so the default can only be expected
  // when the variable is unset.
  if (std::getenv("VRL_PRIVATE_LOG_TABLE") == nullptr) {
    EXPECT_EQ(private_log_table(), default_private_log_table());
  }
}

}  // namespace
}  // namespace vrl::log
