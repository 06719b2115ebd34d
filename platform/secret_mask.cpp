#include "platform/secret_mask.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vrl::platform {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme_char(char c) {
  return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// A part of a value that no text shows: [first, last).
struct secret_span {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Where the password of a value stands as a person writes a login, with
// "/", "?", "#" or "@" left in it: from after the first ":" behind the
// scheme (and behind an IPv6 address in brackets that opens what follows
// it) up to the last "@". None without one, or when it is empty.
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
  // "[::1]:8080/?e=a@b" is no login of a user "[".
  if (value.compare(start, 1, "[") == 0) {
    if (const std::size_t close = value.find(']', start); close < at) start = close;
  }
  const std::size_t colon = value.find(':', start);
  if (colon == std::string::npos || colon + 1 >= at) return std::nullopt;
  return secret_span{colon + 1, at};
}

// Whether libcurl's URL parser reads the authority of `value` (a scheme
// guessed where none is given) as a host and a port, so that what follows
// the first "?" or "#" is a query or a fragment to it whatever "@" stands
// there. Its scheme is letters, digits, "+", "-" or "." before ":/"; its
// authority runs from after the slashes to the first "/", "?" or "#"; a
// login in it ends at the last "@"; a port is a number. A file URL's query
// and fragment are read whatever its path holds. Where the port holds
// anything but digits ("ann:S3c?ret@host"), libcurl refuses the value: it
// is no query then, but the password's.
bool authority_is_read(std::string_view value) {
  std::size_t start = 0;
  while (start < value.size() && is_scheme_char(value[start])) ++start;
  if (start > 0 && value.substr(start, 2) == ":/") {
    constexpr std::string_view file = "file";
    if (start == file.size() &&
        std::equal(file.begin(), file.end(), value.begin(),
                   [](char a, char b) { return a == (is_letter(b) ? (b | 0x20) : b); }))
      return true;
    start = std::min(value.find_first_not_of('/', start + 1), value.size());
  } else {
    start = 0;
  }
  std::string_view authority = value.substr(start, value.find_first_of("/?#", start) - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::size_t colon = authority.find(':');
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    colon = close == std::string_view::npos ? close : authority.find(':', close);
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
}

// The secrets of a value, in order, as either reading takes them: its
// password as a person writes a login, and what follows the first "?" or
// "#" outside it (the query or fragment), which takes the password with it
// when it comes first; and what follows the first "?" or "#" where libcurl
// reads the value's authority.
std::vector<secret_span> secrets_of(const std::string& value) {
  const std::optional<secret_span> password = password_of(value);
  const std::size_t first_mark = value.find_first_of("?#");
  std::size_t mark = first_mark;
  if (password && mark != std::string::npos && mark >= password->first && mark < password->last)
    mark = value.find_first_of("?#", password->last);
  std::vector<secret_span> secrets;
  if (password && (mark == std::string::npos || mark > password->last))
    secrets.push_back(*password);
  if (mark != std::string::npos && mark + 1 < value.size())
    secrets.push_back({mark + 1, value.size()});
  if (first_mark == mark || !authority_is_read(value)) return secrets;
  // libcurl's query or fragment begins inside the password: both go, and
  // all that follows them.
  secrets.resize(1);
  secrets.front().last = value.size();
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

std::string file_setting_without_secrets(const std::string& value) {
  if (value.starts_with('/') || value.starts_with("./") || value.starts_with("../")) return value;
  return value_without_secrets(value);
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
