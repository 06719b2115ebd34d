/*
 * Tests the value-file round trip and rejection paths, then key-name escaping. Corruption is
 * covered by truncation and byte flips. Well-sealed but invalid bodies are built by hand and given
 * a correct checksum, so rejection must come from field checks. Escaping is checked against fixed
 * expectations and through entry_display_name.
 */
#include "platform/registry_format.h"

#include <gtest/gtest.h>

#include <set>

namespace vrl::registry_store {
namespace {

// The sample covers an unnamed value, empty data, a non-ASCII name with a character beyond U+FFFF,
// and bytes that are not text.
key_record sample() {
  return key_record{L"Product",
                    {{L"", 1, std::string("d\0e\0\0\0", 6)},
                     {L"Count", 4, std::string("\x01\x00\x00\x00", 4)},
                     {L"Empty", 3, {}},
                     {L"\u00c9t\u00e9 \U0001F600", 11, std::string(8, '\xff')}}};
}

TEST(ValueFile, RoundTripsEveryField) {
  const std::string bytes = serialize_key_record(sample());
  key_record back;
  ASSERT_TRUE(parse_key_record(bytes, back));
  EXPECT_EQ(back, sample());
  std::wstring name;
  ASSERT_TRUE(parse_key_name(bytes, name));
  EXPECT_EQ(name, L"Product");
}

TEST(ValueFile, RejectsEveryTruncationAndEveryFlippedByte) {
  const std::string bytes = serialize_key_record(sample());
  key_record out;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every proper prefix fails, either on the minimum size or on the checksum read from its last
    // 8 bytes.
    EXPECT_FALSE(parse_key_record(bytes.substr(0, n), out)) << "prefix " << n;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string bad = bytes;
    // XOR with 0x20 changes one bit, which the checksum catches wherever it lands.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_FALSE(parse_key_record(bad, out)) << "byte " << i;
  }
  EXPECT_FALSE(parse_key_record(bytes + '\0', out));
}

// Files whose checksum is right but whose content is not.
std::string resealed(std::string body) {
  // Appends the correct checksum, so only the content checks can reject the body.
  std::uint64_t sum = fnv1a64(body);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((sum >> (8 * i)) & 0xFF));
  return body;
}

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

TEST(ValueFile, RejectsWellSealedNonsense) {
  const std::string head = std::string("VRLREG\x01\x00", 8) + u32(0);  // unnamed key
  const std::string value_a = u32(1) + std::string("a\0", 2) + u32(1) + u32(0);
  const std::string value_upper_a = u32(1) + std::string("A\0", 2) + u32(4) + u32(0);
  struct Case {
    const char* what;
    std::string body;
  };
  // Each case hits one bound: 1000 values cannot fit in 0 bytes, 0xFFFFFFF0 exceeds
  // max_value_size, and 256 and 16384 units are one past their limits.
  const Case cases[] = {
      {"other version", std::string("VRLREG\x02\x00", 8) + u32(0) + u32(0)},
      {"count beyond data", head + u32(1000)},
      {"duplicate names ignoring case", head + u32(2) + value_a + value_upper_a},
      {"data size beyond file", head + u32(1) + u32(0) + u32(3) + u32(0xFFFFFFF0)},
      {"key name beyond limit",
       std::string("VRLREG\x01\x00", 8) + u32(256) + std::string(512, 'x') + u32(0)},
      {"value name beyond limit",
       head + u32(1) + u32(16384) + std::string(32768, 'x') + u32(1) + u32(0)},
  };
  for (const Case& c : cases) {
    key_record out;
    EXPECT_FALSE(parse_key_record(resealed(c.body), out)) << c.what;
  }
  // The layout assembled by hand is what the writer writes.
  key_record ok;
  EXPECT_TRUE(parse_key_record(resealed(head + u32(1) + value_a), ok));
  // Proves the hand layout is byte-for-byte what serialize_key_record writes, so the cases above
  // test real files.
  EXPECT_EQ(serialize_key_record(key_record{L"", {{L"a", 1, {}}}}),
            resealed(head + u32(1) + value_a));
}

TEST(KeyNameEscape, FoldsAndEscapesWhatCouldLeaveTheFolder) {
  struct Case {
    std::wstring name;
    std::string entry;
  };
  const Case cases[] = {
      {L"SOFTWARE", "software"},
      {L"Windows NT", "windows nt"},
      {L"{9C7565A2-47C2}", "{9c7565a2-47c2}"},
      {L".", "%2e"},
      {L"..", "%2e."},
      {L".values", "%2evalues"},
      {L"a/b", "a%2fb"},
      {L"100%~", "100%25%7e"},
      {std::wstring(L"a\0b", 3), "a%00b"},
      {L"\u00C9T\u00C9", "\xC3\xA9t\xC3\xA9"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "%u0000d800"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_key_name(c.name), c.entry);
    // Decoding each entry gives back the folded name, so escaping is reversible for names that are
    // not shortened.
    EXPECT_EQ(entry_display_name(c.entry), fold_name(c.name));
  }
}

TEST(KeyNameEscape, LongNamesAreShortenedApartFromEachOther) {
  std::set<std::string> entries;
  // 255 such characters are 765 UTF-8 bytes, and 255 '/' escape to 765 bytes, so both are
  // shortened.
  const std::wstring wide(255, L'\u4e2d');
  for (const std::wstring& name : {std::wstring(255, L'a'), std::wstring(254, L'a') + L'b', wide,
                                   wide.substr(1) + L'x', std::wstring(255, L'/')}) {
    const std::string entry = escape_key_name(name);
    EXPECT_LE(entry.size(), 200u);
    EXPECT_TRUE(is_shortened_entry(entry));
    EXPECT_EQ(entry.find('/'), std::string::npos);
    EXPECT_EQ(escape_key_name(fold_name(name)), entry);  // case does not matter
    entries.insert(entry);
  }
  // The two 'a' names share their 150-byte prefix and differ only through the hash suffix.
  EXPECT_EQ(entries.size(), 5u);
  // Exactly 200 bytes is still within the limit, so this entry is not shortened.
  EXPECT_FALSE(is_shortened_entry(escape_key_name(std::wstring(200, L'a'))));
}

}  // namespace
}  // namespace vrl::registry_store
