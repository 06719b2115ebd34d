/*
 * Turns a JSON document's compact text into registry value bytes and back, in the three forms the
 * header describes. Encoding writes a NUL-terminated UTF-16LE string when debug_mode is set and
 * otherwise XORs the UTF-8 bytes with the table. Decoding picks its path from the registry type
 * and size, converts the bytes to text and hands that to parse, which turns every reader failure
 * into value_corrupted. Both directions share one XOR routine, so a value reads back only with the
 * table it was written with.
 */
#include "netenv/stored_value.h"

#include <json/reader.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "netenv/storage_exceptions.h"
#include "platform/environment_strings.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace vrl::nevo {

namespace {

constexpr log::scramble_table kDefaultTable = {0x5b, 0xc1, 0x37, 0x9e, 0x24, 0xd8, 0x6a, 0x03,
                                               0xf5, 0x4e, 0xb2, 0x71, 0x8c, 0x19, 0xe6, 0xa0};

// XOR is its own inverse, so the same call both scrambles and unscrambles; with a 16-entry table,
// byte 17 is XOR-ed with entry 1.
void scramble(std::span<std::uint8_t> bytes, const log::scramble_table& table) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= table[i % table.size()];
}

Json::Value parse(std::string_view text) {
  Json::Value value;
  if (!parse_json_text(text, value)) throw exceptions::nevo::storage::value_corrupted();
  return value;
}

// UTF-16LE text up to its first NUL as UTF-8; an unpaired surrogate is a
// corrupted value rather than a replaced character.
std::string utf16le_text(std::span<const std::uint8_t> data) {
  // Halving the size ignores an odd trailing byte, and the loop below cuts the count at the first
  // all-zero unit, so the terminator and anything after it are dropped.
  std::size_t units = data.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    if (data[2 * i] == 0 && data[2 * i + 1] == 0) {
      units = i;
      break;
    }
  }
  for (std::size_t i = 0; i < units; ++i) {
    const unsigned unit = data[2 * i] | data[2 * i + 1] << 8;
    // A high surrogate must be followed by a low one inside the trimmed units; at the last unit
    // `next` is 0, which fails the check and throws.
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const unsigned next = i + 1 < units ? (data[2 * i + 2] | data[2 * i + 3] << 8) : 0;
      if (next < 0xdc00 || next > 0xdfff) throw exceptions::nevo::storage::value_corrupted();
      ++i;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      throw exceptions::nevo::storage::value_corrupted();
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), units * 2);
  return unicode::wide_to_utf8(unicode::utf16le_to_wide(bytes));
}

bool is_text_type(std::uint32_t type) { return type == win::REG_SZ || type == win::REG_EXPAND_SZ; }

}  // namespace

bool parse_json_text(std::string_view text, Json::Value& value) {
  try {
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), value, true);
  } catch (const std::bad_alloc&) {
    // Running out of memory is rethrown so it is not reported as bad data; every other exception,
    // the reader's nesting-limit throw included, becomes false.
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

const log::scramble_table& default_storage_table() noexcept { return kDefaultTable; }

const log::scramble_table& storage_table() {
  // Initialized once, on first call, under the C++ static-local rules. An unset variable, or a
  // setting for which parse_scramble_table yields no table, falls back to kDefaultTable, and later
  // changes to the environment are never seen.
  static const log::scramble_table table =
      [] {
        const char* setting = std::getenv("VRL_NEVO_STORAGE_TABLE");
        return setting != nullptr ? log::parse_scramble_table(setting) : std::nullopt;
      }()
          .value_or(kDefaultTable);
  return table;
}

stored_bytes encode_stored_value(std::string_view compact_json, bool debug_mode,
                                 const log::scramble_table& table) {
  stored_bytes out;
  if (debug_mode) {
    out.type = win::REG_SZ;
    std::string bytes = unicode::wide_to_utf16le(unicode::utf8_to_wide(compact_json));
    // These two zero bytes are the UTF-16 NUL terminator, where utf16le_text stops when reading
    // back.
    bytes.append(2, '\0');
    out.data.assign(bytes.begin(), bytes.end());
  } else {
    out.type = win::REG_BINARY;
    out.data.assign(compact_json.begin(), compact_json.end());
    scramble(out.data, table);
  }
  return out;
}

Json::Value decode_stored_value(std::uint32_t type, std::span<const std::uint8_t> data,
                                const log::scramble_table& table) {
  // An odd-sized string cannot be UTF-16, so it falls through to the scrambled path just like
  // REG_BINARY.
  if (is_text_type(type) && data.size() % 2 == 0) return parse(utf16le_text(data));
  // A copy is needed because the input span is const and scramble works in place.
  std::vector<std::uint8_t> plain(data.begin(), data.end());
  scramble(plain, table);
  return parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

Json::Value decode_legacy_value(std::uint32_t type, std::span<const std::uint8_t> data) {
  if (!is_text_type(type) || data.size() % 2 != 0) {
    throw exceptions::nevo::storage::value_corrupted();
  }
  std::string text = utf16le_text(data);
  if (type == win::REG_EXPAND_SZ) {
    // Only REG_EXPAND_SZ has its environment references expanded, by way of wide text for the
    // platform call.
    text = unicode::wide_to_utf8(win::expand_environment_strings(unicode::utf8_to_wide(text)));
  }
  return parse(text);
}

}  // namespace vrl::nevo
