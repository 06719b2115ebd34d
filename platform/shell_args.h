// Stand-in for the shell's CommandLineToArgvW, and its inverse.
//
// The program receives its options as one command line and splits it with
// the Windows shell's rules, so that quoting behaves as its users expect:
//   - The first argument, the program path, ends at the next double quote
//     when it starts with one, else at the first blank or tab; backslashes
//     and quotes inside it are taken as they stand.
//   - Later arguments are separated by blanks and tabs outside quotes. A
//     double quote toggles quoting; 2n backslashes before a quote give n
//     backslashes and the quote toggles, 2n+1 give n backslashes and a
//     literal quote; other backslashes are literal. Inside quotes, two
//     double quotes give one literal quote and end the quoted part.
//   - "" makes an empty argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrl::platform {

// An empty command line gives one argument, the executable's path.
std::vector<std::wstring> command_line_to_argv(std::wstring_view command_line);

// The command line that command_line_to_argv splits back into `args`.
// The program path cannot carry a double quote under these rules: any in
// args[0] are dropped.
std::wstring argv_to_command_line(const std::vector<std::wstring>& args);

}  // namespace vrl::platform
