/*
 * Runs the resolver as root in a private network namespace whose resolv.conf points at a
 * DnsStandin on loopback and whose hosts file adds one name. Each case builds its own namespace
 * through with_dns and runs its checks in a child whose exit code carries the outcome. The first
 * test checks answers and codes against getaddrinfo's own answer. The second holds a query, so
 * execute must end at its limit or at a stop while the lookup is still open.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netdiag/resolver.h"
#include "netdiag/testing/echo_lab.h"
#include "testing/dns_standin.h"
#include "testing/netns.h"

namespace vrl::net_diag {
namespace {

using namespace std::chrono_literals;

// The namespace asks the stand-in on its loopback; its own options make a
// held query outlast every wait here by far.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
// files.test is not served by the DnsStandin, so only this hosts file can answer it.
constexpr const char* kHosts = "127.0.0.1 localhost\n192.0.2.30 files.test\n";

// multi.test has two addresses of each family, so family filtering and order can both be checked.
// held.test is never answered, so only execute's limit or a stop can end its wait.
void serve_names(testing::DnsStandin& dns) {
  dns.add("multi.test", {"192.0.2.10", "2001:db8::10", "192.0.2.11", "2001:db8::11"});
  dns.add("v4.test", {"192.0.2.20"});
  dns.hold("held.test");
}

// Runs `body` in a namespace of its own whose resolver is the stand-in.
testing::IsolatedRun with_dns(const std::function<int(testing::DnsStandin&)>& body) {
  return testing::run_in_private_network(
      [&] {
        // The server is a local of the child's body, so each case starts with a fresh one that is
        // gone when body returns.
        testing::DnsStandin dns;
        VRL_CHILD_CHECK(dns.ok());
        serve_names(dns);
        return body(dns);
      },
      kResolvConf, kHosts);
}

// What the system resolver answers for the same question, in its order.
std::vector<ip::addr> system_answer(const char* name, int family) {
  // These are the same hints execute uses, SOCK_STREAM included, so the two chains list each
  // address once and can be compared element by element.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* chain = nullptr;
  std::vector<ip::addr> out;
  if (::getaddrinfo(name, nullptr, &hints, &chain) != 0) return out;
  for (const addrinfo* ai = chain; ai != nullptr; ai = ai->ai_next)
    out.push_back(ip::addr::from_sockaddr(ai->ai_addr, ai->ai_addrlen));
  ::freeaddrinfo(chain);
  return out;
}

TEST(ResolverRootTest, AnswersOnceEachInTheResolversOrderWithWinsockCodes) {
  struct Case {
    const char* what;
    const char* name;
    std::uint16_t family;
    std::uint32_t error;
    std::vector<const char*> addresses;  // in any order; the order is the system's
  } cases[] = {
      {"both families",
       "multi.test",
       0,
       0,
       {"192.0.2.10", "192.0.2.11", "2001:db8::10", "2001:db8::11"}},
      {"IPv4 only", "multi.test", 2, 0, {"192.0.2.10", "192.0.2.11"}},
      {"IPv6 only", "multi.test", 23, 0, {"2001:db8::10", "2001:db8::11"}},
      {"no address of the family", "v4.test", 23, 11004, {}},
      {"no such name", "missing.test", 0, 11001, {}},
      {"from the hosts file", "files.test", 0, 0, {"192.0.2.30"}},
      {"unsupported family", "multi.test", 5, 10047, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::IsolatedRun run = with_dns([&](testing::DnsStandin&) {
      test_stopper stopper;
      // Each case uses a resolver with an empty logger. The name is widened byte by byte, which is
      // enough for these ASCII names.
      const resolve_test_result r = resolver(nullptr).execute(
          std::wstring(c.name, c.name + std::strlen(c.name)), 10s, c.family, stopper);
      VRL_CHILD_CHECK(r.error == c.error);
      std::vector<ip::addr> expected;
      for (const char* text : c.addresses) expected.push_back(ip::addr::from_string(text));
      VRL_CHILD_CHECK(std::is_permutation(r.addresses.begin(), r.addresses.end(), expected.begin(),
                                          expected.end()));
      // The permutation check accepts any order. This check pins the order to getaddrinfo's own
      // for the mapped family; for example, family 23 maps to AF_INET6.
      if (!expected.empty()) {
        const int af = c.family == 2 ? AF_INET : c.family == 23 ? AF_INET6 : AF_UNSPEC;
        VRL_CHILD_CHECK(r.addresses == system_answer(c.name, af));
      }
      return 0;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

TEST(ResolverRootTest, HeldQueryEndsAtTheLimitOrAtAStopWithoutWaitingForTheLookup) {
  enum class how { limit, stop_during, stop_before };
  struct Case {
    const char* what;
    how when;
    std::uint32_t error;
  } cases[] = {
      {"time limit", how::limit, 1460},
      {"stop while the query is held", how::stop_during, 1223},
      {"stopped before the start", how::stop_before, 1223},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::IsolatedRun run = with_dns([&](testing::DnsStandin& dns) {
      const resolver r(nullptr);
      test_stopper stopper;
      // A stopper stopped before execute makes register_callback run the callback at once.
      // cancelled is then set before the wait starts, and the result is 1223.
      if (c.when == how::stop_before) stopper.stop();
      std::thread stopping;
      if (c.when == how::stop_during) {
        // The stop waits until the server has seen the query, so it arrives while the helper
        // thread is inside getaddrinfo.
        stopping = std::thread([&] {
          dns.wait_for_query("held.test", 20s);
          stopper.stop();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      // Only the limit case gets a short limit. With 60 s in the others, a stop and not the limit
      // must end the wait.
      const auto limit = c.when == how::limit ? 300ms : 60s;
      const resolve_test_result result = r.execute(L"held.test", limit, 0, stopper);
      const auto took = std::chrono::steady_clock::now() - start;
      if (stopping.joinable()) stopping.join();
      VRL_CHILD_CHECK(result.error == c.error);
      VRL_CHILD_CHECK(result.addresses.empty());
      // The held query would keep a waiting test for 30 s.
      VRL_CHILD_CHECK(took < 20s);
      // The resolver is still usable while the earlier lookup is open.
      test_stopper fresh;
      // A second lookup on the same resolver succeeds while the held one's helper thread is still
      // blocked.
      const resolve_test_result next = r.execute(L"v4.test", 10s, 2, fresh);
      VRL_CHILD_CHECK(next.error == 0 && next.addresses.size() == 1);
      return 0;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

}  // namespace
}  // namespace vrl::net_diag
