#include "app/email_address.h"

namespace vrl {
namespace {

// The accepted language, as the regular expression it used to be matched
// with (ECMAScript, full match):
//   ([A-Za-z0-9]+[\.\-\_\+])*[A-Za-z0-9]+@
//   ([A-Za-z0-9-]|[A-Za-z0-9-]+(\.[A-Z|a-z]))+(\.[A-Z|a-z]{2,4})+
// Backtracking over the nested repetitions took exponential time. Neither
// side of the '@' can hold one, so the text splits at its only '@'. The
// local part is A+ (S A+)*. The domain's classes hold no '.', so it splits
// at its dots into segments: the first is D+, and the ones after it run
// M* P? Y+ with M = L D+, P = L and Y = L{2,4} (L is [A-Za-z|], D is
// [A-Za-z0-9-]). One segment can fit several of M, P and Y, so the order is
// checked by stepping the set of possible states, which stays linear.

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_separator(char c) { return c == '.' || c == '-' || c == '_' || c == '+'; }
bool is_label(char c) { return is_alnum(c) || c == '-'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '|'; }

bool local_part_ok(std::string_view local) {
  bool after_alnum = false;
  for (const char c : local) {
    if (is_alnum(c)) {
      after_alnum = true;
    } else if (is_separator(c) && after_alnum) {
      after_alnum = false;
    } else {
      return false;
    }
  }
  return after_alnum;
}

bool all_of(std::string_view s, bool (*in_class)(char)) {
  for (const char c : s)
    if (!in_class(c)) return false;
  return true;
}

bool domain_ok(std::string_view domain) {
  std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = domain.substr(0, dot);
  if (first.empty() || !all_of(first, is_label)) return false;

  // Possible states after the segments read so far.
  bool in_m = true;  // only M segments so far
  bool after_p = false;
  bool in_y = false;
  while (dot != std::string_view::npos) {
    const std::size_t next = domain.find('.', dot + 1);
    const std::string_view seg = domain.substr(
        dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
    const bool m = seg.size() >= 2 && is_letter(seg[0]) && all_of(seg.substr(1), is_label);
    const bool p = seg.size() == 1 && is_letter(seg[0]);
    const bool y = seg.size() >= 2 && seg.size() <= 4 && all_of(seg, is_letter);
    const bool was_m = in_m;
    const bool was_p = after_p;
    const bool was_y = in_y;
    in_m = was_m && m;
    after_p = was_m && p;
    in_y = (was_m || was_p || was_y) && y;
    if (!in_m && !after_p && !in_y) return false;
    dot = next;
  }
  return in_y;
}

}  // namespace

bool IsValidEmail(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  return local_part_ok(text.substr(0, at)) && domain_ok(text.substr(at + 1));
}

}  // namespace vrl
