/*
 * Runs ping_test inside two network namespaces, host and target, linked by one IPv4 and one IPv6
 * subnet. Each lab test runs its body in the host namespace, where a nonzero exit code names the
 * failing step. Comparing target_echoes before and after the body gives the number of echo
 * requests that reached the target. Tests skip when the lab cannot be built.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "netenv/reachability_ping.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

ip::addr ping_addr(const char* text) { return ip::addr::from_string(text); }

// host 10.1.0.1 / fd01::1 -- target 10.1.0.2 / fd01::2
class PingTestLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
    host_ = lab_.add_namespace("host");
    target_ = lab_.add_namespace("target");
    lab_.link(host_, "10.1.0.1/24", target_, "10.1.0.2/24");
    lab_.link(host_, "fd01::1/64", target_, "fd01::2/64");
    // Checked again because adding namespaces or links can leave the lab unusable.
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
  }
  int target_echoes() {
    return lab_.run_in(target_, vrl::testing::echo_requests_received).exit_code;
  }
  void run_on_host(const std::function<int()>& body) {
    const vrl::testing::IsolatedRun run = lab_.run_in(host_, body);
    ASSERT_TRUE(run.ran) << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }

  vrl::testing::NetworkLab lab_;
  std::string host_, target_;
};

TEST_F(PingTestLab, AnsweringDestinationsGiveTrueAfterOneRequest) {
  struct pair {
    const char* destination;
    const char* source;
  };
  // The last: an IPv4 destination takes the IPv4 tail of an IPv6 source.
  const pair pairs[] = {
      {"10.1.0.2", "10.1.0.1"}, {"fd01::2", "fd01::1"}, {"10.1.0.2", "::ffff:10.1.0.1"}};
  const int before = target_echoes();
  run_on_host([&] {
    ping_test test(nullptr, nullptr);
    // Exit codes 10, 11 and 12 name the first, second or third pair that got no reply.
    int failure = 10;
    for (const pair& p : pairs) {
      if (!test.ping(ping_addr(p.destination), ping_addr(p.source), 2000, 5)) return failure;
      ++failure;
    }
    return 0;
  });
  // One request per destination: the IPv6 one is not counted here.
  EXPECT_EQ(target_echoes() - before, 2);
}

TEST_F(PingTestLab, ASilentDestinationIsAskedCountTimes) {
  // With echoes ignored, no reply ever comes, so every one of the count attempts is sent.
  lab_.sysctl(target_, "net.ipv4.icmp_echo_ignore_all", "1");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  const int before = target_echoes();
  run_on_host([] {
    ping_test test(nullptr, nullptr);
    const auto started = std::chrono::steady_clock::now();
    if (test.ping(ping_addr("10.1.0.2"), ping_addr("10.1.0.1"), 100, 3)) return 10;
    // Three attempts that each wait out their full 100 ms time-out take at least 300 ms.
    return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(300) ? 0 : 11;
  });
  EXPECT_EQ(target_echoes() - before, 3);
}

TEST_F(PingTestLab, AStoppedPingSendsNothingMore) {
  const int before = target_echoes();
  run_on_host([] {
    // Already false before the first attempt, so the loop stops before any echo is sent.
    const std::atomic<bool> keep_going{false};
    ping_test test(nullptr, nullptr, &keep_going);
    return test.ping(ping_addr("10.1.0.2"), ping_addr("10.1.0.1"), 100, 5) ? 10 : 0;
  });
  EXPECT_EQ(target_echoes() - before, 0);
}

TEST_F(PingTestLab, WithoutEchoSocketsEveryPingIsFalse) {
  run_on_host([] {
    // Drops to an unprivileged user so that neither socket kind can be opened; 91 means the switch
    // itself failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 91;
    ping_test test(nullptr, nullptr);
    return test.ping(ping_addr("10.1.0.2"), ping_addr("10.1.0.1"), 100, 1) ? 10 : 0;
  });
}

TEST(PingTest, ADestinationOfNoFamilyThrows) {
  ping_test test(nullptr, nullptr);
  try {
    // A default address has neither family, so ping throws before any socket is opened.
    test.ping(ip::addr{}, ping_addr("10.1.0.1"), 100, 1);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Not supported destination IP version. (Invalid IP?)");
  }
}

}  // namespace
}  // namespace vrl::nevo
