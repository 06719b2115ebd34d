#include "platform/environment_strings.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/environment_user.h"
#include "platform/unicode.h"

extern char** environ;

namespace vrl::win {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string> lookup(const std::string& name) {
  if (name.find('=') != std::string::npos) return std::nullopt;
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq || static_cast<std::size_t>(eq - *entry) != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = ascii_lower((*entry)[i]) == ascii_lower(name[i]);
    }
    if (same) return std::string(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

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
        if (const auto value = lookup(variable)) {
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
