#include "platform/secret_mask.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// What libcurl reads of a value, as a proxy or a request's address: its
// URL parser with a scheme guessed where none is given. None when it
// refuses the value.
struct CurlReading {
  std::string host;
  std::string port;                  // empty: none given
  std::vector<std::string> secrets;  // the password, the query and the fragment it reads
};

std::optional<CurlReading> ReadByCurl(const std::string& value) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (curl_url_set(url.get(), CURLUPART_URL, value.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string got;
    if (curl_url_get(url.get(), which, &text, 0) == CURLUE_OK && text != nullptr) got = text;
    curl_free(text);
    return got;
  };
  CurlReading reading{part(CURLUPART_HOST), part(CURLUPART_PORT), {}};
  for (const CURLUPart secret : {CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (std::string text = part(secret); !text.empty()) reading.secrets.push_back(text);
  }
  return reading;
}

// Whether libcurl reads the host of `value` where the login reading takes
// it: behind the value's last "@", where a ":" stands between the scheme
// ("name://", when the value starts with one; an IPv6 address in brackets
// that opens what follows it too) and that "@". The host there (up to its
// port's ":", a "/", "?" or "#", or its closing "]") is swapped for a word
// of its own, which libcurl then reads as the host or not. True where the
// login reading takes no host, or libcurl reads none (a file URL).
bool CurlReadsTheLoginsHost(const std::string& value) {
  if (const std::optional<CurlReading> curl = ReadByCurl(value); curl && curl->host.empty())
    return true;
  const auto in_scheme = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::size_t start = std::min(value.find_first_not_of(" \t"), value.size());
  std::size_t name = start;
  while (name < value.size() && in_scheme(value[name])) ++name;
  start = name > start && std::isalpha(static_cast<unsigned char>(value[start])) &&
                  value.compare(name, 3, "://") == 0
              ? name + 3
              : 0;
  const std::size_t at = value.rfind('@');
  if (at == std::string::npos || at < start) return true;
  if (const std::size_t close = value.find(']', start);
      value.compare(start, 1, "[") == 0 && close < at)
    start = close;
  if (value.find(':', start) > at) return true;
  std::size_t end = value.find_first_of(":/?#", at + 1);
  if (value.compare(at + 1, 1, "[") == 0) {
    const std::size_t close = value.find(']', at + 1);
    end = close == std::string::npos ? close : close + 1;
  }
  std::string swapped = value;
  swapped.replace(at + 1, std::min(end, value.size()) - (at + 1), "qzz");
  const std::optional<CurlReading> curl = ReadByCurl(swapped);
  return curl && curl->host == "qzz";
}

// Values built of what decides where either reading splits one: ":", "@",
// "/", "?", "#", "[" and "]", a port's digits (also past 65535), empty
// parts between them, and words, behind a scheme or none. Each word of a
// value is its own ("qa", "qb", ...), so that a word of what libcurl takes
// for a secret is that secret's wherever it stands. The same `count` values
// on every run.
std::vector<std::string> ValuesOfEveryShape(std::size_t count) {
  static constexpr const char* kSchemes[] = {"",       "http://", "socks5h://", "file://",
                                             "http:/", "http:",   "HTTPS://"};
  // "": a word.
  static constexpr const char* kPieces[] = {":", "@", "/", "?", "#", "[", "]", "1", "99999", ""};
  std::minstd_rand random(102);
  std::vector<std::string> values;
  values.reserve(count);
  while (values.size() < count) {
    std::string value = kSchemes[random() % std::size(kSchemes)];
    char word = 'a';
    for (std::size_t pieces = 1 + random() % 9; pieces > 0; --pieces) {
      const std::string_view piece = kPieces[random() % std::size(kPieces)];
      value += piece.empty() ? std::string{'q', word++} : std::string(piece);
    }
    values.push_back(std::move(value));
  }
  return values;
}

// A value read two ways: as libcurl's parser reads it (its login, host and
// port before the first "/", "?" or "#"), and as a login a person wrote
// with "/", "?", "#" or "@" in its password (up to the last "@"). Whatever
// either reading takes for a password, a query or a fragment goes; the host
// and port stay where both readings agree on them. libcurl's own reading is
// the judge: none of what it reads as a secret, nor its last characters,
// stands in the text, nor any word of it in the text of a generated value.
// Where libcurl reads another host than the login reading (a piece of the
// password, a port of it, or a host nobody meant), the value's host reads
// two ways, and no value libcurl is handed (one that reads one way) has a
// host the text hides.
TEST(ValueWithoutSecrets, HidesWhatEitherReadingTakesForASecret) {
  // How the two readings stand to each other.
  enum Readings { kAgree, kDisagree, kCurlRefuses };
  const struct {
    const char* value;
    const char* shown;
    Readings readings;  // on the host and port libcurl reads
  } cases[] = {
      // A ":" before the "?" or "#" and an "@" after it.
      {"https://svc.example.test:443/v2/info?email=ann@example.test&token=T0k",
       "https://svc.example.test:***", kDisagree},
      {"127.0.0.1:1/#x@T0k", "127.0.0.1:***", kDisagree},
      {"127.0.0.1:7/?e=a@b&k=T0k", "127.0.0.1:***", kDisagree},
      {"http://127.0.0.1:1/?user=ann@corp&token=T0k", "http://127.0.0.1:***", kDisagree},
      {"http://ann@proxy.test:3128/?user=ann@corp&token=T0k", "http://ann@proxy.test:***",
       kDisagree},
      {"ann:S3cret@proxy.test:3128/?e=a@b&k=T0k", "ann:***", kDisagree},
      {"[::1]:8080/?e=a@b&k=T0k", "[::1]:***", kDisagree},
      {"socks5h://127.0.0.1:1080/#x@T0k", "socks5h://127.0.0.1:***", kDisagree},
      {"https://host.test:8443/a@b?t=T0k", "https://host.test:***@b?***", kDisagree},
      // An empty port is none: the default's.
      {"http://127.0.0.1:/?user=ann@corp&token=T0k", "http://127.0.0.1:***", kDisagree},
      {"https://svc.example.test:/#x@T0k", "https://svc.example.test:***", kDisagree},
      {"socks5h://[::1]:?e=a@T0k", "socks5h://[::1]:***", kDisagree},
      // An "@" in the password, then a "#", "/" or "?": libcurl's host is a
      // piece of the password. Or a "/" alone: its port is.
      {"http://ann:P@ssw0rd#1@proxy.corp.test:3128", "http://ann:***", kDisagree},
      {"http://ann:P@ssw0rd/1@proxy.corp.test:3128", "http://ann:***@proxy.corp.test:3128",
       kDisagree},
      {"http://ann:P@ssw0rd?1@proxy.corp.test:3128", "http://ann:***", kDisagree},
      {"socks5h://ann:12/34@proxy.corp.test", "socks5h://ann:***@proxy.corp.test", kDisagree},
      // A login with an empty password, which hides nothing.
      {"http://proxy.corp.test/ann:@10.0.0.1", "http://proxy.corp.test/ann:@10.0.0.1", kDisagree},
      // libcurl's login runs from the authority's start, brackets or not.
      {"socks5h://[::1]:S3cret@host.test", "socks5h://[:***@host.test", kAgree},
      {"file:///ca:pem/?x@T0k", "file:///ca:***", kAgree},
      // An "@" in the path or the query alone, a user alone, a login.
      {"https://host.test/a@b/c?t=T0k", "https://host.test/a@b/c?***", kAgree},
      {"host.test/?e=a@T0k", "host.test/?***", kAgree},
      {"ann@host.test:8443/?t=T0k", "ann@host.test:8443/?***", kAgree},
      {"ann:S3cret@host.test:8443/V1?t=T0k#f", "ann:***@host.test:8443/V1?***", kAgree},
      {"socks5h://ann:S3cret@[::1]:1080", "socks5h://ann:***@[::1]:1080", kAgree},
      {"ann:S3cret@[::1]:8080/?T0k", "ann:***@[::1]:8080/?***", kAgree},
      {"HTTPS://ann%40corp:S3%23cr%3Fet@[fd00::1]:3128/?t=%54%30k",
       "HTTPS://ann%40corp:***@[fd00::1]:3128/?***", kAgree},
      {"http://ann:P%40ssw0rd%231%2F%3F@proxy.corp.test:3128",
       "http://ann:***@proxy.corp.test:3128", kAgree},
      // With a scheme or without: "http:" is libcurl's scheme only before a "/".
      {"http:/ann:S3cret@host.test?t=T0k", "http:***@host.test?***", kAgree},
      {"http:ann:S3cret@host.test", "http:***@host.test", kAgree},
      // libcurl refuses these (a port that is no number): the person's
      // reading alone, "?" and "#" in the password its own, but for a port
      // of digits.
      {"127.0.0.1:99999/?e=a@b&k=T0k", "127.0.0.1:***", kCurlRefuses},
      // An empty port, which it takes only behind a scheme: read as though
      // the value had one, as another reader may give it one.
      {"127.0.0.1:?e=a@b&k=T0k", "127.0.0.1:***", kCurlRefuses},
      {"https://ann:S3c/ret?x@host.test", "https://ann:***@host.test", kCurlRefuses},
      {"ann:S3c?ret@host.test#T0k", "ann:***@host.test#***", kCurlRefuses},
      {"http://ann:S3cret@127.0.0.1:1x/?token=T0k", "http://ann:***@127.0.0.1:1x/?***",
       kCurlRefuses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string shown = value_without_secrets(c.value);
    EXPECT_EQ(shown, c.shown);
    const std::optional<CurlReading> curl = ReadByCurl(c.value);
    ASSERT_EQ(curl.has_value(), c.readings != kCurlRefuses);
    if (!curl) continue;
    EXPECT_EQ(CurlReadsTheLoginsHost(c.value), c.readings == kAgree);
    EXPECT_EQ(host_reads_two_ways(c.value), c.readings == kDisagree);
    for (const std::string& secret : curl->secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
      const std::string tail =
          secret.substr(secret.size() - std::min<std::size_t>(4, secret.size()));
      EXPECT_EQ(shown.find(tail), std::string::npos) << secret;
    }
    if (c.readings == kAgree) {
      EXPECT_NE(shown.find(curl->host + (curl->port.empty() ? "" : ":" + curl->port)),
                std::string::npos)
          << curl->host;
    }
  }
  // No word of what libcurl reads as a secret shows, whatever the shape;
  // every value whose host libcurl reads elsewhere than the login reading
  // reads two ways, and no other; no word of the host of one that reads one
  // way is hidden.
  std::vector<std::string> read_elsewhere;
  for (const std::string& value : ValuesOfEveryShape(40000)) {
    const std::optional<CurlReading> curl = ReadByCurl(value);
    if (!curl) continue;
    const std::string shown = value_without_secrets(value);
    for (const std::string& secret : curl->secrets) {
      for (std::size_t at = secret.find('q'); at != std::string::npos;
           at = secret.find('q', at + 1))
        EXPECT_EQ(shown.find(secret.substr(at, 2)), std::string::npos) << value << " as " << shown;
    }
    if (!CurlReadsTheLoginsHost(value)) {
      read_elsewhere.push_back(value);
      continue;
    }
    EXPECT_FALSE(host_reads_two_ways(value)) << value;
    for (std::size_t at = curl->host.find('q'); at != std::string::npos;
         at = curl->host.find('q', at + 1))
      EXPECT_NE(shown.find(curl->host.substr(at, 2)), std::string::npos)
          << value << " as " << shown;
  }
  ASSERT_FALSE(read_elsewhere.empty());
  for (const std::string& value : read_elsewhere) EXPECT_TRUE(host_reads_two_ways(value)) << value;
}

// A setting that names a local file, spelled as a path, is named whole, so
// that the user can tell which file to mend; anything else in its place may
// be a URL, and goes as any value does.
TEST(FileSettingWithoutSecrets, NamesAPathWholeAndHidesTheSecretsOfAnythingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/ssl/certs#1/ca.pem", "/etc/ssl/certs#1/ca.pem"},
      {"/srv/ca?v=2/bundle.pem", "/srv/ca?v=2/bundle.pem"},
      {"/home/ann/u:p@x/ca.pem", "/home/ann/u:p@x/ca.pem"},
      {"./certs#1/ca.pem", "./certs#1/ca.pem"},
      {"../u:p@x/ca.pem", "../u:p@x/ca.pem"},
      {"https://ann:S3cret@ca.example.test/ca.pem?T0k",
       "https://ann:***@ca.example.test/ca.pem?***"},
      {"file:///etc/ssl/ca.pem?T0k", "file:///etc/ssl/ca.pem?***"},
      {"ann:S3cret@ca.example.test/ca.pem", "ann:***@ca.example.test/ca.pem"},
  };
  for (const auto& [value, shown] : cases)
    EXPECT_EQ(file_setting_without_secrets(value), shown) << value;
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
