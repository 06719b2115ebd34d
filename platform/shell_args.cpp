/*
 * Splits a Windows-style command line into arguments, and joins arguments into a line that splits
 * back into them, with any quotes in the program path dropped. command_line_to_argv reads the
 * program path by its own rule, then walks the rest one character at a time. As it goes it tracks
 * the run of backslashes just copied and whether it is inside quotes. argv_to_command_line quotes
 * only the arguments that need it and escapes backslashes only where a quote follows them.
 */
#include "platform/shell_args.h"

#include "platform/loaded_module.h"
#include "platform/unicode.h"

namespace vrl::platform {

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> command_line_to_argv(std::wstring_view line) {
  std::vector<std::wstring> args;
  if (line.empty()) {
    args.push_back(unicode::path_to_wide(executable_path()));
    return args;
  }

  std::size_t i = 0;
  std::wstring program;
  // A leading quote makes the path run to the next quote, with no escapes, and an unclosed one
  // takes the rest of the line; for "\"prog\"a b", i lands on 'a', which starts the next argument
  // with no blank between.
  if (line[0] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    program.assign(
        line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !is_blank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));

  std::wstring current;
  bool started = false;
  bool quoted = false;
  // Length of the run of backslashes just copied; any character other than a quote ends the run
  // and resets it.
  std::size_t backslashes = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  for (; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (c == L'\\') {
      current.push_back(c);
      ++backslashes;
      started = true;
      continue;
    }
    if (c == L'"') {
      // The backslashes just copied stand for half their number.
      current.resize(current.size() - (backslashes + 1) / 2);
      if (backslashes % 2 == 1) {
        current.push_back(L'"');
      } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
        current.push_back(L'"');
        quoted = false;
        ++i;
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      started = true;
      continue;
    }
    backslashes = 0;
    if (is_blank(c) && !quoted) {
      // started lets a bare "" give an empty argument while runs of blanks give none.
      if (started) args.push_back(std::move(current));
      current.clear();
      started = false;
      continue;
    }
    current.push_back(c);
    started = true;
  }
  if (started) args.push_back(std::move(current));
  return args;
}

std::wstring argv_to_command_line(const std::vector<std::wstring>& args) {
  std::wstring line;
  if (args.empty()) return line;

  std::wstring program;
  for (wchar_t c : args[0])
    if (c != L'"') program.push_back(c);
  // An empty path is quoted so that the line still begins with a first argument, which splits back
  // as an empty string.
  const bool quote_program = program.empty() || program.find_first_of(L" \t") != std::wstring::npos;
  if (quote_program) line.push_back(L'"');
  line += program;
  if (quote_program) line.push_back(L'"');

  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::wstring& arg = args[k];
    line.push_back(L' ');
    // An argument without a blank, tab or quote needs no quoting, and its backslashes stay literal
    // because no quote follows them.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line.push_back(c);
    }
    // Before the closing quote they are doubled as well.
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
  }
  return line;
}

}  // namespace vrl::platform
