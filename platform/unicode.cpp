#include "platform/unicode.h"

#include <cstdint>

namespace vrl::unicode {
namespace {

// Surrogates are reserved for UTF-16 pairs and are not scalar values, so the encoders below refuse
// them unless told to keep lone ones.
constexpr bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
constexpr bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && !is_surrogate(cp); }

// What decode_utf8_or_invalid answers for an invalid sequence.
constexpr char32_t invalid_sequence = 0xFFFFFFFF;

// The path codec's stand-ins for the bytes of invalid sequences.
constexpr char32_t escape_base = 0xDC00;
constexpr bool is_escaped_byte(char32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

// Decodes one code point at s[i], advancing i past it. An invalid sequence
// yields invalid_sequence and advances over its maximal valid prefix (at
// least one byte), as the Unicode standard recommends.
char32_t decode_utf8_or_invalid(std::string_view s, std::size_t& i) {
  // The caller must ensure that i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  // lo and hi bound only the first continuation byte. E0 with lo A0 rejects overlong forms, ED
  // with hi 9F rejects encoded surrogates, F0 with lo 90 rejects overlong forms, and F4 with hi 8F
  // caps the result at 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    // For example, ED A0 80 would encode 0xD800. It fails at A0, so only ED is consumed and A0
    // starts the next decode.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return invalid_sequence;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    // A truncated sequence leaves i past the valid bytes it did read, which form the maximal
    // prefix.
    if (i >= s.size()) return invalid_sequence;
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so it is decoded afresh as the start of the next
    // sequence.
    if (b < lo || b > hi) return invalid_sequence;
    // After the first continuation byte, any byte from 0x80 to 0xBF is accepted.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const char32_t cp = decode_utf8_or_invalid(s, i);
  return cp == invalid_sequence ? replacement_char : cp;
}

// With `keep_lone` a lone surrogate stays itself, as in Windows file names.
template <typename Unit, typename Next>
std::wstring decode_utf16(std::size_t units, Next next, bool keep_lone = false) {
  std::wstring out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = next(i);
    // A high surrogate pairs only with the unit that directly follows it. A high surrogate in the
    // last position falls through as a lone one.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t v = next(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
        ++i;
        continue;
      }
    }
    // This covers an unpaired high surrogate and any low surrogate that no high surrogate came
    // before.
    out.push_back(static_cast<wchar_t>(is_surrogate(u) && !keep_lone ? replacement_char : u));
  }
  return out;
}

template <typename Emit>
void encode_utf16(std::wstring_view wide, Emit emit, bool keep_lone = false) {
  for (wchar_t wc : wide) {
    auto cp = static_cast<char32_t>(wc);
    // Values above 0x10FFFF always become replacement_char. Surrogates are kept as single units
    // only when keep_lone is set.
    if (!is_scalar(cp) && !(keep_lone && is_surrogate(cp))) cp = replacement_char;
    if (cp < 0x10000) {
      emit(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      // For example, 0x1F600 becomes 0xF600 after the subtraction, which splits into D83D and
      // DE00.
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above 0x10FFFF are replaced first, so only code points accepted by
  // is_scalar reach the byte arithmetic.
  if (!is_scalar(cp)) cp = replacement_char;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::wstring utf8_to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // ASCII takes this branch without a call. Every other byte goes to decode_utf8, which may
    // consume several bytes.
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(decode_utf8(utf8, i)));
    }
  }
  return out;
}

