/*
 * Encodes bytes as Base64 text and decodes wide Base64 text back to bytes. Encoding packs each
 * three bytes into a 24-bit value and reads it back as four 6-bit indexes into the alphabet.
 * Decoding runs the same arithmetic in reverse through a rolling bit buffer.
 */
#include "core/text/base64.h"

namespace vrl {

namespace {

// Position in this string is the 6-bit value; sextet_of is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the alphabet, including "=", which the decoder checks for
// before calling this.
int sextet_of(wchar_t c) noexcept {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

bool is_space(wchar_t c) noexcept { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }

}  // namespace

std::string base64_encode(const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string out;
  // Four output characters for every started group of three bytes, so 4 bytes reserve 8.
  out.reserve((count + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; "f"
  // becomes "Zg==".
  if (const std::size_t left = count - i; left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::wstring_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;  // bits collected and not yet output
  bool padding = false;
  for (const wchar_t c : text) {
    if (is_space(c)) continue;
    if (c == L'=') {
      padding = true;
      continue;
    }
    const int sextet = sextet_of(c);
    if (sextet < 0 || padding) return std::nullopt;
    // Masking to 24 bits keeps the buffer from overflowing on long input; fewer than 8 bits are
    // ever held between steps.
    bits = (bits << 6 | static_cast<std::uint32_t>(sextet)) & 0xFFFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      // The byte is the 8 bits just above the `held` unused ones, so four characters (24 bits)
      // yield three bytes and leftover bits under 8 are dropped.
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

}  // namespace vrl
