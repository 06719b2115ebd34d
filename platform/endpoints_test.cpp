#include "platform/endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http_status.h"
#include "platform/testing/temp_paths.h"
#include "platform/unicode.h"

namespace vrl::platform {
namespace {

TEST(Endpoints, HostAndPortForms) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    std::uint16_t port;
  } cases[] = {
      {"cases.example", "cases.example", 443},
      {"cases.example:8443", "cases.example", 8443},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]", "::1", 443},
      {"[::1]:80", "::1", 80},
      {"", nullptr, 0},
      {":80", nullptr, 0},
      {"h.example:", nullptr, 0},
      {"h.example:0", nullptr, 0},
      {"h.example:65536", nullptr, 0},
      {"h.example:80x", nullptr, 0},
      {"h.example/path", nullptr, 0},
      {"user@h.example", nullptr, 0},
      {"h.example#x", nullptr, 0},
      {"h example", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[::1]x", nullptr, 0},
      {"[h.example]", nullptr, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_endpoint(c.text, 443);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  EXPECT_EQ(parse_endpoint("[::1]:8", 1)->authority(), "[::1]:8");
  EXPECT_EQ(parse_endpoint("h.example", 80)->authority(), "h.example:80");
}

TEST(Endpoints, AnIpv6HostIsBracketedWhereAUrlNamesIt) {
  const struct {
    const char* text;
    const char* url_host;
    const char* authority;
    bool address;
  } cases[] = {
      {"h.example:8443", "h.example", "h.example:8443", false},
      {"127.0.0.1:80", "127.0.0.1", "127.0.0.1:80", true},
      {"[::1]:8443", "[::1]", "[::1]:8443", true},
      {"[2001:db8::7]", "[2001:db8::7]", "[2001:db8::7]:443", true},
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]", "[::ffff:192.0.2.1]:1", true},
  };
  for (const auto& c : cases) {
    const std::optional<endpoint> parsed = parse_endpoint(c.text, 443);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->url_host(), c.url_host) << c.text;
    EXPECT_EQ(parsed->authority(), c.authority) << c.text;
    EXPECT_EQ(parsed->host_is_address(), c.address) << c.text;
  }
}

TEST(Endpoints, TheSettingsFileOverridesAndAnEmptyValueUnsets) {
  const vrl::testing::ScratchFolder folder("vrl-endpoints-");
  ASSERT_FALSE(folder.path().empty());
  const std::string file = folder.path("Support.ini");
  std::ofstream(file) << "[Services]\nSupportCaseService = cases.example:444 \nUsageCollector=\n"
                         "UsageProperty=bad value\n"
                         "ConnectivityCheck=https://ann:S3cret@cases.example/V1\n";
  set_services_settings_file(unicode::utf8_to_wide(file));

  const endpoint_lookup cases = find_endpoint(support_case_service_key, 443);
  EXPECT_EQ(cases.status, endpoint_status::ok);
  EXPECT_EQ(cases.where.authority(), "cases.example:444");
  EXPECT_EQ(find_endpoint(usage_collector_key, 80).status, endpoint_status::not_configured);
  const endpoint_lookup bad = find_endpoint(usage_property_key, 80);
  EXPECT_EQ(bad.status, endpoint_status::malformed);
  EXPECT_EQ(bad.text, "bad value");
  // The refused text is the one every message quotes: without its password.
  const endpoint_lookup login = find_endpoint(connectivity_check_key, 80);
  EXPECT_EQ(login.status, endpoint_status::malformed);
  EXPECT_EQ(login.text, "https://ann:***@cases.example/V1");
  EXPECT_FALSE(service_setting(ca_file_key));  // the default build names nothing

  set_services_settings_file({});
  EXPECT_EQ(find_endpoint(support_case_service_key, 443).status, endpoint_status::not_configured);
  EXPECT_NE(endpoint_not_configured_text(support_case_service_key).find("SupportCaseService"),
            std::string::npos);
}

TEST(Endpoints, ASettingsFileThatCannotBeReadSaysWhereAndWhyButAMissingOneIsNoProblem) {
  const vrl::testing::ScratchFolder folder("vrl-endpoints-");
  ASSERT_FALSE(folder.path().empty());
  const std::string file = folder.path("Support.ini");
  set_services_settings_file(unicode::utf8_to_wide(file));
  EXPECT_FALSE(services_settings_problem());  // missing: built-in defaults
  std::ofstream(file) << "[Services]\nSupportCaseService=cases.example\n";
  EXPECT_FALSE(services_settings_problem());

  std::ofstream(file, std::ios::app) << std::string((1 << 20) + 1, ';');
  std::optional<settings_problem> problem = services_settings_problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, 223u);
  EXPECT_EQ(problem->text, "The settings file \"" + file +
                               "\" cannot be read: it is larger than the 1 MiB a settings file "
                               "may have.");
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  problem = services_settings_problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, 5u);
  EXPECT_NE(problem->text.find("not a regular file"), std::string::npos);

  set_services_settings_file({});
}

TEST(HttpStatus, LibcurlResultsMapToWinHttpCodes) {
  struct Case {
    int curl;
    win::DWORD code;
  } cases[] = {
      {0, 0},      {28, 12002}, {6, 12007}, {5, 12007}, {42, 12017},    {7, 12029},  {55, 12030},
      {56, 12030}, {52, 12030}, {8, 12152}, {1, 12152}, {47, 12152},    {35, 12175}, {60, 12175},
      {77, 12175}, {3, 12005},  {26, 30},   {27, 8},    {99999, 12004},
  };
  for (const Case& c : cases) EXPECT_EQ(winhttp_error_from_curl(c.curl), c.code) << c.curl;
}

}  // namespace
}  // namespace vrl::platform
