#include "platform/password_mask.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vrl::platform {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the password of a value stands: from after the first ":" behind
// the scheme up to the last "@". None without one, or when it is empty.
struct password_span {
  std::size_t first = 0;
  std::size_t last = 0;
};
std::optional<password_span> password_of(const std::string& value) {
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then "://",
  // blanks before it allowed; "ann:S3cret://x@host" has none.
  std::size_t start = value.find_first_not_of(" \t");
  std::size_t end = start;
  if (start != std::string::npos && is_letter(value[start])) {
    end = start + 1;
    while (end < value.size() && is_scheme_char(value[end])) ++end;
  }
  const bool scheme =
      start != std::string::npos && end > start && value.compare(end, 3, "://") == 0;
  start = scheme ? end + 3 : 0;
  const std::size_t at = value.rfind('@');
  if (at == std::string::npos || at < start) return std::nullopt;
  const std::size_t colon = value.find(':', start);
  if (colon == std::string::npos || colon + 1 >= at) return std::nullopt;
  return password_span{colon + 1, at};
}

}  // namespace

std::string value_without_password(const std::string& value) {
  const std::optional<password_span> password = password_of(value);
  if (!password) return value;
  return value.substr(0, password->first) + "***" + value.substr(password->last);
}

std::string text_without_password(std::string text, const std::string& value) {
  const std::optional<password_span> password = password_of(value);
  if (!password) return text;
  // The value up to its password: libcurl quotes a value from its start,
  // and cuts a long message short anywhere after that.
  const std::string_view head(value.data(), password->first);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, from)) {
    std::size_t same = head.size();
    while (at + same < text.size() && same < value.size() && text[at + same] == value[same]) ++same;
    out.append(text, from, at - from);
    out.append(head);
    if (same > head.size()) {
      out.append("***");
      if (same > password->last) out.append(value, password->last, same - password->last);
    }
    from = at + same;
  }
  out.append(text, from);
  return out;
}

}  // namespace vrl::platform
