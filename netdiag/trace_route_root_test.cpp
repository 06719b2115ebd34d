/*
 * Runs the trace routes in a lab of network namespaces chained client, r1, r2, server. It checks
 * them against tracepath, against a silent destination, against failures that must throw their
 * codes, and while pings run beside them. Each check body runs in a child process in the client's
 * namespace, mostly once with ping sockets and once with raw sockets. The body reports its first
 * failed check as the child's exit code through VRL_CHILD_CHECK. Traces use the lab's answer wait
 * unless a case sets its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "netdiag/ping_executor.h"
#include "netdiag/testing/echo_lab.h"
#include "netdiag/trace_route.h"

namespace vrl::net_diag {
namespace {

using namespace std::chrono_literals;
using vrl::testing::kLabAnswerWait;

ip::addr addr_of(const char* text) { return ip::addr::from_string(text); }

// The hop addresses tracepath finds, by time-to-live; a hop without an
// answer is absent.
std::map<int, ip::addr> tracepath_hops(const std::string& destination) {
  std::map<int, ip::addr> hops;
  // -n keeps the addresses numeric, and stderr is dropped so only tracepath's output is parsed. A
  // failed popen gives an empty map, which the caller treats like a run that missed hops.
  FILE* out = ::popen(("tracepath -n " + destination + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return hops;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    // " 2:  10.12.0.2   0.1ms": the time-to-live, "?" on a first probe, the address.
    int ttl = 0;
    char address[128] = {};
    // The first pattern takes lines whose time-to-live is followed by "?", the second plain ones;
    // any other line is skipped.
    if (std::sscanf(buffer, " %d%*[?]: %127s", &ttl, address) != 2 &&
        std::sscanf(buffer, " %d: %127s", &ttl, address) != 2)
      continue;
    const ip::addr hop = ip::addr::from_string(address);
    // Text that does not parse (family 0) is skipped; emplace keeps the first address of a
    // time-to-live, so a repeated line does not replace it.
    if (hop.family != 0) hops.emplace(ttl, hop);
  }
  ::pclose(out);
  return hops;
}

struct logger_holder : log::logging_base {
  logger_holder() : logging_base(nullptr, "net_diag") {}
};

// The code a trace throws, or -1 when it returns.
template <typename Trace>
int thrown_code(Trace trace) {
  try {
    trace();
  } catch (const exceptions::error& e) {
    return e.code();
  }
  // -1 marks a trace that returned; no failure case expects it.
  return -1;
}

// client -- r1 -- r2 -- server, one veth pair per family and link.
class TraceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
    const std::vector<std::string> chain = lab_.add_chain({"client", "r1", "r2", "server"}, 11);
    client_ = chain[0];
    r1_ = chain[1];
    r2_ = chain[2];
    server_ = chain[3];
    // Checked again because building the chain can itself leave the lab unusable.
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
  }

  vrl::testing::NetworkLab lab_;
  std::string client_, r1_, r2_, server_;
};

std::vector<trace_hop_result> trace(const char* host,
                                    std::chrono::milliseconds timeout = kLabAnswerWait) {
  const logger_holder log;
  test_stopper stopper;
  const std::wstring wide(host, host + std::strlen(host));
  // A colon marks IPv6 text; widening each char is enough for these ASCII hosts.
  return std::string(host).find(':') != std::string::npos
             ? trace_route_v6(log, wide, stopper, timeout)
             : trace_route_v4(log, wide, stopper, timeout);
}

TEST_F(TraceLab, HopsAreThoseTracepathFindsOverBothFamilies) {
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    struct TraceCase {
      const char* destination;
      std::vector<ip::addr> hops;
    } cases[] = {
        {"10.13.0.2", {addr_of("10.11.0.2"), addr_of("10.12.0.2"), addr_of("10.13.0.2")}},
        {"fd13::2", {addr_of("fd11::2"), addr_of("fd12::2"), addr_of("fd13::2")}},
        {"10.11.0.2", {addr_of("10.11.0.2")}},  // one hop away
        {"fd11::2", {addr_of("fd11::2")}},
    };
    for (const TraceCase& c : cases) {
      const std::vector<trace_hop_result> hops = trace(c.destination);
      // tracepath's own wait for an answer is short enough for a loaded
      // machine to pass: it is asked again when it missed a hop.
      std::map<int, ip::addr> reference;
      // At most 10 runs, stopping once tracepath has as many hops as expected; a map still short
      // fails the size check below.
      for (int attempt = 0; attempt < 10 && reference.size() < c.hops.size(); ++attempt)
        reference = tracepath_hops(c.destination);
      VRL_CHILD_CHECK(hops.size() == c.hops.size());
      VRL_CHILD_CHECK(reference.size() == c.hops.size());
      for (std::size_t i = 0; i < hops.size(); ++i) {
        const trace_hop_result& hop = hops[i];
        VRL_CHILD_CHECK(hop.error == 0);
        VRL_CHILD_CHECK(hop.address == c.hops[i]);
        // Hop i has time-to-live i + 1, the map's key.
        VRL_CHILD_CHECK(hop.address == reference.at(static_cast<int>(i) + 1));
        VRL_CHILD_CHECK(hop.min_ms <= hop.average_ms && hop.average_ms <= hop.max_ms);
      }
    }
    return 0;
  });
}

TEST_F(TraceLab, SilentDestinationGivesThirtyHopsOfWhichTheLastAreLost) {
  echo_lab::ignore_echo_requests(lab_, server_);
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    for (const char* silent : {"10.13.0.2", "fd13::2"}) {
      const bool v6 = std::string(silent).find(':') != std::string::npos;
      // A short wait keeps the 28 silent hops quick, and on a loaded machine
      // a router's answer may come after it: a trace whose routers seem
      // silent is run again with a wait four times as long.
      std::vector<trace_hop_result> hops;
      // Waits of 50, 200, 800 and 3200 ms; after the 3200 ms run the loop ends whatever the
      // result.
      for (std::chrono::milliseconds wait = 50ms;; wait *= 4) {
        hops = trace(silent, wait);
        // Only the two routers are checked for lateness; the silent server's hops time out at any
        // wait.
        const bool late = hops.size() >= 2 && (hops[0].error == win::IP_REQ_TIMED_OUT ||
                                               hops[1].error == win::IP_REQ_TIMED_OUT);
        if (!late || wait > 3s) break;
      }
      VRL_CHILD_CHECK(hops.size() == 30);
      VRL_CHILD_CHECK(hops[0].error == 0 && hops[1].error == 0);
      ip::addr none;
      none.family = v6 ? ip::addr::kIPv6 : ip::addr::kIPv4;
      for (std::size_t i = 2; i < hops.size(); ++i) {
        // The 28 hops past r2 each end on their first timeout, with their family's zero address
        // and zero times.
        VRL_CHILD_CHECK(hops[i].error == 11010);
        VRL_CHILD_CHECK(hops[i].address.family == none.family && hops[i].address == none);
        VRL_CHILD_CHECK(hops[i].min_ms == 0 && hops[i].average_ms == 0 && hops[i].max_ms == 0);
      }
    }
    return 0;
  });
}

TEST_F(TraceLab, FailuresThrowTheirCode) {
  echo_lab::ignore_echo_requests(lab_, server_);
  // Without an IPv6 default route the first IPv6 request cannot leave the client, so that trace
  // fails at once.
  lab_.exec(client_, "ip -6 route del default");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  const vrl::testing::IsolatedRun run = lab_.run_in(client_, [] {
    const logger_holder log;
    struct TraceCase {
      const char* what;
      bool v6;
      const char* host;
      bool stop_before;
      bool stop_during;
      int code;
    } cases[] = {
        {"stopped before", false, "10.13.0.2", true, false, 1223},
        {"stopped during a silent trace", false, "10.13.0.2", false, true, 1223},
        {"stopped IPv6", true, "fd13::2", true, false, 1223},
        // No IPv6 route: the first request cannot leave, nothing is waited for.
        {"no route of the family", true, "fd13::2", false, false, 1231},
        {"empty host", false, "", false, false, 11001},
        {"name of neither family", false, "nowhere.invalid", false, false, -2},
    };
    for (const TraceCase& c : cases) {
      std::fprintf(stderr, "case: %s\n", c.what);
      test_stopper stopper;
      if (c.stop_before) stopper.stop();
      std::thread stopping;
      // The stop races the trace; whether it comes before the first request or during a silent
      // hop, the expected code is the cancellation code.
      if (c.stop_during) stopping = std::thread([&] { stopper.stop(); });
      const std::wstring host(c.host, c.host + std::strlen(c.host));
      const int code = thrown_code([&] {
        // A 100 ms wait keeps the silent hops short until the stop is seen.
        return c.v6 ? trace_route_v6(log, host, stopper, 100ms)
                    : trace_route_v4(log, host, stopper, 100ms);
      });
      if (stopping.joinable()) stopping.join();
      // -2 accepts any positive code for the unresolvable name.
      if (c.code == -2) {
        VRL_CHILD_CHECK(code > 0);
      } else {
        VRL_CHILD_CHECK(code == c.code);
      }
    }
    // A user without ping sockets (the lab's default range) or CAP_NET_RAW.
    VRL_CHILD_CHECK(::setgid(65534) == 0 && ::setuid(65534) == 0);
    // The group was changed before the user, since changing the user first leaves no right to
    // change the group. From here both the trace and a single ping must fail with the same code.
    test_stopper stopper;
    VRL_CHILD_CHECK(thrown_code([&] { return trace_route_v4(log, L"10.13.0.2", stopper); }) == 5);
    VRL_CHILD_CHECK(ping_executor(nullptr).execute(addr_of("10.13.0.2"), 100ms, 1, stopper).error ==
                    5);
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(TraceLab, PingAndTraceRunningTogetherGetOnlyTheirOwnAnswers) {
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    std::atomic<bool> tracing{true};
    std::atomic<int> wrong_replies{0};
    // Pings the first router over both families and the server for as long as traces run; a reply
    // with a non-zero status or from an address other than its target counts as wrong.
    std::thread pinging([&] {
      ping_executor pinger(nullptr);
      while (tracing.load()) {
        for (const char* target : {"10.11.0.2", "fd11::2", "10.13.0.2"}) {
          test_stopper stopper;
          const ping_test_result r = pinger.execute(addr_of(target), kLabAnswerWait, 2, stopper);
          for (const ping_reply& reply : r.replies) {
            if (reply.status != 0 || reply.from != addr_of(target)) ++wrong_replies;
          }
        }
      }
    });
    bool hops_right = true;
    // Results are gathered into hops_right and not checked here: a failed VRL_CHILD_CHECK returns
    // at once, and leaving with the pinging thread still joinable would end the process.
    for (int round = 0; round < 3; ++round) {
      const std::vector<trace_hop_result> v4 = trace("10.13.0.2");
      const std::vector<trace_hop_result> v6 = trace("fd13::2");
      hops_right = hops_right && v4.size() == 3 && v6.size() == 3 &&
                   v4[0].address == addr_of("10.11.0.2") && v4[1].address == addr_of("10.12.0.2") &&
                   v6[0].address == addr_of("fd11::2") && v6[1].address == addr_of("fd12::2");
      for (const auto& hop : v4) hops_right = hops_right && hop.error == 0;
      for (const auto& hop : v6) hops_right = hops_right && hop.error == 0;
    }
    // The pinger is stopped and joined before any check can return.
    tracing = false;
    pinging.join();
    VRL_CHILD_CHECK(hops_right);
    VRL_CHILD_CHECK(wrong_replies.load() == 0);
    return 0;
  });
}

}  // namespace
}  // namespace vrl::net_diag
