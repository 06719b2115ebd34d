// Helpers shared by the digest tests: hex text of a digest, and every digest
// of the framework behind one signature so a table of cases runs against
// all of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/hash.h"
#include "core/digest/md5.h"
#include "core/digest/sha1.h"
#include "core/digest/sha256_portable.h"
#include "core/internal/hash_engine.h"

namespace vrl::root::testing {

inline std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

using pieces = std::vector<std::string_view>;

// The digest of the concatenated pieces, fed one update per piece.
inline std::string sha256_on(const detail::hash_engine& engine, const pieces& input) {
  sha256 hash(engine);
  hash.init();
  for (std::string_view p : input) hash.update(p.data(), p.size());
  std::uint8_t out[32];
  hash.final(out);
  return hex(out, 32);
}

inline std::string sha256_portable_of(const pieces& input) {
  sha256_portable_context context;
  sha256_portable_init(context);
  for (std::string_view p : input) sha256_portable_update(context, p.data(), p.size());
  std::uint8_t out[32];
  sha256_portable_final(out, context);
  return hex(out, 32);
}

inline std::string sha1_of(const pieces& input) {
  sha1_context context;
  for (std::string_view p : input) sha1_update(context, p.data(), p.size());
  std::uint8_t out[20];
  sha1_final(context, out);
  return hex(out, 20);
}

inline std::string md5_of(const pieces& input) {
  md5_context context;
  md5_init(context);
  for (std::string_view p : input) md5_update(context, p.data(), p.size());
  std::uint8_t out[16];
  md5_final(out, context);
  return hex(out, 16);
}

// Splits text into pieces of the given size (the last may be shorter).
inline pieces split_into(std::string_view text, std::size_t size) {
  pieces out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

}  // namespace vrl::root::testing
