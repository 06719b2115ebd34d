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
// it) up to the last "@", which the host follows. Empty where the ":" is
// right before the "@"; none without them.
std::optional<secret_span> login_password_of(const std::string& value) {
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
  if (colon == std::string::npos || colon >= at) return std::nullopt;
  return secret_span{colon + 1, at};
}

// The same where the password is not empty: a secret.
std::optional<secret_span> password_of(const std::string& value) {
  std::optional<secret_span> password = login_password_of(value);
  if (password && password->first == password->last) return std::nullopt;
  return password;
}

// A value as libcurl's URL parser reads it, with a scheme (its own, or one
// it is given): its secrets (the password of a login in its authority, and
// whatever follows the first "?" or "#" after that, its query or fragment,
// "@" in it or not) and where its host starts. Its scheme is letters,
// digits, "+", "-" or "." before ":/", blanks before it allowed; its
// authority runs from after the slashes to the first "/", "?" or "#"; a
// login in it ends at the last "@" (where libcurl reads the value at all),
// brackets or not, and its password at the login's first ":"; the host
// follows the login; a port is a number or nothing (which libcurl refuses
// only where it has to guess the scheme). A file URL has no host, and its
// query and fragment are read whatever its path holds. Neither secrets nor
// a host where the port is anything else ("ann:S3c?ret@host"): libcurl
// refuses the value, and the "?" or "#" is the password's.
struct curl_reading {
  std::vector<secret_span> secrets;
  std::optional<std::size_t> host;  // where the host starts
};

curl_reading curl_reading_of(std::string_view value) {
  curl_reading reading;
  std::vector<secret_span>& secrets = reading.secrets;
  const auto query = [&](std::size_t from) {
    const std::size_t mark = value.find_first_of("?#", from);
    if (mark != std::string_view::npos && mark + 1 < value.size())
      secrets.push_back({mark + 1, value.size()});
  };
  std::size_t start = std::min(value.find_first_not_of(" \t"), value.size());
  std::size_t end = start;
  while (end < value.size() && is_scheme_char(value[end])) ++end;
  if (end > start && value.substr(end, 2) == ":/") {
    constexpr std::string_view file = "file";
    if (end - start == file.size() &&
        std::equal(file.begin(), file.end(), value.begin() + static_cast<std::ptrdiff_t>(start),
                   [](char a, char b) { return a == (is_letter(b) ? (b | 0x20) : b); })) {
      query(end);
      return reading;
    }
    start = std::min(value.find_first_not_of('/', end + 1), value.size());
  } else {
    start = 0;
  }
  end = std::min(value.find_first_of("/?#", start), value.size());
  std::string_view authority = value.substr(start, end - start);
  std::size_t host = start;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && colon + 1 < at)
      secrets.push_back({start + colon + 1, start + at});
    authority.remove_prefix(at + 1);
    host = start + at + 1;
  }
  std::size_t colon = authority.find(':');
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    colon = close == std::string_view::npos ? close : authority.find(':', close);
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return {};
  }
  reading.host = host;
  query(end);
  return reading;
}

// The secrets of a value, in order, as either reading takes them: its
// password as a person writes a login, and what follows the first "?" or
// "#" outside it (the query or fragment); and those libcurl's parser reads.
// Where they overlap (libcurl's query beginning inside the password, its
// password beginning inside brackets), both go as one.
std::vector<secret_span> secrets_of(const std::string& value) {
  std::vector<secret_span> spans = curl_reading_of(value).secrets;
  const std::optional<secret_span> password = password_of(value);
  std::size_t mark = value.find_first_of("?#");
  if (password) {
    spans.push_back(*password);
    if (mark >= password->first && mark < password->last)
      mark = value.find_first_of("?#", password->last);
  }
  if (mark != std::string::npos && mark + 1 < value.size())
    spans.push_back({mark + 1, value.size()});
  std::sort(spans.begin(), spans.end(),
            [](const secret_span& a, const secret_span& b) { return a.first < b.first; });
  std::vector<secret_span> secrets;
  for (const secret_span& span : spans) {
    if (!secrets.empty() && span.first <= secrets.back().last)
      secrets.back().last = std::max(secrets.back().last, span.last);
    else
      secrets.push_back(span);
  }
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

bool host_reads_two_ways(const std::string& value) {
  const std::optional<secret_span> password = login_password_of(value);
  if (!password) return false;
  const std::optional<std::size_t> host = curl_reading_of(value).host;
  return host && *host != password->last + 1;
}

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
