// The command-line tokenizer and parser against arbitrary text: they
// terminate, and every token is made of characters of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/process/command_line.h"
#include "core/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring line =
      vrl::to_wide_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  // The tokenizer reads up to the first NUL, as a C string.
  line = line.c_str();
  std::size_t total = 0;
  for (const auto& token : vrl::split_command_line(line.c_str())) {
    if (token.empty() && line.find(L'"') == std::wstring::npos) std::abort();
    total += token.size();
  }
  if (total > line.size()) std::abort();
  vrl::command_line_parser parser;
  parser.parse(line.c_str());
  for (const auto& option : parser.options())
    if (parser.option(option.first) != &option.second) std::abort();
  return 0;
}
