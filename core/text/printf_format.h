// printf-style formatting into a growing std::string.
//
// The format is walked one conversion at a time and each argument is taken
// with the type its conversion names, so no fixed buffer can overflow and the
// argument list never falls out of step. The Windows size prefixes are
// understood ("I64", "I32", "I", "w") as well as the C ones; "l" on an
// integer is the native long. Wide characters and strings ("%lc", "%C",
// "%ls", "%S", "%ws") print as UTF-8; a null string prints "(null)".
//
// "%n" is refused, as are "%Z" and any unknown conversion: they throw
// vrl::exceptions::error with code 87 and nothing is formatted.
#pragma once

#include <cstdarg>
#include <string>

namespace vrl {

void sprintf_to_string(std::string& target, const char* format, ...);
std::string vsprintf_to_string(const char* format, va_list args);

}  // namespace vrl
