#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_echo.h"
#include "testing/icmp_forger.h"
#include "testing/netns.h"

namespace vrl::platform {
namespace {

using outcome = icmp_echo_result::outcome;
using namespace std::chrono_literals;
using testing::kLabAnswerWait;

const std::string kPayload("VRL DIAGNOSTICS", 16);

icmp_address address(const char* text) {
  icmp_address a;
  a.family = std::string(text).find(':') != std::string::npos ? AF_INET6 : AF_INET;
  ::inet_pton(a.family, text, a.bytes.data());
  return a;
}

bool write_proc(const std::string& path, const std::string& value) {
  std::ofstream file(path);
  file << value;
  file.flush();
  return static_cast<bool>(file);
}

// Inside the lab's namespace: opens ping sockets to root's group or leaves
// them refused, so either kind of socket can be tested.
bool open_ping_group(bool open) {
  return write_proc("/proc/sys/net/ipv4/ping_group_range", open ? "0 0" : "1 0");
}

icmp_echo_result echo_once(const char* destination, const char* source, int ttl,
                           std::chrono::milliseconds timeout, bool* raw = nullptr) {
  const icmp_address to = address(destination);
  win::DWORD error = 0;
  auto socket = icmp_echo_socket::open(to.family, error);
  icmp_echo_result failed;
  failed.kind = outcome::send_failed;
  failed.error = error;
  if (!socket) return failed;
  if (raw != nullptr) *raw = socket->raw();
  icmp_echo_request request;
  request.destination = to;
  if (source != nullptr) request.source = address(source);
  request.payload = kPayload;
  request.ttl = ttl;
  request.timeout = timeout;
  return socket->echo(request);
}

// Two hosts and a router between them:
//   host 10.1.0.1 / fd01::1 -- router 10.1.0.2 / fd01::2 (.. 10.2.0.1 / fd02::1) -- far 10.2.0.2 /
//   fd02::2
class IcmpEchoLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
    host_ = lab_.add_namespace("host");
    router_ = lab_.add_namespace("router");
    far_ = lab_.add_namespace("far");
    lab_.link(host_, "10.1.0.1/24", router_, "10.1.0.2/24");
    lab_.link(host_, "fd01::1/64", router_, "fd01::2/64");
    lab_.link(router_, "10.2.0.1/24", far_, "10.2.0.2/24");
    lab_.link(router_, "fd02::1/64", far_, "fd02::2/64");
    lab_.sysctl(router_, "net.ipv4.ip_forward", "1");
    lab_.sysctl(router_, "net.ipv6.conf.all.forwarding", "1");
    lab_.exec(host_, "ip route add default via 10.1.0.2");
    lab_.exec(host_, "ip -6 route add default via fd01::2");
    lab_.exec(far_, "ip route add default via 10.2.0.1");
    lab_.exec(far_, "ip -6 route add default via fd02::1");
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
  }

  // Runs `body` in the host namespace, for both kinds of socket.
  void for_both_kinds(const std::function<int(bool raw_expected)>& body) {
    for (const bool ping_sockets : {true, false}) {
      SCOPED_TRACE(ping_sockets ? "ping sockets" : "raw sockets");
      const testing::IsolatedRun run = lab_.run_in(host_, [&] {
        if (!open_ping_group(ping_sockets)) return 90;
        return body(!ping_sockets);
      });
      ASSERT_TRUE(run.ran) << run.why;
      EXPECT_EQ(run.exit_code, 0);
    }
  }

  testing::NetworkLab lab_;
  std::string host_, router_, far_;
};

TEST_F(IcmpEchoLab, RepliesComeBackOverBothKindsOfSocketAndBothFamilies) {
  for_both_kinds([](bool raw_expected) {
    struct target {
      const char* to;
      const char* from;
    };
    const target targets[] = {
        {"127.0.0.1", nullptr}, {"::1", nullptr}, {"10.2.0.2", "10.1.0.1"}, {"fd02::2", "fd01::1"}};
    int failure = 10;
    for (const target& t : targets) {
      bool raw = !raw_expected;
      const icmp_echo_result result = echo_once(t.to, t.from, 0, kLabAnswerWait, &raw);
      if (raw != raw_expected) return failure;
      if (result.kind != outcome::reply || result.ip_status != win::IP_SUCCESS) return failure + 1;
      if (result.from != address(t.to)) return failure + 2;
      failure += 10;
    }
    return 0;
  });
}

TEST_F(IcmpEchoLab, ErrorReportsAboutTheRequestEndTheAttempt) {
  // Hop limit 1 expires at the router; an address beyond it has no route there.
  lab_.exec(router_, "ip route add unreachable 10.9.0.0/16");
  lab_.exec(router_, "ip -6 route add unreachable fd09::/64");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  for_both_kinds([](bool) {
    struct report {
      const char* to;
      int ttl;
      win::DWORD status;
      const char* reporter;
    };
    const report reports[] = {
        {"10.2.0.2", 1, win::IP_TTL_EXPIRED_TRANSIT, "10.1.0.2"},
        {"fd02::2", 1, win::IP_TTL_EXPIRED_TRANSIT, "fd01::2"},
        {"10.9.0.1", 0, win::IP_DEST_HOST_UNREACHABLE, "10.1.0.2"},
        {"fd09::1", 0, win::IP_DEST_NET_UNREACHABLE, "fd01::2"},
    };
    int failure = 10;
    for (const report& r : reports) {
      // A report ends the wait at once: well inside a time-out that no
      // load on the machine comes near.
      const icmp_echo_result result = echo_once(r.to, nullptr, r.ttl, kLabAnswerWait);
      if (result.kind != outcome::error_report) return failure;
      if (result.ip_status != r.status) return failure + 1;
      if (result.from != address(r.reporter)) return failure + 2;
      if (result.round_trip >= kLabAnswerWait / 2) return failure + 3;
      failure += 10;
    }
    return 0;
  });
}

