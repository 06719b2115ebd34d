/*
 * Converts one key's name and values to and from the checksummed value-file layout, and turns key
 * names into directory entries and back. Serializing appends little-endian fields and then an
 * FNV-1a checksum over everything before it. Parsing checks size, magic, version and checksum
 * first, then walks the body with a bounds-checked reader. escape_key_name folds the name, escapes
 * characters that may not stand as themselves, and replaces an over-long result with a prefix plus
 * two hashes. entry_display_name undoes the escapes, but for a shortened entry it can only return
 * the prefix and the hash digits.
 */
#include "platform/registry_format.h"

#include <algorithm>
#include <unordered_set>

#include "platform/unicode.h"

namespace vrl::registry_store {
namespace {

// Six magic bytes followed by the u16 version at offsets 6 and 7 make up the 8-byte header.
constexpr std::string_view magic = "VRLREG";
constexpr std::size_t header_size = 8;  // magic + version
constexpr std::size_t checksum_size = 8;
constexpr std::size_t max_entry_length = 200;
// A shortened entry is at most 150 + 1 ('~') + 32 hex digits = 183 bytes, which stays under
// max_entry_length.
constexpr std::size_t shortened_prefix = 150;

// Little-endian: low byte first, as every integer in the value file.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length is counted in UTF-16 units, so it is half the byte count: "Count" gives length 5 and
// 10 bytes.
void put_name(std::string& out, std::wstring_view name) {
  const std::string bytes = unicode::wide_to_utf16le(name);
  put_u32(out, static_cast<std::uint32_t>(bytes.size() / 2));
  out += bytes;
}

// Reads from a bounded view; every read checks what is left first.
class reader {
 public:
  explicit reader(std::string_view bytes) : bytes_(bytes) {}

  // On short input this returns false and leaves the position unchanged.
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += 4;
    return true;
  }

  bool take(std::size_t count, std::string_view& out) {
    if (left() < count) return false;
    out = bytes_.substr(pos_, count);
    pos_ += count;
    return true;
  }

