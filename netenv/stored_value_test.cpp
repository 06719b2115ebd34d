/*
 * Tests the stored-value codec: exact expected bytes for both encodings, round trips through
 * decode_stored_value, the odd-sized string rule, damaged inputs that must raise value_corrupted,
 * and the legacy text-only reader. The helper scrambled XORs with its own loop instead of the
 * production routine, so the two check each other.
 */
#include "netenv/stored_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netenv/storage_exceptions.h"
#include "platform/registry.h"

namespace vrl::nevo {
namespace {

// Entries 0 to 15 make each scrambled byte equal to its text byte XOR its position mod 16, so the
// expected bytes can be worked out by hand.
constexpr log::scramble_table kCounting = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> scrambled(const std::string& text, const log::scramble_table& table) {
  std::vector<std::uint8_t> out = bytes(text);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= table[i % 16];
  return out;
}

// The stored bytes are what other installations read: they must not drift.
TEST(StoredValue, GoldenBytesOfBothForms) {
  const std::string text = R"({"a":1,"bc":"x"})";
  const stored_bytes plain = encode_stored_value(text, false, kCounting);
  EXPECT_EQ(plain.type, win::REG_BINARY);
  // Worked example: '{' (0x7b) XOR 0 stays 0x7b, and '"' (0x22) XOR 1 gives 0x23; the text is
  // exactly 16 bytes, one full table cycle.
  EXPECT_EQ(plain.data,
            (std::vector<std::uint8_t>{0x7b, 0x23, 0x63, 0x21, 0x3e, 0x34, 0x2a, 0x25, 0x6a, 0x6a,
                                       0x28, 0x31, 0x2e, 0x75, 0x2c, 0x72}));
  const stored_bytes debug = encode_stored_value(R"({"é":1})", true, kCounting);
  EXPECT_EQ(debug.type, win::REG_SZ);
  // é becomes the single unit 0x00e9 in little-endian order, and the last two zero bytes are the
  // terminator the encoder appends.
  EXPECT_EQ(debug.data, (std::vector<std::uint8_t>{'{', 0, '"', 0, 0xe9, 0, '"', 0, ':', 0, '1', 0,
                                                   '}', 0, 0, 0}));
}

TEST(StoredValue, BothFormsReadBackTheValue) {
  Json::Value value;
  value["AdaptersTypes"].append(6);
  // The emoji needs a surrogate pair in UTF-16, so the debug form exercises the decoder's pair
  // check on valid input.
  value["name"] = "Caf\xc3\xa9 \xf0\x9f\x98\x80";
  const std::string text = R"({"AdaptersTypes":[6],"name":"Café 😀"})";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    const stored_bytes stored = encode_stored_value(text, debug);
    EXPECT_EQ(decode_stored_value(stored.type, stored.data), value);
  }
}

TEST(StoredValue, OddSizedStringIsScrambledBinary) {
  // "[1,2]" is five bytes, so a REG_SZ holding this data is odd-sized and must be read as
  // scrambled bytes.
  const std::vector<std::uint8_t> data = scrambled("[1,2]", storage_table());
  ASSERT_EQ(data.size() % 2, 1u);
  Json::Value expected;
  expected.append(1);
  expected.append(2);
  EXPECT_EQ(decode_stored_value(win::REG_SZ, data), expected);
}

TEST(StoredValue, DamagedValuesAreCorrupted) {
  // Nesting this deep makes the reader give up, and the decoder must report that as
  // value_corrupted and not as some other exception.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  std::vector<std::uint8_t> deep_sz;
  for (const char c : deep) {
    deep_sz.push_back(static_cast<std::uint8_t>(c));
    deep_sz.push_back(0);
  }
  deep_sz.insert(deep_sz.end(), {0, 0});
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // Unscrambled JSON stored as binary fails because unscrambling turns it into non-JSON; empty
  // binary parses as no document.
  const Case cases[] = {
      {"odd-sized string", win::REG_SZ, {'{', 0, '}'}},
      {"lone high surrogate", win::REG_SZ, {'"', 0, 0x00, 0xd8, '"', 0, 0, 0}},
      {"lone low surrogate", win::REG_SZ, {'"', 0, 0x00, 0xdc, '"', 0, 0, 0}},
      {"high surrogate at the end", win::REG_SZ, {'1', 0, 0x00, 0xd8}},
      {"1001 nested arrays, binary", win::REG_BINARY, scrambled(deep, storage_table())},
      {"1001 nested arrays, text", win::REG_SZ, deep_sz},
      {"not JSON", win::REG_BINARY, scrambled("hello", storage_table())},
      {"unscrambled JSON", win::REG_BINARY, bytes("{\"a\":1}")},
      {"empty", win::REG_BINARY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decode_stored_value(c.type, c.data), exceptions::nevo::storage::value_corrupted);
  }
}

TEST(StoredValue, LegacyValuesAreTextOnly) {
  const std::vector<std::uint8_t> text = {'{', 0, '"', 0, 'a', 0, '"', 0,
                                          ':', 0, '2', 0, '}', 0, 0,   0};
  Json::Value expected;
  expected["a"] = 2;
  EXPECT_EQ(decode_legacy_value(win::REG_SZ, text), expected);
  // The text holds no environment references, so expansion leaves it unchanged; REG_BINARY is
  // refused even though its bytes are valid UTF-16 text.
  EXPECT_EQ(decode_legacy_value(win::REG_EXPAND_SZ, text), expected);
  EXPECT_THROW(decode_legacy_value(win::REG_BINARY, text),
               exceptions::nevo::storage::value_corrupted);
}

}  // namespace
}  // namespace vrl::nevo