TEST_F(IcmpEchoLab, SilentDestinationsTimeOutAndUnboundableSourcesAreNotSent) {
  lab_.sysctl(far_, "net.ipv4.icmp_echo_ignore_all", "1");
  lab_.sysctl(far_, "net.ipv6.icmp.echo_ignore_all", "1");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  for_both_kinds([](bool) {
    for (const char* silent : {"10.2.0.2", "fd02::2"}) {
      const auto started = std::chrono::steady_clock::now();
      const icmp_echo_result result = echo_once(silent, nullptr, 0, 300ms);
      if (result.kind != outcome::timed_out || result.ip_status != win::IP_REQ_TIMED_OUT) return 10;
      if (std::chrono::steady_clock::now() - started < 300ms) return 11;
    }
    // An address the host does not have cannot be the source.
    const icmp_echo_result unbound = echo_once("10.2.0.1", "10.7.7.7", 0, 300ms);
    if (unbound.kind != outcome::send_failed || unbound.error == 0) return 20;
    return 0;
  });
}

TEST_F(IcmpEchoLab, ConcurrentSocketsNeverTakeEachOthersReplies) {
  // Each thread pings one destination that answers and one that does not:
  // over raw sockets every reply reaches both sockets, and only the
  // requester may take it.
  lab_.sysctl(far_, "net.ipv4.icmp_echo_ignore_all", "1");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  for_both_kinds([](bool) {
    std::atomic<int> wrong{0};
    const auto worker = [&](const char* answering, const char* silent) {
      for (int i = 0; i < 20; ++i) {
        if (echo_once(answering, nullptr, 0, kLabAnswerWait).kind != outcome::reply) ++wrong;
        if (echo_once(silent, nullptr, 0, 20ms).kind != outcome::timed_out) ++wrong;
      }
    };
    std::thread a(worker, "127.0.0.1", "10.2.0.2");
    std::thread b(worker, "10.1.0.2", "10.2.0.2");
    a.join();
    b.join();
    return wrong.load() == 0 ? 0 : 10;
  });
}

// Forged answers from the router, which leaves echo requests to the
// forger: what the kernel lets through to each kind of socket must still be
// read as the request's answer only when it is one.
TEST_F(IcmpEchoLab, ForgedAnswersAreReadForWhatTheyAre) {
  lab_.sysctl(router_, "net.ipv4.icmp_echo_ignore_all", "1");
  lab_.sysctl(router_, "net.ipv6.icmp.echo_ignore_all", "1");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  enum class forgery { bad_checksum, unreachable_elsewhere, reply_from_another };
  struct family_case {
    const char* destination;
    const char* another;  // an address the router does not have
    const char* elsewhere;
    std::uint8_t unreachable_type, unreachable_code;  // host unreachable
  };
  const family_case families[] = {{"10.1.0.2", "10.1.0.77", "10.9.9.9", 3, 1},
                                  {"fd01::2", "fd01::77", "fd09::9", 1, 3}};
  const std::string router = router_;
  for_both_kinds([&](bool) {
    std::atomic<forgery> now{forgery::bad_checksum};
    std::atomic<const family_case*> current{&families[0]};
    testing::IcmpForger forger(router, [&](const testing::SeenEcho& seen) {
      const family_case& f = *current.load();
      switch (now.load()) {
        case forgery::bad_checksum:
          // The reply's checksum is wrong: only the report that follows
          // may end the attempt.
          return std::vector<testing::IpPacket>{
              testing::forged_echo_reply(seen, "", true),
              testing::forged_error_report(seen, f.unreachable_type, f.unreachable_code)};
        case forgery::unreachable_elsewhere:
          // A report quoting our identifier and sequence, but another
          // destination, is not about our request: the reply is the answer.
          return std::vector<testing::IpPacket>{
              testing::forged_error_report(seen, f.unreachable_type, f.unreachable_code, "",
                                           f.elsewhere),
              testing::forged_echo_reply(seen)};
        case forgery::reply_from_another:
          return std::vector<testing::IpPacket>{testing::forged_echo_reply(seen, f.another)};
      }
      return std::vector<testing::IpPacket>{};
    });
    if (!forger.ok()) return 5;
    int failure = 10;
    for (const family_case& f : families) {
      current = &f;
      now = forgery::bad_checksum;
      icmp_echo_result r = echo_once(f.destination, nullptr, 0, kLabAnswerWait);
      if (r.kind != outcome::error_report || r.ip_status != win::IP_DEST_HOST_UNREACHABLE)
        return failure;
      now = forgery::unreachable_elsewhere;
      r = echo_once(f.destination, nullptr, 0, kLabAnswerWait);
      if (r.kind != outcome::reply || r.from != address(f.destination)) return failure + 1;
      now = forgery::reply_from_another;
      r = echo_once(f.destination, nullptr, 0, kLabAnswerWait);
      if (r.kind != outcome::reply || r.ip_status != win::IP_SUCCESS) return failure + 2;
      if (r.from != address(f.another)) return failure + 3;
      failure += 10;
    }
    return 0;
  });
}

TEST_F(IcmpEchoLab, AUserWithoutPingGroupOrRawSocketsCannotOpenOne) {
  const testing::IsolatedRun run = lab_.run_in(host_, [] {
    if (!open_ping_group(false)) return 90;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 91;
    win::DWORD error = 0;
    for (const sa_family_t family : {AF_INET, AF_INET6}) {
      if (icmp_echo_socket::open(family, error) != nullptr) return 10;
      if (error != win::ERROR_ACCESS_DENIED) return 11;
    }
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform
