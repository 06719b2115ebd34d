// The command-line tokenizer and the option parser.
//
// Tokens follow the Windows quoting rules: whitespace outside quotes
// separates, a double quote toggles quoting, and two double quotes in a row
// are one literal double quote. Options are written "--name=value" or
// "--name:value". A token that begins with "/" is a path here, never an
// option, and one that begins with a single "-" is a positional argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrl {

std::vector<std::wstring> split_command_line(const wchar_t* command_line);

class command_line_parser {
 public:
  // Clears, tokenizes, then classifies: the first token is the program path.
  void parse(const wchar_t* command_line);
  void clear();

  const std::optional<std::wstring>& program_path() const noexcept { return program_path_; }
  // (name, value) pairs, one per name; a repeated name keeps the last value.
  const std::vector<std::pair<std::wstring, std::wstring>>& options() const noexcept {
    return options_;
  }
  const std::vector<std::wstring>& arguments() const noexcept { return arguments_; }

  // The value of an option (exact name), or null when it was not given.
  const std::wstring* option(std::wstring_view name) const noexcept;

 private:
  std::optional<std::wstring> program_path_;
  std::vector<std::pair<std::wstring, std::wstring>> options_;
  std::vector<std::wstring> arguments_;
};

}  // namespace vrl