namespace {

// UTF-8 of `wide`; with `escapes` the path codec's stand-ins become their bytes.
std::string encode_utf8(std::wstring_view wide, bool escapes) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    const auto cp = static_cast<char32_t>(wc);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (escapes && is_escaped_byte(cp)) {
      out.push_back(static_cast<char>(cp - escape_base));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace

std::string wide_to_utf8(std::wstring_view wide) { return encode_utf8(wide, false); }

std::wstring path_to_wide(std::string_view path) {
  std::wstring out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8_or_invalid(path, i);
    if (cp != invalid_sequence) {
      out.push_back(static_cast<wchar_t>(cp));
      continue;
    }
    for (std::size_t k = start; k < i; ++k) {
      out.push_back(static_cast<wchar_t>(escape_base + static_cast<unsigned char>(path[k])));
    }
  }
  return out;
}

std::string wide_to_path(std::wstring_view path) { return encode_utf8(path, true); }

std::wstring utf16_to_wide(std::u16string_view utf16) {
  return decode_utf16<char16_t>(utf16.size(), [&](std::size_t i) { return char32_t{utf16[i]}; });
}

std::u16string wide_to_utf16(std::wstring_view wide) {
  std::u16string out;
  out.reserve(wide.size());
  encode_utf16(wide, [&](char16_t u) { out.push_back(u); });
  return out;
}

namespace {

std::wstring decode_utf16le(std::string_view bytes, bool keep_lone) {
  // Units are read in whole byte pairs, and a trailing odd byte is handled after the loop.
  const std::size_t units = bytes.size() / 2;
  std::wstring out = decode_utf16<char16_t>(
      units,
      [&](std::size_t i) {
        // Little-endian order: the low byte comes first.
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
      },
      keep_lone);
  // A dangling odd byte yields one replacement_char rather than being dropped silently.
  if (bytes.size() % 2 != 0) out.push_back(static_cast<wchar_t>(replacement_char));
  return out;
}

void encode_utf16le(std::string& out, std::wstring_view wide, bool keep_lone) {
  out.reserve(out.size() + wide.size() * 2);
  encode_utf16(
      wide,
      [&](char16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
      },
      keep_lone);
}

}  // namespace

// This is the plain decoder: lone surrogates become replacement_char. utf16le_path_to_wide keeps
// them instead.
std::wstring utf16le_to_wide(std::string_view bytes) { return decode_utf16le(bytes, false); }

void append_utf16le(std::string& out, std::wstring_view wide) { encode_utf16le(out, wide, false); }

std::string wide_to_utf16le(std::wstring_view wide) {
  std::string out;
  append_utf16le(out, wide);
  return out;
}

std::wstring utf16le_path_to_wide(std::string_view bytes) { return decode_utf16le(bytes, true); }

std::string wide_path_to_utf16le(std::wstring_view path) {
  std::string out;
  encode_utf16le(out, path, true);
  return out;
}

// Returns true for empty input and false at the first invalid sequence. ASCII bytes skip the
// decoder.
bool is_valid_utf8(std::string_view utf8) noexcept {
  std::size_t i = 0;
  while (i < utf8.size()) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_utf8_or_invalid(utf8, i) == invalid_sequence) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view utf8) {
  // Valid input is copied unchanged. Otherwise each invalid sequence becomes replacement_char
  // through decode_utf8.
  if (is_valid_utf8(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 8);
  std::size_t i = 0;
  while (i < utf8.size()) append_utf8(out, decode_utf8(utf8, i));
  return out;
}

namespace {

// Offsets between an upper-case range and its lower-case partner. "alt"
// ranges pair each even (or odd) code point with the next one.
struct case_range {
  char32_t first, last;
  int delta;  // lower = upper + delta, for plain ranges
  bool alt;   // alternating pairs: upper at parity of `first`, lower = +1
};

// Ranges are sorted by first in ascending order. to_lower relies on this to stop at the first
// range that starts beyond cp.
constexpr case_range k_ranges[] = {
    {0x0041, 0x005A, 32, false}, {0x00C0, 0x00D6, 32, false}, {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012F, 1, true},   {0x0132, 0x0137, 1, true},   {0x0139, 0x0148, 1, true},
    {0x014A, 0x0177, 1, true},   {0x0179, 0x017E, 1, true},   {0x0386, 0x0386, 38, false},
    {0x0388, 0x038A, 37, false}, {0x038C, 0x038C, 64, false}, {0x038E, 0x038F, 63, false},
    {0x0391, 0x03A1, 32, false}, {0x03A3, 0x03AB, 32, false}, {0x0400, 0x040F, 80, false},
    {0x0410, 0x042F, 32, false}, {0x0460, 0x0481, 1, true},   {0x048A, 0x04BF, 1, true},
    {0x04C1, 0x04CE, 1, true},   {0x04D0, 0x052F, 1, true},   {0x0531, 0x0556, 48, false},
    {0x1E00, 0x1E95, 1, true},   {0x1EA0, 0x1EFF, 1, true},   {0x2160, 0x216F, 16, false},
    {0x24B6, 0x24CF, 26, false}, {0xFF21, 0xFF3A, 32, false},
};

}  // namespace

wchar_t to_lower(wchar_t c) noexcept {
  const auto cp = static_cast<char32_t>(c);
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? static_cast<wchar_t>(cp + 32) : c;
  // This pair is handled outside the table, in both directions.
  if (cp == 0x0178) return static_cast<wchar_t>(0x00FF);
  for (const auto& r : k_ranges) {
    if (cp < r.first) break;
    if (cp > r.last) continue;
    // In an alternating range, code points at an even distance from first are upper case and map
    // to cp + 1. For example, first + 2 gives first + 3, while first + 3 is returned unchanged.
    if (r.alt) return ((cp - r.first) % 2 == 0) ? static_cast<wchar_t>(cp + 1) : c;
    return static_cast<wchar_t>(cp + r.delta);
  }
  return c;
}

wchar_t to_upper(wchar_t c) noexcept {
  const auto cp = static_cast<char32_t>(c);
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? static_cast<wchar_t>(cp - 32) : c;
  if (cp == 0x00FF) return static_cast<wchar_t>(0x0178);
  // to_upper matches lower-case spans, which are not ordered by first, so it scans every range
  // instead of stopping early.
  for (const auto& r : k_ranges) {
    if (r.alt) {
      // cp is lower case when cp - 1 is an upper-case member of the range. For example, first + 1
      // gives first.
      if (cp > r.first && cp <= r.last + 1 && cp - 1 <= r.last && (cp - 1 - r.first) % 2 == 0)
        return static_cast<wchar_t>(cp - 1);
      continue;
    }
    // A plain range's lower-case span is shifted by delta. For example, the range 0x00C0–0x00D6
    // with delta 32 covers 0xE0–0xF6, and each of those maps back by subtracting 32.
    const char32_t lo_first = r.first + r.delta, lo_last = r.last + r.delta;
    if (cp >= lo_first && cp <= lo_last) return static_cast<wchar_t>(cp - r.delta);
  }
  return c;
}

std::wstring to_lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = to_lower(c);
  return out;
}

std::wstring to_upper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = to_upper(c);
  return out;
}

namespace {
// This holds one entry for each byte from 0x80 to 0xFF, indexed by the byte minus 0x80.
constexpr char16_t k_cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
}  // namespace

std::wstring cp437_to_wide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x80 map to the same code point. Only the high half goes through the table.
    out.push_back(static_cast<wchar_t>(b < 0x80 ? b : k_cp437_high[b - 0x80]));
  }
  return out;
}

}  // namespace vrl::unicode
