#include "collection/collectors/external_ip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "submission/proxy_settings.h"
#include "testing/service_standin.h"

namespace vrl::support_fwk {
namespace {

using testing::ServiceStandIn;

constexpr files::file_version kCallerVersion{1, 2, 3, 4};

// What GetExternalIp or the parser raised; code -1 when it answered.
struct Failure {
  int code = -1;
  std::string what;
};
template <typename Call>
Failure failureOf(Call call) {
  try {
    call();
  } catch (const exceptions::error& e) {
    return {e.code(), e.what()};
  }
  return {};
}
template <typename Call>
int codeOf(Call call) {
  return failureOf(call).code;
}

class ExternalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = std::make_unique<ServiceStandIn>();
    configure("localhost:" + std::to_string(service_->https_port()));
  }
  void TearDown() override {
    net::set_proxy_settings_instance(nullptr);
    platform::set_services_settings_file({});
    SetExternalIpLowSpeedWindowForTesting(std::chrono::seconds(0));
  }

  void configure(const std::string& ipInfo) {
    std::ofstream(folder_.native("Support.ini"))
        << "[Services]\nCaFile=" << service_->ca_file() << "\nIpInfo=" << ipInfo << "\n";
    platform::set_services_settings_file(folder_.path("Support.ini"));
  }
  ip::addr query() { return GetExternalIp(L"Vorel Caddiwex", kCallerVersion); }

  testing::TempFolder folder_;
  std::unique_ptr<ServiceStandIn> service_;
};

TEST_F(ExternalIpTest, AnswersGiveTheAddressOrThirteen) {
  const std::string padding(kExternalIpAnswerLimit, ' ');
  const std::string atLimit =
      R"({"ip":"203.0.113.9"})" + padding.substr(0, kExternalIpAnswerLimit - 20);
  ASSERT_EQ(atLimit.size(), kExternalIpAnswerLimit);
  const std::string tooLong = "longer than " + std::to_string(kExternalIpAnswerLimit) + " bytes";
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* address;  // null: fails with 13
    std::string why;      // with a failure: what its text says
  } cases[] = {
      {"IPv4", 200, R"({"ip":"203.0.113.7","country":"CZ","asnNumber":64496})", "203.0.113.7"},
      {"IPv6 with a comment", 200, "{ /* seen */ \"ip\": \"2001:db8::7\" }", "2001:db8::7"},
      {"a prefix is ignored", 203, R"({"ip":"198.51.100.4/24"})", "198.51.100.4"},
      {"exactly the limit", 200, atLimit, "203.0.113.9"},
      {"ip as a number", 200, R"({"ip":3405803783})", nullptr, "\"ip\" is no string"},
      {"no ip", 200, R"({"country":"CZ"})", nullptr, "\"ip\" is no string"},
      {"not an address", 200, R"({"ip":"gateway"})", nullptr, "\"ip\" is no address"},
      {"text after the address", 200, R"({"ip":"203.0.113.9; rm -rf /"})", nullptr,
       "\"ip\" is no address"},
      {"a page that is not JSON", 200, "<html><body>Sign in to the network</body></html>", nullptr,
       "not JSON"},
      {"a 500 with a valid body", 500, R"({"ip":"203.0.113.7"})", nullptr, "HTTP status 500"},
      {"a redirect with a valid body", 302, R"({"ip":"203.0.113.7"})", nullptr, "HTTP status 302"},
      {"one byte past the limit", 200, atLimit + " ", nullptr, tooLong},
      {"far too long", 200, R"({"ip":"203.0.113.7","pad":")" + std::string(1 << 20, 'x') + "\"}",
       nullptr, tooLong},
      {"nested past the reader's depth", 200, std::string(5000, '[') + std::string(5000, ']'),
       nullptr, "not JSON"},
  };
  for (const auto& c : cases) {
    service_->script("/v2/info", {c.status, c.body});
    if (c.address != nullptr) {
      ip::addr address;
      ASSERT_NO_THROW(address = query()) << c.name;
      EXPECT_EQ(address, ip::addr::from_string(c.address)) << c.name;
      EXPECT_EQ(address.family, std::string(c.address).find(':') == std::string::npos
                                    ? ip::addr::kIPv4
                                    : ip::addr::kIPv6)
          << c.name;
    } else {
      const Failure failure = failureOf([&] { query(); });
      EXPECT_EQ(failure.code, 13) << c.name;
      EXPECT_NE(failure.what.find(c.why), std::string::npos) << c.name << ": " << failure.what;
    }
  }
}

