// The e-mail check of the wizard's details page. The accepted language is
// the one the wizard always had (see email_address.cpp); it is decided by a
// single scan, so a long or hostile entry cannot freeze the window.
#pragma once

#include <string_view>

namespace vrl {

// True when the whole of `text` (8-bit, compared byte by byte, case as
// written) is an address the wizard accepts. Any thread; never throws.
bool IsValidEmail(std::string_view text);

}  // namespace vrl
