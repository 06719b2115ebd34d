/*
 * Checks the encoder and decoder against published test vectors, whitespace skipping, unpadded
 * input and the inputs the decoder must refuse.
 */
#include "core/text/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/text.h"

namespace vrl {
namespace {

// RFC 4648, section 10.
TEST(Base64, TheStandardVectorsEncodeAndDecodeBack) {
  // Each case is checked both ways: encoding the bytes must give the text, and decoding the text
  // must give the bytes back.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    const auto decoded = base64_decode(to_wide_utf8(c.text));
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
  }
}

TEST(Base64, DecodingSkipsWhitespaceAndRefusesForeignCharacters) {
  const auto spaced = base64_decode(L" Zm9v\r\n\tYmFy ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(std::string(spaced->begin(), spaced->end()), "foobar");
  // Three characters carry 18 bits, enough for two whole bytes; the two spare bits are dropped.
  const auto unpadded = base64_decode(L"Zm8");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(std::string(unpadded->begin(), unpadded->end()), "fo");

  // In order: a character outside the alphabet, a character from another Base64 alphabet, data
  // after padding, and a character above ASCII.
  for (const wchar_t* bad : {L"Zm9v!", L"Zm-v", L"Zg==Zg==", L"Zm9\x00E9"})
    EXPECT_FALSE(base64_decode(bad)) << to_utf8(bad);
}

}  // namespace
}  // namespace vrl
