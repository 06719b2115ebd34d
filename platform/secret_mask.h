// A value the user gave the program (a proxy variable, an entry of the
// settings file) as a text may show it. Such a value may hold secrets: a
// login ("user:password@"), often in a form no URL parser reads (a "#", "@"
// or "/" left unencoded in the password, no scheme, a path after the host),
// and a token in a URL's query or fragment ("?key=...", "#..."), with or
// without a scheme. No text the program makes (a message, the log, a report
// of the package) may hold them: whatever quotes such a value quotes it as
// these functions make it.
//
// Nothing here keeps state; any thread may call.
#pragma once

#include <string>

namespace vrl::platform {

// `value` with its secrets, however malformed the value, each replaced by
// "***": the password of a login, and whatever follows the first "?" or "#"
// that is not the password's. So "http://ann:S3cret#1@10.0.0.1:3128" shows
// as "http://ann:***@10.0.0.1:3128", "ann:S3cret@host" as "ann:***@host"
// and "https://host/v2/info?token=T0k" as "https://host/v2/info?***".
// Whatever stands between the first ":" after the scheme ("name://", when
// the value starts with one) and the last "@" is taken for the password. A
// value without either is returned unchanged, as is an empty password,
// query or fragment.
std::string value_without_secrets(const std::string& value);

// `text` (such as libcurl's words about `value`) with the secrets of
// `value` hidden wherever the value stands in it, also cut short, as
// value_without_secrets hides them.
std::string text_without_secrets(std::string text, const std::string& value);

}  // namespace vrl::platform
