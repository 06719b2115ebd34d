/*
 * Checks, as root in a private network namespace, that trace_route on an address traces its text
 * form over the address's own family. A veth pair gives the namespace one IPv4 and one IPv6
 * address of its own, and a trace reaches each in one hop. An IPv4-mapped address and an empty one
 * must throw the error text of the family chosen.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/exceptions.h"
#include "netdiag/test_executor.h"
#include "netdiag/testing/echo_lab.h"
#include "testing/netns.h"

namespace vrl::net_diag {
namespace {

TEST(TestExecutorRootTest, TraceRouteOfAnAddressTracesItsTextOverItsFamily) {
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_network([] {
    VRL_CHILD_CHECK(vrl::testing::ip("link add vd0 type veth peer name vd1"));
    VRL_CHILD_CHECK(vrl::testing::ip("addr add 10.0.0.1/24 dev vd0"));
    // nodad makes the IPv6 address usable at once instead of after duplicate address detection.
    VRL_CHILD_CHECK(vrl::testing::ip("addr add 2001:db8::1:0:0:1/64 dev vd0 nodad"));
    VRL_CHILD_CHECK(vrl::testing::ip("link set vd1 up"));
    VRL_CHILD_CHECK(vrl::testing::ip("link set vd0 up"));
    const auto executor = diag_factory().create(nullptr);
    struct Case {
      const char* address;
      const char* failure;  // null: one hop, the address itself
    } cases[] = {
        {"10.0.0.1", nullptr},
        {"2001:db8:0:0:1:0:0:1", nullptr},
        {"::ffff:10.0.0.1", "Failed to trace route for ipv6 host: '::ffff:10.0.0.1'"},
        {"", "Failed to trace route for ipv4 host: ''"},
    };
    for (const Case& c : cases) {
      std::fprintf(stderr, "case: %s\n", c.address);
      const ip::addr address = ip::addr::from_string(c.address);
      test_stopper stopper;
      if (c.failure == nullptr) {
        const std::vector<trace_hop_result> hops = executor->trace_route(address, stopper);
        VRL_CHILD_CHECK(hops.size() == 1);
        VRL_CHILD_CHECK(hops[0].error == 0);
        VRL_CHILD_CHECK(hops[0].address.family == address.family);
        VRL_CHILD_CHECK(hops[0].address == address);
        continue;
      }
      try {
        executor->trace_route(address, stopper);
        // Exit code 10 marks a case that should have thrown but returned.
        return 10;
      } catch (const exceptions::error& e) {
        VRL_CHILD_CHECK(std::string(e.what()) == c.failure);
        VRL_CHILD_CHECK(e.code() != 0);
      }
    }
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::net_diag
