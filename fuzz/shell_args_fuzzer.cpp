// The shell argument splitter against arbitrary text: it terminates, and
// joining what it split and splitting again gives the same arguments.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/shell_args.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring line =
      vrl::unicode::utf8_to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.empty()) return 0;  // that one names the executable
  std::vector<std::wstring> args = vrl::platform::command_line_to_argv(line);
  if (args.empty()) std::abort();
  // The program path cannot carry a quote; everything else must come back.
  std::wstring program;
  for (wchar_t c : args[0])
    if (c != L'"') program.push_back(c);
  args[0] = program;
  if (vrl::platform::command_line_to_argv(vrl::platform::argv_to_command_line(args)) != args)
    std::abort();
  return 0;
}