  // The unit count is checked against max_units before it is doubled, so units * 2 cannot
  // overflow. On failure the position may already be past the length field, so callers abandon the
  // whole parse.
  bool name(std::size_t max_units, std::wstring& out) {
    std::uint32_t units = 0;
    std::string_view raw;
    if (!u32(units) || units > max_units || !take(std::size_t{units} * 2, raw)) return false;
    out = unicode::utf16le_to_wide(raw);
    return true;
  }

  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The caller must pass at least 8 bytes; only the first 8 are read.
std::uint64_t read_u64(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return v;
}

// Upper-case ASCII cannot reach this check because names are folded first. A leading '.' is
// refused, so ".", ".." and ".values" can never appear as entries.
bool is_literal(char32_t c, bool first) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  if (c == '.') return !first;
  switch (c) {
    case ' ':
    case '!':
    case '#':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case ';':
    case '=':
    case '@':
    case '[':
    case ']':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

constexpr char hex_digits[] = "0123456789abcdef";

// Writes exactly `digits` digits, most significant first: v = 0x2e with 2 digits gives "2e".
void put_hex(std::string& out, std::uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex_digits[(v >> (4 * i)) & 0xF]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at entry[pos]; -1 when they are not.
long long read_hex(std::string_view entry, std::size_t pos, int digits) {
  // Requires pos <= entry.size(); both callers keep that.
  if (entry.size() - pos < static_cast<std::size_t>(digits)) return -1;
  long long v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hex_value(entry[pos + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Only values from 0x10000 to 0x10FFFF count twice; anything larger counts once.
std::size_t utf16_length(std::wstring_view text) noexcept {
  std::size_t n = text.size();
  for (wchar_t c : text) {
    if (static_cast<char32_t>(c) > 0xFFFF && static_cast<char32_t>(c) <= 0x10FFFF) ++n;
  }
  return n;
}

bool survives_storage(std::wstring_view name) noexcept {
  return std::all_of(name.begin(), name.end(), [](wchar_t c) {
    const auto cp = static_cast<char32_t>(c);
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  });
}

std::wstring fold_name(std::wstring_view name) { return unicode::to_lower(name); }

// Compares one character at a time with a single-character lowering, so the inputs must have equal
// wchar_t counts.
bool names_equal(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && unicode::to_lower(a[i]) != unicode::to_lower(b[i])) return false;
  }
  return true;
}

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state) noexcept {
  for (char c : bytes) {
    state ^= static_cast<unsigned char>(c);
    state *= 0x100000001b3ull;
  }
  return state;
}

// The checksum covers the magic and version as well, which is why parse_key_record checks it over
// the whole body.
std::string serialize_key_record(const key_record& record) {
  std::string out(magic);
  put_u16(out, values_file_version);
  put_name(out, record.name);
  put_u32(out, static_cast<std::uint32_t>(record.values.size()));
  for (const stored_value& v : record.values) {
    put_name(out, v.name);
    put_u32(out, v.type);
    put_u32(out, static_cast<std::uint32_t>(v.data.size()));
    out += v.data;
  }
  put_u64(out, fnv1a64(out));
  return out;
}

bool parse_key_record(std::string_view bytes, key_record& out) {
  // The smallest valid file is 24 bytes: an 8-byte header, a u32 name length, a u32 count and an
  // 8-byte checksum.
  if (bytes.size() < header_size + 8 + checksum_size || bytes.size() > max_values_file_size) {
    return false;
  }
  if (bytes.substr(0, magic.size()) != magic) return false;
  const auto version = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[6]) |
                                                  (static_cast<unsigned char>(bytes[7]) << 8));
  if (version != values_file_version) return false;
  const std::string_view body = bytes.substr(0, bytes.size() - checksum_size);
  // The checksum is verified before any field is interpreted, so a flipped byte anywhere is
  // rejected here.
  if (fnv1a64(body) != read_u64(bytes.substr(body.size()))) return false;

  reader in(body.substr(header_size));
  key_record record;
  std::uint32_t count = 0;
  if (!in.name(max_key_name_length, record.name) || !in.u32(count)) return false;
  // Each value takes at least 12 bytes, which bounds the count before any
  // allocation depends on it.
  if (count > in.left() / 12) return false;
  record.values.reserve(count);
  std::unordered_set<std::wstring> seen;
  for (std::uint32_t i = 0; i < count; ++i) {
    stored_value v;
    std::uint32_t size = 0;
    std::string_view data;
    if (!in.name(max_value_name_length, v.name) || !in.u32(v.type) || !in.u32(size) ||
        size > max_value_size || !in.take(size, data)) {
      return false;
    }
    // Names are deduplicated after folding, so "a" and "A" in one file make it corrupt.
    if (!seen.insert(fold_name(v.name)).second) return false;
    v.data.assign(data);
    record.values.push_back(std::move(v));
  }
  if (in.left() != 0) return false;
  // `out` is assigned only after the whole parse succeeds; a failure leaves it untouched.
  out = std::move(record);
  return true;
}

bool parse_key_name(std::string_view prefix, std::wstring& name) {
  // The version's low byte must match and its high byte must be zero. No checksum is checked here,
  // since only a prefix of the file is passed in.
  if (prefix.size() < header_size || prefix.substr(0, magic.size()) != magic ||
      prefix[6] != static_cast<char>(values_file_version) || prefix[7] != 0) {
    return false;
  }
  reader in(prefix.substr(header_size));
  return in.name(max_key_name_length, name);
}

std::string escape_key_name(std::wstring_view name) {
  const std::wstring folded = fold_name(name);
  std::string out;
  std::size_t cut = 0;  // the last character boundary at or below the prefix length
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const auto c = static_cast<char32_t>(folded[i]);
    // True for a Unicode scalar value, meaning neither a surrogate nor beyond U+10FFFF.
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (c < 0x80 && is_literal(c, i == 0)) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      out.push_back('%');
      put_hex(out, c, 2);
    } else if (c >= 0xA0 && scalar) {
      unicode::append_utf8(out, c);
    } else {
      out += "%u";
      put_hex(out, c, 8);
    }
    // `cut` only advances after a whole character has been emitted, so the prefix never splits a
    // UTF-8 sequence or an escape.
    if (out.size() <= shortened_prefix) cut = out.size();
  }
  if (out.size() > max_entry_length) {
    std::string units;
    // Each folded character is hashed as 4 bytes, so the hashes see the full name, not just the
    // escaped text.
    for (wchar_t c : folded) put_u32(units, static_cast<std::uint32_t>(c));
    out.resize(cut);
    out.push_back('~');
    put_hex(out, fnv1a64(units), 16);
    // A second hash from a different starting state makes the suffix 32 digits.
    put_hex(out, fnv1a64(units, 0x84222325cbf29ce4ull), 16);
  }
  return out;
}

bool is_shortened_entry(std::string_view entry) noexcept {
  // Reliable because escaping always turns a literal '~' into "%7e".
  return entry.find('~') != std::string_view::npos;
}

std::wstring entry_display_name(std::string_view entry) {
  std::wstring out;
  std::string run;  // literal bytes, decoded together as UTF-8
  const auto flush = [&] {
    out += unicode::utf8_to_wide(run);
    run.clear();
  };
  std::size_t i = 0;
  while (i < entry.size()) {
    // "%u" needs eight valid digits after it, ten characters in all; otherwise the '%' falls
    // through and is kept as a literal.
    if (entry[i] == '%' && i + 1 < entry.size() && entry[i + 1] == 'u') {
      const long long v = read_hex(entry, i + 2, 8);
      if (v >= 0) {
        flush();
        out.push_back(static_cast<wchar_t>(v));
        i += 10;
        continue;
      }
    } else if (entry[i] == '%') {
      const long long v = read_hex(entry, i + 1, 2);
      if (v >= 0) {
        flush();
        out.push_back(static_cast<wchar_t>(v));
        i += 3;
        continue;
      }
    }
    // Literal bytes are collected in `run` so that multi-byte UTF-8 sequences are decoded
    // together.
    run.push_back(entry[i]);
    ++i;
  }
  flush();
  return out;
}

}  // namespace vrl::registry_store
