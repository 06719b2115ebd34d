/*
 * Runs ping_executor in network namespaces: a client and a server joined by one IPv4 and one IPv6
 * veth link, with a hosts file that names the server. Most series run once per socket kind of the
 * echo lab and check replies, senders, round trips and loss for answered, silent, forged, stopped,
 * empty and unresolvable targets. Forged answers come from a helper on the server that replies to
 * each request it sees with packets of its choosing, while the server's own echo answers are
 * switched off. Tests are skipped when the lab cannot be built.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netdiag/ping_executor.h"
#include "netdiag/testing/echo_lab.h"
#include "testing/icmp_forger.h"

namespace vrl::net_diag {
namespace {

using namespace std::chrono_literals;
using vrl::testing::kLabAnswerWait;

// Parses a literal address, used both for targets and for expected senders.
ip::addr a(const char* text) { return ip::addr::from_string(text); }

// A client and a server on veth pairs, one per family.
class PingLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
    client_ = lab_.add_namespace("client");
    server_ = lab_.add_namespace("server");
    lab_.link(client_, "10.5.0.1/24", server_, "10.5.0.2/24");
    lab_.link(client_, "fd05::1/64", server_, "fd05::2/64");
    // v6only.test has only an IPv6 entry, so pinging it must go over IPv6; server.test has both.
    lab_.write_etc(client_, "hosts",
                   "127.0.0.1 localhost\n10.5.0.2 server.test\nfd05::2 server.test\n"
                   "fd05::2 v6only.test\n");
    // Checked again, because building the namespaces and links can leave the lab unusable.
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
  }

  testing::NetworkLab lab_;
  std::string client_, server_;
};

TEST_F(PingLab, EveryRequestIsAnsweredByTheServerOverBothFamilies) {
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    ping_executor pinger(nullptr);
    struct Case {
      std::wstring host;  // empty: ping `address`
      ip::addr address;
      ip::addr answering;
    } cases[] = {
        {L"", a("10.5.0.2"), a("10.5.0.2")},
        {L"", a("fd05::2"), a("fd05::2")},
        {L"v6only.test", {}, a("fd05::2")},
        {L"10.5.0.2", {}, a("10.5.0.2")},
    };
    for (const Case& c : cases) {
      test_stopper stopper;
      const ping_test_result r = c.host.empty()
                                     ? pinger.execute(c.address, kLabAnswerWait, 3, stopper)
                                     : pinger.execute(c.host, kLabAnswerWait, 3, stopper);
      VRL_CHILD_CHECK(r.error == 0);
      VRL_CHILD_CHECK(r.requests_sent == 3);
      VRL_CHILD_CHECK(r.replies.size() == 3);
      VRL_CHILD_CHECK(r.packet_loss == 0);
      for (const ping_reply& reply : r.replies) {
        VRL_CHILD_CHECK(reply.status == 0);
        VRL_CHILD_CHECK(reply.from == c.answering);
        // Every answer arrives within kLabAnswerWait, so no round trip reaches it.
        VRL_CHILD_CHECK(reply.round_trip_ms < static_cast<std::uint64_t>(kLabAnswerWait.count()));
      }
    }
    return 0;
  });
}

TEST_F(PingLab, SilentServerLosesEveryRequestWithTheTimeoutAsRoundTrip) {
  // The server drops echo requests, so every request times out.
  echo_lab::ignore_echo_requests(lab_, server_);
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    ping_executor pinger(nullptr);
    for (const char* silent : {"10.5.0.2", "fd05::2"}) {
      test_stopper stopper;
      const ping_test_result r = pinger.execute(a(silent), 200ms, 2, stopper);
      VRL_CHILD_CHECK(r.error == 0);
      VRL_CHILD_CHECK(r.requests_sent == 2);
      VRL_CHILD_CHECK(r.packet_loss == 1.0);
      VRL_CHILD_CHECK(r.replies.size() == 2);
      for (const ping_reply& reply : r.replies) {
        // A lost request carries the timed-out status, no sender (family 0) and the whole 200 ms
        // time-out as its round trip.
        VRL_CHILD_CHECK(reply.status == 11010);
        VRL_CHILD_CHECK(reply.from.family == 0);
        VRL_CHILD_CHECK(reply.round_trip_ms == 200);
      }
    }
    return 0;
  });
}

// The server's answers are forged: the first request is answered from
// another address, the second by the server. Both are recorded; only the
// server's reply counts as received.
TEST_F(PingLab, AReplyFromAnotherAddressIsRecordedAndCountedAsLost) {
  echo_lab::ignore_echo_requests(lab_, server_);
  const std::string server = server_;
  // Request 1 gets a reply forged from an address on the server's subnet that no host has; later
  // requests get a reply from the server's own address.
  const auto forge = [](const testing::SeenEcho& seen) {
    const bool v4 = seen.family == AF_INET;
    if (seen.sequence == 1)
      return std::vector<testing::IpPacket>{
          testing::forged_echo_reply(seen, v4 ? "10.5.0.77" : "fd05::77")};
    return std::vector<testing::IpPacket>{testing::forged_echo_reply(seen)};
  };
  const auto series = [] {
    ping_executor pinger(nullptr);
    struct Case {
      const char* server;
      const char* another;
    } cases[] = {{"10.5.0.2", "10.5.0.77"}, {"fd05::2", "fd05::77"}};
    for (const Case& c : cases) {
      test_stopper stopper;
      const ping_test_result r = pinger.execute(a(c.server), kLabAnswerWait, 2, stopper);
      VRL_CHILD_CHECK(r.error == 0);
      VRL_CHILD_CHECK(r.requests_sent == 2 && r.replies.size() == 2);
      VRL_CHILD_CHECK(r.replies[0].status == 0 && r.replies[0].from == a(c.another));
      VRL_CHILD_CHECK(r.replies[0].round_trip_ms <
                      static_cast<std::uint64_t>(kLabAnswerWait.count()));
      VRL_CHILD_CHECK(r.replies[1].status == 0 && r.replies[1].from == a(c.server));
      // Two replies, only one from the server: (2 − 1) / 2 = 0.5.
      VRL_CHILD_CHECK(r.packet_loss == 0.5);
    }
    return 0;
  };
  echo_lab::for_both_socket_kinds(lab_, client_, [&] {
    testing::IcmpForger forger(server, forge);
    VRL_CHILD_CHECK(forger.ok());
    return series();
  });
  // An ordinary user, whose group the range lets open ping sockets.
  lab_.sysctl(client_, "net.ipv4.ping_group_range", "65534 65534");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  const testing::IsolatedRun run = lab_.run_in(client_, [&] {
    // The forger's raw sockets are open before root is given up.
    testing::IcmpForger forger(server, forge);
    VRL_CHILD_CHECK(forger.ok());
    // Supplementary groups, then the group, then the user are given up, because setgid would fail
    // once setuid has dropped root.
    VRL_CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
    VRL_CHILD_CHECK(echo_lab::socket_kind_is(AF_INET, false));
    return series();
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(PingLab, StoppedOrEmptySeriesSendsNothingAndLosesNothing) {
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    ping_executor pinger(nullptr);
    for (const char* target : {"10.5.0.2", "fd05::2"}) {
      // Stopped before the start: both families report the stop.
      test_stopper stopped;
      stopped.stop();
      // Stopped before the loop: the first check ends it with 1223 and nothing sent, after the
      // socket has already opened.
      const ping_test_result r = pinger.execute(a(target), 2000ms, 5, stopped);
      VRL_CHILD_CHECK(r.error == 1223);
      VRL_CHILD_CHECK(r.requests_sent == 0 && r.replies.empty());
      VRL_CHILD_CHECK(r.packet_loss == 0);
      // No request asked for: a loss of 0, not 0/0.
      test_stopper stopper;
      const ping_test_result none = pinger.execute(a(target), 2000ms, 0, stopper);
      VRL_CHILD_CHECK(none.error == 0 && none.requests_sent == 0);
      // NaN would also fail the equality, but the separate check names the 0/0 case.
      VRL_CHILD_CHECK(!std::isnan(none.packet_loss) && none.packet_loss == 0);
    }
    return 0;
  });
}

TEST_F(PingLab, StopDuringASeriesEndsItWithTheRequestsSentSoFar) {
  echo_lab::ignore_echo_requests(lab_, server_);
  echo_lab::for_both_socket_kinds(lab_, client_, [] {
    ping_executor pinger(nullptr);
    for (const char* silent : {"10.5.0.2", "fd05::2"}) {
      test_stopper stopper;
      // The stop may land before the first request or during any later one; either way the series
      // ends early.
      std::thread stopping([&] { stopper.stop(); });
      const ping_test_result r = pinger.execute(a(silent), 100ms, 100000, stopper);
      stopping.join();
      VRL_CHILD_CHECK(r.error == 1223);
      VRL_CHILD_CHECK(r.requests_sent < 100000);
      VRL_CHILD_CHECK(r.replies.size() == r.requests_sent);
      // These checks hold at any stop time: each request sent has its reply record, and with a
      // silent server every one is lost.
      VRL_CHILD_CHECK(r.requests_sent == 0 || r.packet_loss == 1.0);
    }
    return 0;
  });
}

TEST_F(PingLab, FailedResolutionOrUnsupportedAddressSendsNothing) {
  const testing::IsolatedRun run = lab_.run_in(client_, [] {
    ping_executor pinger(nullptr);
    test_stopper stopper;
    // Not in the hosts file; the namespace's resolver does not answer.
    const ping_test_result r = pinger.execute(L"nowhere.test", 300ms, 3, stopper);
    VRL_CHILD_CHECK(r.error != 0);
    VRL_CHILD_CHECK(r.requests_sent == 0 && r.replies.empty() && r.packet_loss == 0);
    try {
      // An empty address has neither family and throws before a socket opens; returning 10 fails
      // the run if it does not.
      pinger.execute(ip::addr{}, 300ms, 3, stopper);
      return 10;
    } catch (const std::logic_error& e) {
      VRL_CHILD_CHECK(std::string(e.what()) ==
                      "Not supported destination IP version. (Invalid IP?)");
    }
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::net_diag
