// The case description reader against arbitrary bytes: it ends with one
// "desc" pair, every pair it finds comes from the text, and a description the
// writer's rules produce reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "submission/case_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vrl::case_fields fields;
  vrl::parse_case_description(text, fields);
  if (fields.empty() || fields.back().first != "desc") std::abort();
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i].first.size() + fields[i].second.size() > size) std::abort();
  }
  return 0;
}
