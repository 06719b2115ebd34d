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
// "***". A value is read two ways, and what either takes for a secret
// goes: as a person writes a login, the password runs from the first ":"
// after the scheme ("name://", when the value starts with one) to the last
// "@", "/", "?" or "#" in it the password's, and whatever follows the
// first "?" or "#" after it is a query or fragment; as libcurl's URL parser
// reads it with a scheme (its own, or one it is given), the authority ends
// at the first "/", "?" or "#", the password of a login in it runs from the
// login's first ":" to its "@", and whatever follows that "?" or "#" is a
// query or fragment, "@" in it or not, unless the authority's port is
// neither a number nor empty (libcurl refuses the value then; an empty one
// it takes behind a scheme). So "http://ann:S3cret#1@10.0.0.1:3128" shows
// as "http://ann:***@10.0.0.1:3128", "ann:S3cret@host" as "ann:***@host",
// "https://host/v2/info?token=T0k" as "https://host/v2/info?***", and
// "https://host:443/i?e=a@b&token=T0k" or "https://host:/?e=a@b&token=T0k",
// whose ":" may start a password that the "@" ends, as "https://host:***":
// the host and port show where both readings agree on them. A value
// without a secret is returned unchanged, as is an empty password, query
// or fragment.
std::string value_without_secrets(const std::string& value);

// Whether the two readings above disagree on the host of `value`: the
// login reading finds a password (an empty one too), libcurl's parser
// reads the value (its port a number or nothing), and the host it reads
// does not follow the "@" that ends that password. libcurl's host is then
// a piece of what a person wrote as the password or the path, or a host
// the person never meant ("http://ann:P@ss#1@proxy:3128": "ss";
// "http://ann:12/3@proxy": "ann", port 12), which it would look up,
// connect to and name. No proxy value of which this holds is handed to
// libcurl (http_transfer.h). A password with "@", "#", "/" and "?" written
// as %40, %23, %2F and %3F reads one way.
bool host_reads_two_ways(const std::string& value);

// `value`, a setting that names a local file (CaFile), as a text may show
// it: a path ("/", "./" or "../" first) whole, whatever "#", "?" or "@" the
// names of its folders hold, so that the user can tell which file to mend;
// anything else, which may be a URL with a login, as value_without_secrets
// shows it.
std::string file_setting_without_secrets(const std::string& value);

// `text` (such as libcurl's words about `value`) with the secrets of
// `value` hidden wherever the value stands in it, also cut short, as
// value_without_secrets hides them.
std::string text_without_secrets(std::string text, const std::string& value);

}  // namespace vrl::platform
