#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/testing/temp_folder.h"
#include "netdiag/curl_wrapper.h"
#include "platform/endpoints.h"
#include "platform/unicode.h"
#include "testing/netns.h"
#include "testing/service_standin.h"

namespace vrl::net_diag {
namespace {

// The system's CA folder trusts the stand-in (bound over /etc/ssl/certs in a
// mount namespace of the child's own): a CA file naming another authority
// must still fail the request, since it replaces the system's authorities.
TEST(HttpTestIsolated, ACaFileReplacesTheSystemsAuthorities) {
  if (const std::string why = vrl::testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  vrl::testing::ServiceStandIn standin;
  standin.script("/page", {200, "hello"});
  const std::string certs = standin.system_ca_folder();
  vrl::testing::TempFolder folder;
  const std::wstring url =
      unicode::utf8_to_wide("https://localhost:" + std::to_string(standin.https_port()) + "/page");
  const auto send = [&](const std::string& ca_line) {
    std::ofstream(folder.native("Support.ini")) << "[Services]\n" << ca_line;
    platform::set_services_settings_file(folder.path("Support.ini"));
    test_stopper stopper;
    return curl_wrapper(nullptr).send_request(url, L"GET", {}, L"", stopper).error;
  };
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_mounts(
      [&] { return vrl::testing::bind_mount(certs, "/etc/ssl/certs"); },
      [&] {
        // Without a CA file the system's folder is what lets it through.
        if (send("") != 0) return 2;
        if (send("CaFile=" + standin.other_ca_file() + "\n") != 60) return 3;
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::net_diag
