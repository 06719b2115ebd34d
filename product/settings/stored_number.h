// The decimal numbers of the settings store, read without standard-library
// exceptions: a bad stored value reaches callers as an exception of the
// settings family, like every other settings failure.
#pragma once

#include <cstdint>
#include <string_view>

namespace vrl::settings {

// A stored value as a signed 64-bit decimal number: leading blanks (space,
// tab, line breaks, vertical tab, form feed), an optional "+" or "-", then
// digits; whatever follows the digits is ignored ("12abc" is 12). Throws
// exceptions::property_error (13 ERROR_INVALID_DATA, "invalid stoll
// argument") when no digit comes, and (534 ERROR_ARITHMETIC_OVERFLOW,
// "stoll argument out of range") when the number does not fit.
std::int64_t ParseStoredInt64(std::wstring_view text);

}  // namespace vrl::settings
