// The plan's path wildcard against a small dynamic-programming reference:
// both must agree on every pattern and text. The input is the pattern, a
// zero byte, then the text; each byte is one character, so letters of both
// cases and the three special characters come up often. A match that grows
// worse than linear in the stars shows as the fuzzer's time-out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/actions/copy_files.h"
#include "platform/unicode.h"

namespace {

bool reference(const std::wstring& pattern, const std::wstring& text) {
  // at[i][j]: pattern from i matches text from j.
  const std::size_t p = pattern.size();
  const std::size_t t = text.size();
  std::vector<std::vector<char>> at(p + 1, std::vector<char>(t + 1, 0));
  at[p][t] = 1;
  for (std::size_t i = p; i-- > 0;) {
    for (std::size_t j = t + 1; j-- > 0;) {
      const wchar_t c = pattern[i];
      if (c == L'*') {
        at[i][j] = at[i + 1][j] || (j < t && at[i][j + 1]);
      } else if (j < t) {
        const bool one = c == L'?' ? text[j] != L'.'
                                   : vrl::unicode::to_lower(c) == vrl::unicode::to_lower(text[j]);
        at[i][j] = one && at[i + 1][j + 1];
      }
    }
  }
  return at[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the reference is quadratic
  std::wstring pattern;
  std::wstring text;
  bool inText = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && !inText) {
      inText = true;
      continue;
    }
    (inText ? text : pattern) += static_cast<wchar_t>(data[i]);
  }
  if (vrl::support_fwk::MatchesWildcard(pattern, text) != reference(pattern, text)) std::abort();
  return 0;
}
