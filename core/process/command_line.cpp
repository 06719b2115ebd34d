/*
 * Splits a wide command line into tokens using quoting rules, then sorts the tokens. The first
 * token becomes the program path. Tokens starting with "--" become name/value options, and
 * everything else becomes a positional argument. parse calls clear first, so each parse replaces
 * all earlier results.
 */
#include "core/process/command_line.h"

namespace vrl {

std::vector<std::wstring> split_command_line(const wchar_t* command_line) {
  std::vector<std::wstring> args;
  if (command_line == nullptr) return args;
  std::wstring current;
  bool has_current = false;
  bool quoted = false;
  for (const wchar_t* p = command_line; *p != L'\0'; ++p) {
    const wchar_t c = *p;
    if (c == L'"') {
      // A pair of quotes adds one literal quote and does not toggle quoting. p[1] is at worst the
      // terminator, so the read stays inside the string. For example, x""y gives x"y, and a bare
      // "" gives a token that is a single quote.
      if (p[1] == L'"') {
        current.push_back(L'"');
        has_current = true;
        ++p;
      } else {
        // A lone quote adds no character, so "a b"c gives one token, a bc. An unclosed quote runs
        // on to the end of the line.
        quoted = !quoted;
      }
      continue;
    }
    if (!quoted && (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n')) {
      if (has_current) {
        args.push_back(std::move(current));
        current.clear();
        has_current = false;
      }
      continue;
    }
    current.push_back(c);
    has_current = true;
  }
  if (has_current) args.push_back(std::move(current));
  return args;
}

void command_line_parser::clear() {
  program_path_.reset();
  options_.clear();
  arguments_.clear();
}

void command_line_parser::parse(const wchar_t* command_line) {
  clear();
  std::vector<std::wstring> tokens = split_command_line(command_line);
  if (tokens.empty()) return;
  if (!tokens.front().empty()) program_path_ = std::move(tokens.front());

  for (std::size_t i = 1; i < tokens.size(); ++i) {
    std::wstring& token = tokens[i];
    if (token.size() >= 2 && token[0] == L'-' && token[1] == L'-') {
      const std::wstring_view body = std::wstring_view(token).substr(2);
      // The first "=" or ":" ends the name, so "--name:a=b" gives name "name" and value "a=b".
      // With neither separator, the value is empty, so "--flag" gives "".
      const std::size_t sep = body.find_first_of(L"=:");
      std::wstring name(body.substr(0, sep));
      std::wstring value(sep == std::wstring_view::npos ? std::wstring_view()
                                                        : body.substr(sep + 1));
      // A repeated name overwrites the value but keeps the position of its first appearance:
      // "--level=2 ... --level=3" leaves level first, with value "3".
      bool replaced = false;
      for (auto& option : options_) {
        if (option.first == name) {
          option.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) options_.emplace_back(std::move(name), std::move(value));
    } else {
      arguments_.push_back(std::move(token));
    }
  }
}

// A linear scan with an exact, case-sensitive match. The pointer refers into options_ and stays
// valid only until the next parse or clear.
const std::wstring* command_line_parser::option(std::wstring_view name) const noexcept {
  for (const auto& option : options_)
    if (option.first == name) return &option.second;
  return nullptr;
}

}  // namespace vrl
