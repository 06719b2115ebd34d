#include "platform/http_proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace vrl::platform {
namespace {

// None where the value's host reads two ways, which libcurl would take from
// its password: a check that looks the proxy's host up looks up nothing.
TEST(ProxyHost, IsTheHostWithoutSchemeCredentialsPortOrBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.invalid:3128", "proxy.invalid"},
      {"proxy.invalid:3128", "proxy.invalid"},
      {"http://ann:secret@proxy.example:8080/", "proxy.example"},
      {"socks5h://10.0.0.1:1080", "10.0.0.1"},
      {"http://[fd00::1]:3128", "fd00::1"},
      {"http://proxy.corp.test:3128x", ""},
      {"http://ann:S3@cret#1@proxy.corp.test:3128", ""},
      {"http://ann:S3@cret/1@proxy.corp.test:3128", ""},
      {"socks5h://ann:S3@cret?1@proxy.corp.test:1080", ""},
      {"http://ann:S3%40cret%231@proxy.corp.test:3128", "proxy.corp.test"},
  };
  for (const auto& [proxy, host] : cases) EXPECT_EQ(proxy_host(proxy), host) << proxy;
}

// What libcurl takes as a proxy, and as which kind: a value it cannot
// parse, or of a scheme it has no proxy for, ends the request unsent.
TEST(ProxyReadable, IsWhatLibcurlCanParseAsAProxyOfAKnownScheme) {
  struct Case {
    const char* proxy;
    bool readable;
    const char* scheme;
  };
  const Case cases[] = {
      {"http://proxy.corp.test:3128", true, "http"}, {"proxy.corp.test:3128", true, "http"},
      {"HTTPS://proxy.corp.test", true, "https"},    {"socks5h://127.0.0.1:1080", true, "socks5h"},
      {"socks://127.0.0.1", true, "socks"},          {"http://proxy.corp.test:3128x", false, ""},
      {" http://proxy.corp.test:3128", false, ""},   {"http://proxy.corp.test:3128 ", false, ""},
      {"http://proxy.corp.test:99999", false, ""},   {"http://[::1", false, ""},
      {"ftp://proxy.corp.test:21", false, "ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(proxy_readable(c.proxy), c.readable);
    EXPECT_EQ(proxy_scheme(c.proxy), c.scheme);
  }
}

}  // namespace
}  // namespace vrl::platform