TEST_F(ExternalIpTest, EachQueryIsOneGetWithTheProgramsUserAgent) {
  service_->script("/v2/info", {200, R"({"ip":"203.0.113.7"})"});
  // Two queries at once: the "Health/" text is built once, under its lock.
  std::thread other([this] { query(); });
  query();
  other.join();
  const files::file_version own = files::get_file_version(files::get_module_path());
  const std::string expected =
      "User-Agent: Vorel Caddiwex/1.2.3.4 Health/" + to_utf8(own.to_string());
  const auto records = service_->records();
  ASSERT_EQ(records.size(), 2u);
  for (const ServiceStandIn::Record& record : records) {
    EXPECT_EQ(record.method, "GET");
    EXPECT_EQ(record.target, "/v2/info");
    int agents = 0;
    for (const std::string& header : record.headers) {
      if (header.rfind("User-Agent:", 0) != 0) continue;
      ++agents;
      EXPECT_EQ(header, expected);
    }
    EXPECT_EQ(agents, 1);
  }
}

// "ip" is taken only when it is one address and nothing else after or
// before it: whatever it holds is stored and shown as the machine's address.
TEST(ParseExternalIpAnswer, TakesAnIpThatIsOneAddressAndNothingElse) {
  const struct {
    const char* ip;       // as written inside the JSON string
    const char* address;  // null: fails with 13
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"198.51.100.4/24", "198.51.100.4"},
      {"198.51.100.4/32", "198.51.100.4"},
      {"2001:db8::7", "2001:db8::7"},
      {"2001:db8::7/128", "2001:db8::7"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"203.0.113.9; rm -rf /", nullptr},
      {"203.0.113.9x", nullptr},
      {"203.0.113.9 ", nullptr},
      {" 203.0.113.9", nullptr},
      {"203.0.113.9\\u0000 junk", nullptr},
      {"2001:db8::7 junk", nullptr},
      {"fe80::1%eth0", nullptr},
      {"203.0.113.9/", nullptr},
      {"203.0.113.9/33", nullptr},
      {"203.0.113.9/24 junk", nullptr},
      {"203.0.113.9/24/8", nullptr},
      {"2001:db8::7/129", nullptr},
      {"10.1/16", nullptr},
      {"203.0.113.09", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"ip":")") + c.ip + "\"}";
    if (c.address != nullptr) {
      ip::addr address;
      ASSERT_NO_THROW(address = ParseExternalIpAnswer(body)) << body;
      EXPECT_EQ(address, ip::addr::from_string(c.address)) << body;
    } else {
      const Failure failure = failureOf([&] { ParseExternalIpAnswer(body); });
      EXPECT_EQ(failure.code, 13) << body;
      EXPECT_NE(failure.what.find("\"ip\" is no address"), std::string::npos) << failure.what;
    }
  }
}

// An answer that moves fewer than 10 bytes a second over the window ends the
// query, however often a byte keeps the connection alive, even when the
// bytes would make a valid answer at last.
TEST_F(ExternalIpTest, AnAnswerTricklingBelowTheLowSpeedLimitIsNoAnswer) {
  SetExternalIpLowSpeedWindowForTesting(std::chrono::seconds(2));  // 15 s in use
  const std::string answer = R"({"ip":"203.0.113.7"})";
  const struct {
    const char* name;
    int trickle_ms;
    std::size_t padding;  // whole in 20 s or more
  } cases[] = {
      {"8 bytes a second", 125, 140},
      {"a byte a second", 1000, 10},
  };
  for (const auto& c : cases) {
    ServiceStandIn::Reply trickled{200, answer + std::string(c.padding, ' '), "trickle"};
    trickled.trickle_ms = c.trickle_ms;
    service_->script("/v2/info", trickled);
    const Failure failure = failureOf([&] { query(); });
    EXPECT_EQ(failure.code, 13) << c.name;
    EXPECT_NE(failure.what.find("Less than 10 bytes/sec"), std::string::npos)
        << c.name << ": " << failure.what;
  }
}

