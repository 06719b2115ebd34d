// A value the user gave the program (a proxy variable, an entry of the
// settings file) as a text may show it. Such a value may hold a login
// ("user:password@"), often in a form no URL parser reads (a "#", "@" or
// "/" left unencoded in the password, no scheme, a path after the host).
// No text the program makes (a message, the log, a report of the package)
// may hold the password: whatever quotes such a value quotes it as these
// functions make it.
//
// Nothing here keeps state; any thread may call.
#pragma once

#include <string>

namespace vrl::platform {

// `value` with its password, however malformed the value, replaced by
// "***", so that "http://ann:S3cret#1@10.0.0.1:3128" shows as
// "http://ann:***@10.0.0.1:3128" and "ann:S3cret@host" as "ann:***@host".
// Whatever stands between the first ":" after the scheme ("name://", when
// the value starts with one) and the last "@" is taken for the password; a
// value without both, or with an empty password, is returned unchanged.
std::string value_without_password(const std::string& value);

// `text` (such as libcurl's words about `value`) with the password of
// `value` hidden wherever the value stands in it, also cut short, as
// value_without_password hides it.
std::string text_without_password(std::string text, const std::string& value);

}  // namespace vrl::platform
