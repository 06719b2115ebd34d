// Proxy values that hold a password in the forms libcurl cannot read (a
// "#", "@", "/" or "?" left unencoded in it, a blank, a port past 65535, no
// host, a scheme that is no proxy's, a value past the length of libcurl's
// message), or the same secret again in a query or fragment, each with what
// a text may show of it: the tests of every text the program makes from a
// proxy look for kProxyPassword in it. None of them leads libcurl to a name
// lookup or a connection.
#pragma once

#include <string>

namespace vrl::testing {

inline constexpr const char kProxyPassword[] = "S3cret";

struct SecretProxy {
  const char* what;
  std::string value;  // "{P}": a loopback port the test fills in
  std::string shown;  // the value with its password hidden, "{P}" as above
};

inline const SecretProxy kSecretProxies[] = {
    {"a # in the password", "http://ann:S3cret#1@127.0.0.1:{P}", "http://ann:***@127.0.0.1:{P}"},
    {"an @ in the password", "http://ann:S3cret@1@127.0.0.1:{P}", "http://ann:***@127.0.0.1:{P}"},
    {"a / in the password", "http://ann:S3cret/1@127.0.0.1:{P}", "http://ann:***@127.0.0.1:{P}"},
    {"a trailing blank", "http://ann:S3cret@127.0.0.1:{P} ", "http://ann:***@127.0.0.1:{P} "},
    {"port 99999", "http://ann:S3cret@127.0.0.1:99999", "http://ann:***@127.0.0.1:99999"},
    {"an empty host", "http://ann:S3cret@:{P}", "http://ann:***@:{P}"},
    {"a scheme that is no proxy's", "ftp://ann:S3cret@127.0.0.1:{P}",
     "ftp://ann:***@127.0.0.1:{P}"},
    {"a password that reads as a scheme", "ann:S3cret://x@127.0.0.1:{P}", "ann:***@127.0.0.1:{P}"},
    {"a leading blank and a ? in the password", " socks5h://ann:S3cret?1@127.0.0.1:{P}",
     " socks5h://ann:***@127.0.0.1:{P}"},
    {"a token in the query", "http://ann:S3cret@127.0.0.1:{P}x/?token=S3cret",
     "http://ann:***@127.0.0.1:{P}x/?***"},
    {"a token in the fragment", "http://ann:S3cret@127.0.0.1:{P}x/#S3cret",
     "http://ann:***@127.0.0.1:{P}x/#***"},
    {"a value longer than libcurl's message",
     "https://ann:S3cret#1@" + std::string(240, 'p') + ".test:{P}",
     "https://ann:***@" + std::string(240, 'p') + ".test:{P}"},
};

// `text` with each "{P}" replaced by `port`.
inline std::string WithPort(std::string text, const std::string& port) {
  for (std::size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}", at)) {
    text.replace(at, 3, port);
    at += port.size();
  }
  return text;
}

}  // namespace vrl::testing
