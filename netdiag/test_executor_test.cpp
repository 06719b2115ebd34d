/*
 * Unit tests of test_executor that need no root. They cover dns_servers against configuration
 * files in a temporary folder, the hand-off of each test to its component, and repeated creation
 * and destruction of executors.
 */
#include "netdiag/test_executor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"

namespace vrl::net_diag {
namespace {

using namespace std::chrono_literals;

ip::addr a(const char* text) { return ip::addr::from_string(text); }

TEST(TestExecutor, DnsServersAreTheConfiguredOnesInOrder) {
  struct Case {
    const char* what;
    const char* resolv_conf;  // null: no file
    const char* resolved;     // null: no file
    std::vector<ip::addr> servers;
  } cases[] = {
      {"two servers",
       "nameserver 192.0.2.2\nnameserver 192.0.2.1\n",
       nullptr,
       {a("192.0.2.2"), a("192.0.2.1")}},
      {"both families, a zone",
       "nameserver fe80::1%eth0\nnameserver 192.0.2.1\n",
       nullptr,
       {a("fe80::1"), a("192.0.2.1")}},
      {"resolved's stub",
       "nameserver 127.0.0.53\n",
       "nameserver 2001:db8::53\n",
       {a("2001:db8::53")}},
      {"unreadable", nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrl::testing::TempFolder dir;
    if (c.resolv_conf != nullptr) dir.write("resolv.conf", c.resolv_conf);
    if (c.resolved != nullptr) dir.write("resolved.conf", c.resolved);
    // As the stub case shows, when resolv.conf names only the local stub, the servers of the
    // second file are returned in its place. A zone suffix is dropped, so the link-local server
    // equals the plain address.
    const std::vector<ip::addr> servers =
        dns_servers({dir.native("resolv.conf"), dir.native("resolved.conf")});
    ASSERT_EQ(servers.size(), c.servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(servers[i].family, c.servers[i].family);
      EXPECT_EQ(servers[i], c.servers[i]);
    }
  }
}

TEST(TestExecutor, HandsTestsToItsComponents) {
  const auto executor = diag_factory().create(nullptr);
  test_stopper stopper;
  // A literal address needs no DNS query and resolves to itself alone.
  const resolve_test_result resolved = executor->resolve(L"192.0.2.7", 2000ms, 2, stopper);
  EXPECT_EQ(resolved.error, 0u);
  EXPECT_EQ(resolved.addresses, std::vector<ip::addr>{a("192.0.2.7")});
  EXPECT_EQ(executor->send_http_request(L"file:///etc/hostname", L"GET", {}, L"", stopper).error,
            1u);
  // No service host in a test build: not configured.
  EXPECT_EQ(executor->run_packet_responder_test(L"ctx", L"id", stopper).error, 1168u);
  // An address of family 0 makes the ping executor throw std::logic_error.
  EXPECT_THROW(executor->ping(ip::addr{}, 100ms, 1, stopper), std::logic_error);
}

TEST(TestExecutor, ExecutorsMadeAndDestroyedInALoopEndCleanly) {
  // Each one starts and joins the packet responder's download thread; some
  // first run a test on another thread.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The loop is bounded both by a count and by two seconds of wall time, so a slow machine runs
  // fewer rounds instead of running long.
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    const auto executor = diag_factory().create(nullptr);
    if (i % 4 == 0) {
      test_stopper stopper;
      // Every fourth executor first serves a packet responder test from another thread, and only
      // then is destroyed.
      std::thread other([&] { executor->run_packet_responder_test(L"ctx", L"id", stopper); });
      other.join();
    }
  }
}

}  // namespace
}  // namespace vrl::net_diag
