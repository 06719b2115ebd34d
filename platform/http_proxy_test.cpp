#include "platform/http_proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/proxy_secrets.h"

namespace vrl::platform {
namespace {

TEST(ProxyHost, IsTheHostWithoutSchemeCredentialsPortOrBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.invalid:3128", "proxy.invalid"},
      {"proxy.invalid:3128", "proxy.invalid"},
      {"http://ann:secret@proxy.example:8080/", "proxy.example"},
      {"socks5h://10.0.0.1:1080", "10.0.0.1"},
      {"http://[fd00::1]:3128", "fd00::1"},
      {"http://proxy.corp.test:3128x", ""},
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

// A password is hidden however the value is malformed, and the scheme, the
// user, the host and the port stay; a value without a password stays as it
// is.
TEST(ProxyWithoutPassword, HidesThePasswordOfAnyValueAndKeepsTheRest) {
  for (const testing::SecretProxy& secret : testing::kSecretProxies) {
    SCOPED_TRACE(secret.what);
    EXPECT_EQ(proxy_without_password(secret.value), secret.shown);
  }
  const std::pair<const char*, const char*> cases[] = {
      {"http://ann:S3cret@proxy.corp.test:3128", "http://ann:***@proxy.corp.test:3128"},
      {"HTTPS://ann%40corp:S3%23cret@[fd00::1]:3128", "HTTPS://ann%40corp:***@[fd00::1]:3128"},
      {"ann:S3:cr@et@proxy:3128", "ann:***@proxy:3128"},
      {"http://:S3cret@proxy", "http://:***@proxy"},
      {"http://ann@corp:S3cret@proxy", "http://ann@corp:***@proxy"},
      // Without a password.
      {"http://proxy.corp.test:3128", "http://proxy.corp.test:3128"},
      {"proxy.corp.test:3128", "proxy.corp.test:3128"},
      {"socks5h://[::1]:1080", "socks5h://[::1]:1080"},
      {"http://ann@proxy:3128", "http://ann@proxy:3128"},
      {"http://ann:@proxy:3128", "http://ann:@proxy:3128"},
      {"http://proxy:3128/a:b", "http://proxy:3128/a:b"},
      {"", ""},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(proxy_without_password(value), shown) << value;
}

// libcurl quotes a value it cannot read from its start, and cuts a long
// message short anywhere: the password goes wherever the value stands.
TEST(TextWithoutProxyPassword, HidesThePasswordWhereTheValueStandsWholeOrCut) {
  const std::string value = "http://ann:S3cret#1@127.0.0.1:3128";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Unsupported proxy syntax in '" + value + "'",
       "Unsupported proxy syntax in 'http://ann:***@127.0.0.1:3128'"},
      {value + " and " + value, "http://ann:***@127.0.0.1:3128 and http://ann:***@127.0.0.1:3128"},
      {"cut: 'http://ann:S3c", "cut: 'http://ann:***"},
      {"cut: 'http://ann:S3cret#1@12", "cut: 'http://ann:***@12"},
      {"cut before it: 'http://ann:", "cut before it: 'http://ann:"},
      {"another: http://ann:other@host", "another: http://ann:other@host"},
      {"Failed to connect to 127.0.0.1 port 3128", "Failed to connect to 127.0.0.1 port 3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_without_proxy_password(c.text, value), c.expected);
  EXPECT_EQ(text_without_proxy_password("http://proxy:3128 'x'", "http://proxy:3128"),
            "http://proxy:3128 'x'");
}

}  // namespace
}  // namespace vrl::platform
