// The stored-value decoder against arbitrary bytes: the first byte picks
// the registry type, the rest is the value's data. It answers JSON or
// value_corrupted and never anything else; a value it decodes from the
// scrambled form decodes the same from its debug form.
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netenv/storage_exceptions.h"
#include "netenv/stored_value.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint32_t kTypes[] = {vrl::win::REG_BINARY, vrl::win::REG_SZ,
                                             vrl::win::REG_EXPAND_SZ, vrl::win::REG_DWORD};
  const std::uint32_t type = kTypes[data[0] % 4];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  try {
    const Json::Value value = vrl::nevo::decode_stored_value(type, bytes);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, value);
    const auto debug = vrl::nevo::encode_stored_value(text, true);
    const auto plain = vrl::nevo::encode_stored_value(text, false);
    if (vrl::nevo::decode_stored_value(debug.type, debug.data) !=
        vrl::nevo::decode_stored_value(plain.type, plain.data)) {
      std::abort();
    }
  } catch (const vrl::exceptions::nevo::storage::value_corrupted&) {
  }
  try {
    (void)vrl::nevo::decode_legacy_value(type, bytes);
  } catch (const vrl::exceptions::nevo::storage::value_corrupted&) {
  }
  return 0;
}
