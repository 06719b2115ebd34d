/*
 * Tests the text codecs against fixed cases and random bytes. Lenient UTF-8 decoding gives one
 * U+FFFD per maximal invalid subsequence, and encoding replaces lone surrogates and values past
 * U+10FFFF. The UTF-16 and UTF-16LE codecs handle pairs and odd tails, and the path codec gives
 * byte strings back exactly. Case folding and CP437 map the listed characters. The random tests
 * use fixed seeds, so a failure repeats on every run.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <random>

namespace vrl::unicode {
namespace {

TEST(Utf8Decode, ValidTextRoundTripsThroughWide) {
  // Mixes one-, two-, three- and four-byte sequences, so every UTF-8 length is decoded and
  // re-encoded in one string.
  const std::string text = "plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  const std::wstring wide = utf8_to_wide(text);
  EXPECT_EQ(wide, L"plain \u00e9t\u00e9 \u20ac \U0001F600");
  EXPECT_EQ(wide_to_utf8(wide), text);
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(Utf8Decode, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  // The expected counts follow the maximal-subpart rule: an overlong lead or encoded surrogate
  // gives one U+FFFD per byte, while "\xE2\x82" before 'z' is one valid prefix and gives a single
  // U+FFFD.
  const Case cases[] = {
      {"\x80", L"\uFFFD"},                                // lone continuation
      {"a\xC3", L"a\uFFFD"},                              // truncated at end
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong lead
      {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},            // overlong 3-byte
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xE2\x82z", L"\uFFFDz"},                          // maximal subpart then ASCII
      {"\xF0\x9F\x98", L"\uFFFD"},                        // truncated 4-byte
      {"\xFF\xFE", L"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_wide(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_FALSE(is_valid_utf8(c.in)) << ::testing::PrintToString(c.in);
    // Whatever the input, the sanitized form must itself pass validation.
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
  }
  // A real U+FFFD in the input is valid text and must not be confused with a replacement.
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));  // a genuine U+FFFD
}

TEST(Utf8Encode, LoneSurrogatesAndOutOfRangeBecomeReplacement) {
  std::wstring w = L"x";
  w.push_back(static_cast<wchar_t>(0xD800));
  // 0x110000 is one past the highest code point, and wchar_t is 32-bit, so the value fits.
  w.push_back(static_cast<wchar_t>(0x110000));
  // Each of the two bad units becomes EF BF BD, the three-byte UTF-8 of U+FFFD checked above.
  EXPECT_EQ(wide_to_utf8(w), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf16, SurrogatePairsAndLoneSurrogates) {
  EXPECT_EQ(wide_to_utf16(L"a\U0001F600"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_wide(std::u16string{0xD83D, 0xDE00}), L"\U0001F600");
  // A high surrogate followed by a non-surrogate is replaced, and the 'a' after it is kept, not
  // swallowed.
  EXPECT_EQ(utf16_to_wide(std::u16string{0xD83D, u'a'}), L"\uFFFDa");
  EXPECT_EQ(utf16_to_wide(std::u16string{0xDE00}), L"\uFFFD");
  EXPECT_EQ(utf16_to_wide(std::u16string{u'a', 0xD83D}), L"a\uFFFD");
}

TEST(Utf16le, BytesAreLittleEndianAndOddTailIsReplaced) {
  // Little-endian: 'A' is 0x41 then 0x00, and U+00E9 is 0xE9 then 0x00.
  EXPECT_EQ(wide_to_utf16le(L"A\u00e9"), std::string("A\0\xE9\0", 4));
  EXPECT_EQ(utf16le_to_wide(std::string("A\0\xE9\0", 4)), L"A\u00e9");
  // Three bytes give one full unit and one odd byte, which decodes as U+FFFD.
  EXPECT_EQ(utf16le_to_wide(std::string("A\0B", 3)), L"A\uFFFD");
  EXPECT_EQ(utf16le_to_wide(""), L"");
}

TEST(Utf8Decode, RandomBytesNeverProduceInvalidOutput) {
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 23 bytes, so empty input is covered too.
    std::string bytes(rng() % 24, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::wstring wide = utf8_to_wide(bytes);
    const std::string back = wide_to_utf8(wide);
    ASSERT_TRUE(is_valid_utf8(back));
    // After one pass every invalid part is already U+FFFD, so decoding the re-encoded text gives
    // the same wide string.
    ASSERT_EQ(utf8_to_wide(back), wide);
    // sanitize_utf8 must match decode-then-encode exactly, not just produce valid text.
    ASSERT_EQ(sanitize_utf8(bytes), back);
  }
}

TEST(PathCodec, InvalidBytesStandInAsEscapesAndComeBackExactly) {
  const auto escapes = [](std::initializer_list<int> bytes) {
    std::wstring out;
    // Each invalid byte b is expected as U+DC00 + b, so 0xFF gives U+DCFF.
    for (int b : bytes) out.push_back(static_cast<wchar_t>(0xDC00 + b));
    return out;
  };
  struct Case {
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", L"plain \u00e9 \U0001F600"},
      {"\xEF\xBF\xBD", L"\uFFFD"},  // a genuine U+FFFD stays one
      {"a\xFF.txt", L"a" + escapes({0xFF}) + L".txt"},
      {"\xC0\xAF", escapes({0xC0, 0xAF})},
      {"\xED\xA0\x80", escapes({0xED, 0xA0, 0x80})},  // an encoded surrogate
      {"\xE2\x82z", escapes({0xE2, 0x82}) + L"z"},
      {"\xF0\x9F\x98", escapes({0xF0, 0x9F, 0x98})},
      {"\xF4\x90\x80\x80", escapes({0xF4, 0x90, 0x80, 0x80})},
      // UTF-8 of the escapes themselves is invalid too, so it cannot meet
      // an escaped byte.
      {"\xED\xB3\xBF", escapes({0xED, 0xB3, 0xBF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(path_to_wide(c.in), c.out);
    EXPECT_EQ(wide_to_path(c.out), c.in);
    // As text, the escapes must become U+FFFD, so the UTF-8 is valid even though the path bytes
    // were not.
    EXPECT_TRUE(is_valid_utf8(wide_to_utf8(c.out)));  // as text: U+FFFD
  }
  // Through UTF-16, as link targets travel in reparse data.
  for (const Case& c : cases) {
    // The escapes are lone surrogates, which the UTF-16LE path codec keeps as single units, so
    // they survive the trip.
    EXPECT_EQ(utf16le_path_to_wide(wide_path_to_utf16le(c.out)), c.out);
  }
  // With no escapes present, the path form and the plain UTF-16LE form give the same bytes.
  EXPECT_EQ(wide_path_to_utf16le(L"\U0001F600"), wide_to_utf16le(L"\U0001F600"));
  // Characters with no UTF-8 form at all still give a valid path.
  EXPECT_EQ(
      wide_to_path(std::wstring{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}),
      "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(PathCodec, EveryByteStringSurvivesTheRoundTrip) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      // All 65,536 two-byte strings are tried, which covers every truncated lead, stray
      // continuation and pair of invalid bytes.
      ASSERT_EQ(wide_to_path(path_to_wide(bytes)), bytes) << a << " " << b;
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(rng() % 12, '\0');
    // One byte in four is drawn from 0xE0..0xFF, so truncated three- and four-byte sequences and
    // invalid lead bytes turn up often.
    for (auto& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? 0xE0 + rng() % 32 : rng());
    const std::wstring wide = path_to_wide(bytes);
    ASSERT_EQ(wide_to_path(wide), bytes);
  }
}

TEST(CaseFolding, CoversLatinGreekCyrillicAndLeavesOthers) {
  // U+0178 lowercases to U+00FF outside its own block, so folding here cannot be a fixed offset
  // per range.
  EXPECT_EQ(to_lower(std::wstring_view(L"ABC\u00C9\u0100\u0178\u0391\u0416\u0401Z")),
            L"abc\u00e9\u0101\u00ff\u03b1\u0436\u0451z");
  EXPECT_EQ(to_upper(std::wstring_view(L"abc\u00e9\u0101\u00ff\u03b1\u0436\u0451z")),
            L"ABC\u00C9\u0100\u0178\u0391\u0416\u0401Z");
  // U+00D7 sits among the Latin-1 capitals, so folding by range has to skip it.
  EXPECT_EQ(to_lower(L'\u00D7'), L'\u00D7');  // multiplication sign has no case
  EXPECT_EQ(to_lower(L'1'), L'1');
  EXPECT_EQ(to_lower(static_cast<wchar_t>(0x4E2D)), static_cast<wchar_t>(0x4E2D));
}

}  // namespace
TEST(Cp437, AsciiStaysAndTheHighHalfIsThePcSet) {
  EXPECT_EQ(cp437_to_wide(std::string("a/B~\x7f", 5)), L"a/B~\x7f");
  // Each byte of the high half gives exactly one character, and 0xFF maps to U+00A0, not to
  // itself.
  EXPECT_EQ(cp437_to_wide("\x80\x81\x9b\xb3\xe1\xfe\xff"),
            L"\u00c7\u00fc\u00a2\u2502\u00df\u25a0\u00a0");
}

}  // namespace vrl::unicode
