#include "app/cmd_line_args.h"

#include <utility>

#include "core/text/text.h"
#include "platform/shell_args.h"

namespace {

// The products "-product" knows, compared case-sensitively.
const std::pair<const wchar_t*, std::int32_t> kProducts[] = {{L"antivirus", 0}};

}  // namespace

void CmdLineArgs::parse(const std::wstring& commandLine) {
  const std::vector<std::wstring> args = vrl::platform::command_line_to_argv(commandLine);
  // The walk starts at the program path: a path spelled like an option counts.
  std::size_t i = 0;
  while (i < args.size()) {
    const std::wstring& arg = args[i];
    const auto is = [&](const wchar_t* name) { return vrl::nocase::iequals(arg, name); };
    const bool hasValue = i + 1 < args.size();
    const std::wstring* value = hasValue ? &args[i + 1] : nullptr;
    if (hasValue && is(L"-addlogpath")) {
      addLogPaths_.push_back(*value);
    } else if (hasValue && is(L"-browserpath")) {
      browserPath_ = *value;
    } else if (hasValue && is(L"-description")) {
      description_ = *value;
    } else if (hasValue && is(L"-email")) {
      email_ = *value;
    } else if (is(L"-ftp")) {
      upload_ = true;
      value = nullptr;
    } else if (hasValue && is(L"-product")) {
      for (const auto& [name, number] : kProducts)
        if (*value == name) product_ = number;
    } else if (hasValue && is(L"-reportpath")) {
      reportPath_ = *value;
    } else if (is(L"-silent")) {
      silent_ = true;
      value = nullptr;
    } else {
      value = nullptr;  // not an option, or a value option without its value
    }
    i += value != nullptr ? 2 : 1;
  }
}
