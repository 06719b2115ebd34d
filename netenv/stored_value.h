// The byte forms of the network library's stored values (one JSON document
// per registry value).
//
//   current form: REG_BINARY, the compact JSON text's UTF-8 bytes, byte i
//                 XOR-ed with byte (i mod 16) of the storage table;
//   debug form:   REG_SZ, the same text as UTF-16LE with its NUL;
//   legacy form:  a string value (REG_SZ or REG_EXPAND_SZ) of JSON text.
//
// The table is the environment variable VRL_NEVO_STORAGE_TABLE (32
// hexadecimal digits) when set and valid, else a built-in table; every
// installation must use the same one to read the others' values. The
// scrambling only hides the text from casual reading.
//
// Stored bytes are outside data: the decoders throw only
// vrl::exceptions::nevo::storage::value_corrupted (and std::bad_alloc).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/log/private_logger.h"

namespace vrl::nevo {

// Parses JSON text with comments as the stored values are read. False for
// any failure, the reader's throw on nesting beyond its limit included;
// throws only std::bad_alloc.
bool parse_json_text(std::string_view text, Json::Value& value);

// Read once per process.
const log::scramble_table& storage_table();
const log::scramble_table& default_storage_table() noexcept;

struct stored_bytes {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// `compact_json` is the value's compact text (UTF-8, no NUL).
stored_bytes encode_stored_value(std::string_view compact_json, bool debug_mode,
                                 const log::scramble_table& table = storage_table());

// A value of a "v2" key: REG_SZ and REG_EXPAND_SZ of even size are text,
// anything else scrambled bytes.
Json::Value decode_stored_value(std::uint32_t type, std::span<const std::uint8_t> data,
                                const log::scramble_table& table = storage_table());

// A legacy value: text types only; REG_EXPAND_SZ is expanded first.
Json::Value decode_legacy_value(std::uint32_t type, std::span<const std::uint8_t> data);

}  // namespace vrl::nevo
