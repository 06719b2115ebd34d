// The registry store's value-file parser against arbitrary bytes: it only
// ever answers false for what it refuses, and what it accepts writes back
// to a file that parses to the same record. The input is tried as a whole
// file and, so that the fuzzer gets past the checksum, as a body sealed
// with its checksum. Key-name escaping is held to its promises on the
// same bytes read as a name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry_format.h"
#include "platform/unicode.h"

namespace {

using namespace vrl::registry_store;

void check_record(std::string_view bytes) {
  key_record record;
  if (!parse_key_record(bytes, record)) return;
  key_record again;
  if (!parse_key_record(serialize_key_record(record), again) || !(again == record)) std::abort();
}

std::string sealed(std::string body) {
  const std::uint64_t sum = fnv1a64(body);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((sum >> (8 * i)) & 0xFF));
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_record(bytes);
  check_record(sealed(std::string(bytes)));
  std::wstring name;
  (void)parse_key_name(bytes, name);

  const std::wstring wide = vrl::unicode::utf16le_to_wide(bytes.substr(0, 2 * 300));
  if (wide.empty()) return 0;
  const std::string entry = escape_key_name(wide);
  if (entry.empty() || entry.size() > 200 || entry.front() == '.' ||
      entry.find('/') != std::string::npos || entry.find('\0') != std::string::npos) {
    std::abort();
  }
  if (!is_shortened_entry(entry) && entry_display_name(entry) != fold_name(wide)) std::abort();
  return 0;
}
