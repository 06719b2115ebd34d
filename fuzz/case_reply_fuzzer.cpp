// The support-case service's reply against arbitrary bytes: it decodes to
// entries or raises 12152, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/exceptions.h"
#include "submission/submission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    for (const auto& entry :
         vrl::decode_case_reply(std::string_view(reinterpret_cast<const char*>(data), size))) {
      if (entry.id.size() > size) std::abort();
      if (vrl::upload_path(entry.id).size() != 7 + 2 * entry.id.size()) std::abort();
    }
  } catch (const vrl::exceptions::error& e) {
    if (e.code() != 12152) std::abort();
  }
  return 0;
}