// A cancel ends the query in each phase: before anything is sent, and while
// the service holds its answer back. The low-speed window is set far beyond
// what a cancel needs on any loaded machine and below the service's silence:
// a query that the cancel did not end ends by that limit, with 13 and not 995.
TEST_F(ExternalIpTest, ACancelEndsTheQueryWithItsOwnCode) {
  SetExternalIpLowSpeedWindowForTesting(std::chrono::seconds(20));
  ServiceStandIn::Reply silent;
  silent.body = R"({"ip":"203.0.113.7"})";
  silent.stall_ms = 600000;
  service_->script("/v2/info", silent);
  const struct {
    const char* name;
    std::function<bool()> cancelled;
    bool sent;
  } cases[] = {
      {"before anything is sent", [] { return true; }, false},
      {"while the service is silent", [this] { return service_->received("/v2/info"); }, true},
  };
  for (const auto& c : cases) {
    const Failure failure =
        failureOf([&] { GetExternalIp(L"Vorel Caddiwex", kCallerVersion, c.cancelled); });
    EXPECT_EQ(failure.code, 995) << c.name << ": " << failure.what;
    EXPECT_EQ(service_->received("/v2/info"), c.sent) << c.name;
  }
}

// The query runs over the program's HTTP client, whose handler takes the
// process-wide proxy settings: a proxy it cannot use stops the query before
// anything is sent, and a named proxy gets the request in place of the host.
TEST_F(ExternalIpTest, TheClientsProxySettingsChooseTheWay) {
  service_->script("/v2/info", {200, R"({"ip":"203.0.113.7"})"});
  const auto proxy = [](net::ProxySettings::ProxyType mode, std::uint16_t port) {
    auto settings = std::make_shared<net::ProxySettings>();
    settings->mode = mode;
    settings->host = L"127.0.0.1";
    settings->port = port;
    return settings;
  };
  const std::uint16_t closed = testing::closed_loopback_port();
  const struct {
    const char* name;
    std::shared_ptr<net::ProxySettings> settings;
    int code;
  } cases[] = {
      {"SOCKS is refused by the client", proxy(net::ProxySettings::socks5, closed), 1630},
      {"a named proxy that refuses", proxy(net::ProxySettings::http, closed), 13},
  };
  for (const auto& c : cases) {
    net::set_proxy_settings_instance(c.settings);
    EXPECT_EQ(codeOf([&] { query(); }), c.code) << c.name;
    net::set_proxy_settings_instance(nullptr);
  }
  EXPECT_TRUE(service_->records().empty());
  // Without a proxy the host answers.
  net::set_proxy_settings_instance(proxy(net::ProxySettings::no_proxy, closed));
  EXPECT_EQ(query(), ip::addr::from_string("203.0.113.7"));
  net::set_proxy_settings_instance(nullptr);
}

TEST(ExternalIpOverIpv6, ABracketedHostIsAskedAndNamedInFailures) {
  if (const std::string why = ServiceStandIn::ipv6_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ServiceStandIn service(ServiceStandIn::Options{.ipv6 = true});
  testing::TempFolder folder;
  const std::string host = "[::1]:" + std::to_string(service.https_port());
  std::ofstream(folder.native("Support.ini"))
      << "[Services]\nCaFile=" << service.ca_file() << "\nIpInfo=" << host << "\n";
  platform::set_services_settings_file(folder.path("Support.ini"));

  service.script("/v2/info", {200, R"({"ip":"2001:db8::7"})"});
  EXPECT_EQ(GetExternalIp(L"Vorel Caddiwex", kCallerVersion), ip::addr::from_string("2001:db8::7"));
  // A failed transfer (the server is gone) says where it went.
  service.stop();
  const Failure failure = failureOf([&] { GetExternalIp(L"Vorel Caddiwex", kCallerVersion); });
  EXPECT_EQ(failure.code, 13);
  EXPECT_NE(failure.what.find("(" + host + ")"), std::string::npos) << failure.what;
  platform::set_services_settings_file({});
}

TEST_F(ExternalIpTest, NoUsableHostSendsNothingAndARefusedPortIsThirteen) {
  const struct {
    const char* name;
    std::string setting;
    int code;
  } cases[] = {
      {"unset", "", static_cast<int>(platform::endpoint_not_configured)},
      {"malformed", "localhost/v2", static_cast<int>(platform::endpoint_not_configured)},
      {"nothing listens", "localhost:" + std::to_string(testing::closed_loopback_port()), 13},
  };
  for (const auto& c : cases) {
    configure(c.setting);
    EXPECT_EQ(codeOf([&] { query(); }), c.code) << c.name;
  }
  EXPECT_TRUE(service_->records().empty());
}

}  // namespace
}  // namespace vrl::support_fwk
