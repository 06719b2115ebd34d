#include "platform/environment_strings.h"

#include <optional>

#include "platform/environment_user.h"
#include "platform/program_variables.h"
#include "platform/unicode.h"

namespace vrl::win {

std::wstring expand_environment_strings(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t close = text[i] == L'%' ? text.find(L'%', i + 1) : std::wstring_view::npos;
    if (close != std::wstring_view::npos && close > i + 1) {
      const std::wstring_view name = text.substr(i + 1, close - i - 1);
      if (name.find(L'\0') == std::wstring_view::npos) {
        const std::string variable = unicode::wide_to_utf8(name);
        if (const auto value = platform::program_variable_any_case(variable)) {
          // A folder taken from the environment: root running with another
          // user's environment reaches it with that user's rights.
          std::string upper = variable;
          for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
          platform::note_environment_folder(*value, upper);
          out += unicode::path_to_wide(*value);  // often a path: kept byte for byte
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace vrl::win
