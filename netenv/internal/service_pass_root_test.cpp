#include <gtest/gtest.h>

#include <string>

#include "netenv/testing/service_pass_run.h"
#include "platform/http_status.h"
#include "testing/netns.h"
#include "testing/service_standin.h"

namespace vrl::nevo::internal {
namespace {

// The pass of the connectivity check and the geo check. The system's CA
// folder trusts the stand-in (bound over /etc/ssl/certs in a mount namespace
// of the child's own): a CA file naming another authority must still fail
// the request, since it replaces the system's authorities.
TEST(ServicePassIsolated, ACaFileReplacesTheSystemsAuthorities) {
  if (const std::string why = vrl::testing::ServiceStandIn::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  platform::init_http_library();
  vrl::testing::ServiceStandIn standin;
  const std::string certs = standin.system_ca_folder();
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_mounts(
      [&] { return vrl::testing::bind_mount(certs, "/etc/ssl/certs"); },
      [&] {
        // Without a CA file the system's folder is what lets it through.
        if (testing::one_https_pass(standin.https_port(), "") != CURLE_OK) return 2;
        if (testing::one_https_pass(standin.https_port(), standin.other_ca_file()) !=
            CURLE_PEER_FAILED_VERIFICATION)
          return 3;
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo::internal
