// The UTF-8 decoder against arbitrary bytes: it never fails, its output is
// valid UTF-8 once encoded again, and decoding is stable on that output. The
// path codec gives every byte string back, and as text agrees with the decoder
// wherever the bytes are valid.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text/text.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = vrl::to_wide_utf8(bytes);
  const std::string back = vrl::to_utf8(wide);
  if (!vrl::unicode::is_valid_utf8(back)) std::abort();
  if (vrl::to_wide_utf8(back) != wide) std::abort();
  if (vrl::unicode::is_valid_utf8(bytes) && back != bytes) std::abort();
  if (vrl::unicode::sanitize_utf8(bytes) != back) std::abort();
  const std::wstring from16 = vrl::unicode::utf16le_to_wide(bytes);
  if (vrl::unicode::utf16le_to_wide(vrl::unicode::wide_to_utf16le(from16)) != from16) std::abort();
  const std::wstring path = vrl::unicode::path_to_wide(bytes);
  if (vrl::unicode::wide_to_path(path) != bytes) std::abort();
  if (!vrl::unicode::is_valid_utf8(vrl::unicode::wide_to_utf8(path))) std::abort();
  if (vrl::unicode::is_valid_utf8(bytes) && path != wide) std::abort();
  return 0;
}
