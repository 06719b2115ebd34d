#include "collection/collectors/external_ip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "core/files/files.h"
#include "core/files/known_folders.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "testing/service_standin.h"

namespace vrl::support_fwk {
namespace {

using testing::ServiceStandIn;

constexpr files::file_version kCallerVersion{1, 2, 3, 4};

// The code GetExternalIp or the parser raised; -1 when it answered.
template <typename Call>
int codeOf(Call call) {
  try {
    call();
  } catch (const exceptions::error& e) {
    return e.code();
  }
  return -1;
}

class ExternalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ServiceStandIn::unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = std::make_unique<ServiceStandIn>();
    configure("localhost:" + std::to_string(service_->https_port()));
  }
  void TearDown() override { platform::set_services_settings_file({}); }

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
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* address;  // null: fails with 13
  } cases[] = {
      {"IPv4", 200, R"({"ip":"203.0.113.7","country":"CZ","asnNumber":64496})", "203.0.113.7"},
      {"IPv6 with a comment", 200, "{ /* seen */ \"ip\": \"2001:db8::7\" }", "2001:db8::7"},
      {"a prefix is ignored", 203, R"({"ip":"198.51.100.4/24"})", "198.51.100.4"},
      {"exactly the limit", 200, atLimit, "203.0.113.9"},
      {"ip as a number", 200, R"({"ip":3405803783})", nullptr},
      {"no ip", 200, R"({"country":"CZ"})", nullptr},
      {"not an address", 200, R"({"ip":"gateway"})", nullptr},
      {"a page that is not JSON", 200, "<html><body>Sign in to the network</body></html>", nullptr},
      {"a 500 with a valid body", 500, R"({"ip":"203.0.113.7"})", nullptr},
      {"a redirect with a valid body", 302, R"({"ip":"203.0.113.7"})", nullptr},
      {"one byte past the limit", 200, atLimit + " ", nullptr},
      {"far too long", 200, R"({"ip":"203.0.113.7","pad":")" + std::string(1 << 20, 'x') + "\"}",
       nullptr},
      {"nested past the reader's depth", 200, std::string(5000, '[') + std::string(5000, ']'),
       nullptr},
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
      EXPECT_EQ(codeOf([&] { query(); }), 13) << c.name;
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

TEST_F(ExternalIpTest, ACancelEndsTheQueryWithItsOwnCode) {
  ServiceStandIn::Reply stalled;
  stalled.body = R"({"ip":"203.0.113.7"})";
  stalled.stall_ms = 60000;  // beyond the client's own limits
  service_->script("/v2/info", stalled);
  EXPECT_EQ(codeOf([&] { GetExternalIp(L"Vorel Caddiwex", kCallerVersion, [] { return true; }); }),
            995);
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
