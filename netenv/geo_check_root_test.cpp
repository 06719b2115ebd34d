/*
 * Runs geo_check end to end inside a private network namespace against a ServiceStandIn that
 * serves HTTPS under its own certificate authority. Each test writes a Support.ini that names the
 * ip-info host and, optionally, a CA file, points the platform's services settings at it, runs
 * geo_check and compares the per-address result strings. All work happens in the lambda given to
 * run_in_private_network, whose return value becomes the exit code: 0 means success and each other
 * value marks the step that failed. When isolation cannot start, the test is skipped instead of
 * failed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/files/file_handle.h"
#include "core/testing/temp_folder.h"
#include "netenv/geo_check.h"
#include "platform/http_status.h"
#include "testing/netns.h"
#include "testing/service_standin.h"

namespace vrl::nevo {
namespace {

// An answer of exactly `size` bytes with the three members.
std::string answer_of(std::size_t size) {
  // The prefix opens the "pad" string, and the 2 subtracted below leaves room for the closing
  // quote and brace, so the text is exactly `size` bytes; `size` must be at least the prefix
  // length plus two.
  std::string text = R"({"ip":"192.0.2.1","country":"NL","asnNumber":64500,"pad":")";
  text += std::string(size - text.size() - 2, 'p') + "\"}";
  return text;
}

TEST(GeoCheckRootTest, AnswersOverHttpsFromAnIsolatedStandIn) {
  if (const std::string why = vrl::testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  // The HTTP library is set up before any geo_check is built.
  platform::init_http_library();
  // The lambda captures the folder by reference, so the folder must outlive the isolated run.
  vrl::testing::TempFolder folder;
  struct answer_case {
    vrl::testing::ServiceStandIn::Reply reply;
    bool valid;
  };
  const std::string valid = R"({"ip":"192.0.2.1","country":"NL","asnNumber":64500})";
  // The 2048-byte answer passes and the 2049-byte one is cut off, which places the limit between
  // them. A missing asnNumber, an array, non-JSON text and 1001-deep nesting all give an empty
  // result. A 404 with a good body still gives the body.
  const answer_case cases[] = {
      {{200, answer_of(2048)}, true},
      {{200, answer_of(2049)}, false},
      {{200, R"({"ip":"192.0.2.1","country":"NL"})"}, false},
      {{200, "[1,2,3]"}, false},
      {{200, "not json"}, false},
      {{200, std::string(1001, '[') + std::string(1001, ']')}, false},
      {{404, valid}, true},  // the status is not looked at, only the transfer's result
  };
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_network([&] {
    vrl::testing::ServiceStandIn standin;
    std::ofstream(folder.native("Support.ini"))
        << "[Services]\nIpInfo=localhost:" << standin.https_port()
        << "\nCaFile=" << standin.ca_file() << "\n";
    platform::set_services_settings_file(files::wide_path(folder.native("Support.ini")));
    geo_check geo(nullptr, nullptr);
    std::vector<std::string> results;
    // An empty source list must leave no results, otherwise the run exits with 9.
    if (!geo.run(results, {}).empty()) return 9;
    // Exit codes from 10 upward name the failing case in order; for example, 11 is the 2049-byte
    // answer.
    int step = 10;
    for (const answer_case& c : cases) {
      standin.script("/v2/info", c.reply);
      // Two sources give two entries, each either the reply body or empty. Because results must
      // have size 2 after every pass, run replaces the vector rather than appending to it.
      geo.run(results, {ip::addr::from_string("127.0.0.1"), ip::addr::from_string("127.0.0.1")});
      const std::string expected = c.valid ? c.reply.body : std::string();
      if (results.size() != 2 || results[0] != expected || results[1] != expected) return step;
      ++step;
    }
    // The run's authority is the only one trusted: another one fails the check.
    std::ofstream(folder.native("Support.ini"))
        << "[Services]\nIpInfo=localhost:" << standin.https_port()
        << "\nCaFile=" << standin.other_ca_file() << "\n";
    // The same settings path is rewritten, so no new set call is made, and a fresh geo_check is
    // built. A failed certificate check yields one empty entry rather than an exception.
    geo_check distrusting(nullptr, nullptr);
    standin.script("/v2/info", {200, valid});
    distrusting.run(results, {ip::addr::from_string("127.0.0.1")});
    return results == std::vector<std::string>{""} ? 0 : 30;
  });
  // If the private network could not be made, the test is skipped and reports `why`.
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// An ip-info host given as an IPv6 address is asked from an IPv6 source.
TEST(GeoCheckRootTest, AnIpv6HostIsAskedByAddress) {
  if (const std::string why = vrl::testing::ServiceStandIn::ipv6_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  platform::init_http_library();
  vrl::testing::TempFolder folder;
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_network([&] {
    vrl::testing::ServiceStandIn standin(vrl::testing::ServiceStandIn::Options{.ipv6 = true});
    const std::string valid = R"({"ip":"2001:db8::7","country":"NL","asnNumber":64500})";
    standin.script("/v2/info", {200, valid});
    // An IPv6 literal host is written in bracketed form with the port after it.
    std::ofstream(folder.native("Support.ini"))
        << "[Services]\nIpInfo=[::1]:" << standin.https_port() << "\nCaFile=" << standin.ca_file()
        << "\n";
    platform::set_services_settings_file(files::wide_path(folder.native("Support.ini")));
    geo_check geo(nullptr, nullptr);
    std::vector<std::string> results;
    geo.run(results, {ip::addr::from_string("::1")});
    return results == std::vector<std::string>{valid} ? 0 : 10;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The system's CA folder trusts the stand-in (bound over /etc/ssl/certs in
// the child's own mount namespace): a CA file naming another authority must
// still fail the check, since it replaces the system's authorities.
TEST(GeoCheckRootTest, ACaFileReplacesTheSystemsAuthorities) {
  if (const std::string why = vrl::testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  platform::init_http_library();
  vrl::testing::TempFolder folder;
  const std::string valid = R"({"ip":"192.0.2.1","country":"NL","asnNumber":64500})";
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_network([&] {
    vrl::testing::ServiceStandIn standin;
    standin.script("/v2/info", {200, valid});
    // The bind only affects the child's mount namespace; a failed bind exits with 9.
    if (!vrl::testing::bind_mount(standin.system_ca_folder(), "/etc/ssl/certs")) return 9;
    // Writes the settings with the given CA line (which may be empty), builds a fresh geo_check
    // and returns the results for one loopback source.
    const auto check = [&](const std::string& ca_line) {
      std::ofstream(folder.native("Support.ini"))
          << "[Services]\nIpInfo=localhost:" << standin.https_port() << "\n"
          << ca_line;
      platform::set_services_settings_file(files::wide_path(folder.native("Support.ini")));
      geo_check geo(nullptr, nullptr);
      std::vector<std::string> results;
      geo.run(results, {ip::addr::from_string("127.0.0.1")});
      return results;
    };
    // Without a CA file the system's folder is what lets it through.
    if (check("") != std::vector<std::string>{valid}) return 2;
    if (check("CaFile=" + standin.other_ca_file() + "\n") != std::vector<std::string>{""}) return 3;
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
