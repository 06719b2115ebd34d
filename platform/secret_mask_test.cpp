#include "platform/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/proxy_secrets.h"

namespace vrl::platform {
namespace {

// Settings are written by hand, in any shape: the password goes however
// the value is malformed, and everything else of it stays to be read.
TEST(ValueWithoutSecrets, HidesThePasswordOfASettingInAnyShape) {
  const std::pair<const char*, const char*> cases[] = {
      {"ann:S3cret@host.test:8443", "ann:***@host.test:8443"},
      {"https://ann:S3cret@host.test:8443/V1", "https://ann:***@host.test:8443/V1"},
      {"ann:S3cret@[fd00::1]:8443", "ann:***@[fd00::1]:8443"},
      {"ann:S3cret#1@host.test", "ann:***@host.test"},
      {"ann:S3c@ret@host.test", "ann:***@host.test"},
      {"ann:S3c/ret@host.test:1/V1", "ann:***@host.test:1/V1"},
      {"https://ann:S3c/ret?x@host.test", "https://ann:***@host.test"},
      {"ann:S3cret@", "ann:***@"},
      {"https://ann:S3cret@/V1", "https://ann:***@/V1"},
      // Without a password.
      {"ann:@host.test", "ann:@host.test"},
      {"ann@host.test", "ann@host.test"},
      {"host.test:8443", "host.test:8443"},
      {"[fd00::1]:8443", "[fd00::1]:8443"},
      {"https://host.test:8443/V1", "https://host.test:8443/V1"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(value_without_secrets(value), shown) << value;
}

// A token in a setting's query or fragment, with or without a scheme: what
// follows the first "?" or "#" that is not the password's goes too.
TEST(ValueWithoutSecrets, HidesTheQueryAndTheFragmentOfASetting) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host.test/v2/info?token=T0k", "https://host.test/v2/info?***"},
      {"host.test:8443/?key=T0k", "host.test:8443/?***"},
      {"host.test?T0k", "host.test?***"},
      {"host.test/#T0k", "host.test/#***"},
      {"host.test#T0k?key=T0k", "host.test#***"},
      {"https://ann:S3cret@host.test/?key=T0k#x", "https://ann:***@host.test/?***"},
      // A "?" or "#" in the password is the password's.
      {"ann:S3c?ret@host.test#T0k", "ann:***@host.test#***"},
      // One before the password ends the value there.
      {"https://host.test/a?t=T0k:S3cret@x", "https://host.test/a?***"},
      {"https://ann#T0k:S3cret@host.test", "https://ann#***"},
      // Nothing after it.
      {"host.test?", "host.test?"},
      {"host.test/#", "host.test/#"},
      {"/etc/ssl/ca.pem", "/etc/ssl/ca.pem"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(value_without_secrets(value), shown) << value;
}

// A text quotes such a value whole or cut short: the query goes wherever
// the value stands.
TEST(TextWithoutSecrets, HidesTheQueryWhereTheValueStandsWholeOrCut) {
  const struct {
    std::string value;
    std::string text;
    std::string expected;
  } cases[] = {
      {"http://ann:S3cret@127.0.0.1:3128x/?token=T0k",
       "Unsupported proxy syntax in 'http://ann:S3cret@127.0.0.1:3128x/?token=T0k'",
       "Unsupported proxy syntax in 'http://ann:***@127.0.0.1:3128x/?***'"},
      {"http://ann:S3cret@127.0.0.1:3128x/?token=T0k",
       "cut: 'http://ann:S3cret@127.0.0.1:3128x/?to", "cut: 'http://ann:***@127.0.0.1:3128x/?***"},
      {"http://ann:S3cret@127.0.0.1:3128x/?token=T0k", "cut: 'http://ann:S3cret@127.0.0.1:3128x/?",
       "cut: 'http://ann:***@127.0.0.1:3128x/?"},
      {"http://127.0.0.1:3128x/#T0k", "in 'http://127.0.0.1:3128x/#T0k' and 'http://127.0.0.1:3'",
       "in 'http://127.0.0.1:3128x/#***' and 'http://127.0.0.1:3'"},
      {"host.test?T0k", "host.test?T0k, host.test?other", "host.test?***, host.test?other"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_without_secrets(c.text, c.value), c.expected);
}

// A password is hidden however the value is malformed, and the scheme, the
// user, the host and the port stay; a value without a password stays as it
// is.
TEST(ProxyWithoutPassword, HidesThePasswordOfAnyValueAndKeepsTheRest) {
  for (const testing::SecretProxy& secret : testing::kSecretProxies) {
    SCOPED_TRACE(secret.what);
    EXPECT_EQ(value_without_secrets(secret.value), secret.shown);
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
  for (const auto& [value, shown] : cases) EXPECT_EQ(value_without_secrets(value), shown) << value;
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
  for (const auto& c : cases) EXPECT_EQ(text_without_secrets(c.text, value), c.expected);
  EXPECT_EQ(text_without_secrets("http://proxy:3128 'x'", "http://proxy:3128"),
            "http://proxy:3128 'x'");
}

}  // namespace
}  // namespace vrl::platform
