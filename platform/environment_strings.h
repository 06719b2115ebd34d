// Expansion of %NAME% references from the process environment, the
// stand-in for ExpandEnvironmentStringsW.
#pragma once

#include <string>
#include <string_view>

namespace vrl::win {

// Replaces each %NAME% whose variable is set by its value (UTF-8 decoded;
// the name looked up as written, then ignoring ASCII case, as Windows
// names ignore case). Anything else stays as written, "%" included, and a
// "%" that does not start a known name may close the next one. Reads the
// environment: callers must not change it from another thread meanwhile.
std::wstring expand_environment_strings(std::wstring_view text);

}  // namespace vrl::win
