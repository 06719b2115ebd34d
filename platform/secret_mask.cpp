#include "platform/secret_mask.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vrl::platform {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A part of a value that no text shows: [first, last).
struct secret_span {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Where the password of a value stands: from after the first ":" behind
// the scheme up to the last "@". None without one, or when it is empty.
std::optional<secret_span> password_of(const std::string& value) {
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
  return secret_span{colon + 1, at};
}

// The secrets of a value, in order: its password, and what follows the
// first "?" or "#" outside it (the query or fragment), which takes the
// password with it when it comes first.
std::vector<secret_span> secrets_of(const std::string& value) {
  const std::optional<secret_span> password = password_of(value);
  std::size_t mark = value.find_first_of("?#");
  if (password && mark != std::string::npos && mark >= password->first && mark < password->last)
    mark = value.find_first_of("?#", password->last);
  std::vector<secret_span> secrets;
  if (password && (mark == std::string::npos || mark > password->last))
    secrets.push_back(*password);
  if (mark != std::string::npos && mark + 1 < value.size())
    secrets.push_back({mark + 1, value.size()});
  return secrets;
}

// The first `size` characters of `value` as a text may show them: each
// secret they reach into as "***".
std::string shown(const std::string& value, const std::vector<secret_span>& secrets,
                  std::size_t size) {
  std::string out;
  std::size_t from = 0;
  for (const secret_span& secret : secrets) {
    if (size <= secret.first) break;
    out.append(value, from, secret.first - from);
    out.append("***");
    from = secret.last;
    if (size <= secret.last) return out;
  }
  if (size > from) out.append(value, from, size - from);
  return out;
}

}  // namespace

std::string value_without_secrets(const std::string& value) {
  return shown(value, secrets_of(value), value.size());
}

std::string text_without_secrets(std::string text, const std::string& value) {
  const std::vector<secret_span> secrets = secrets_of(value);
  if (secrets.empty()) return text;
  // The value up to its first secret (never empty: a secret follows a ":",
  // "?" or "#"): libcurl quotes a value from its start, and cuts a long
  // message short anywhere after that.
  const std::string_view head(value.data(), secrets.front().first);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, from)) {
    std::size_t same = head.size();
    while (at + same < text.size() && same < value.size() && text[at + same] == value[same]) ++same;
    out.append(text, from, at - from);
    out.append(shown(value, secrets, same));
    from = at + same;
  }
  out.append(text, from);
  return out;
}

}  // namespace vrl::platform
