// Watches against the kernel, in network namespaces of the test's own.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "platform/netlink_neighbour.h"
#include "platform/netlink_root_test_support.h"
#include "platform/netlink_watch.h"
#include "testing/netns.h"

namespace vrl::platform::netlink {
namespace {

// What a callback saw, and a bounded wait for a state of it.
class Seen {
 public:
  void add(const watch_event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Waits (at most 20 s) until `done` holds over the events so far.
  bool wait(const std::function<bool(const std::vector<watch_event>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                               [&] { return done(events_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<watch_event> events_;
};

bool saw_link(const std::vector<watch_event>& events, const std::string& name, bool deleted,
              std::uint32_t mtu = 0) {
  for (const auto& e : events) {
    const auto* row = std::get_if<link_row>(&e);
    if (row && row->name == name && row->deleted == deleted && (mtu == 0 || row->mtu == mtu)) {
      return true;
    }
  }
  return false;
}

TEST(NetlinkWatchRoot, LinksComeChangeAndGo) {
  const auto run = testing::run_in_private_network([] {
    Seen seen;
    watch links;
    watch_options options;
    options.initial_notification = true;
    CHECK_OR_RETURN(1, links.start(options, [&](const watch_event& e) { seen.add(e); }) == 0);
    CHECK_OR_RETURN(2, seen.wait([](const auto& e) { return saw_link(e, "lo", false); }));
    CHECK_OR_RETURN(3, testing::ip("link add vrl-a type veth peer name vrl-b"));
    CHECK_OR_RETURN(4, seen.wait([](const auto& e) { return saw_link(e, "vrl-b", false); }));
    CHECK_OR_RETURN(5, testing::ip("link set vrl-a mtu 1300"));
    CHECK_OR_RETURN(6, seen.wait([](const auto& e) { return saw_link(e, "vrl-a", false, 1300); }));
    CHECK_OR_RETURN(7, testing::ip("link del vrl-a"));  // takes its peer along
    CHECK_OR_RETURN(8, seen.wait([](const auto& e) {
                      return saw_link(e, "vrl-a", true) && saw_link(e, "vrl-b", true);
                    }));
    links.stop();
    links.stop();  // idempotent
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

int change_loopback_address(socket& requests, int n, bool add) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  header.ifa_prefixlen = 32;
  header.ifa_index = ::if_nametoindex("lo");
  const std::uint8_t address[4] = {10, 77, static_cast<std::uint8_t>(n / 256),
                                   static_cast<std::uint8_t>(n % 256)};
  message_builder request(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.header(header).add(IFA_LOCAL, address, 4).add(IFA_ADDRESS, address, 4);
  return requests.request(request, [](const message&) {});
}

// The addresses the events describe, applied in order.
std::set<inet_address> addresses_of(const std::vector<watch_event>& events) {
  std::set<inet_address> out;
  for (const auto& e : events) {
    if (const auto* row = std::get_if<address_row>(&e)) {
      if (row->deleted) {
        out.erase(row->address);
      } else {
        out.insert(row->address);
      }
    }
  }
  return out;
}

TEST(NetlinkWatchRoot, AddressesConvergeAfterAnOverrun) {
  const auto run = testing::run_in_private_network([] {
    socket requests;
    CHECK_OR_RETURN(1, requests.open(NETLINK_ROUTE) == 0);
    for (int n = 0; n < 50; ++n) CHECK_OR_RETURN(2, change_loopback_address(requests, n, true) == 0);

    // The first callback holds the reader until the burst is over, so that
    // the small buffer overflows.
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    Seen seen;
    watch addresses;
    watch_options options;
    options.kind = watch_kind::addresses;
    options.family = AF_INET;
    options.initial_notification = true;
    options.receive_buffer = 1024;
    CHECK_OR_RETURN(3, addresses.start(options, [&](const watch_event& e) {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return open; });
      seen.add(e);
    }) == 0);
    // 400 added, then the first 150 of all deleted: 127.0.0.1 and 300 stay.
    for (int n = 50; n < 450; ++n) CHECK_OR_RETURN(4, change_loopback_address(requests, n, true) == 0);
    for (int n = 0; n < 150; ++n) CHECK_OR_RETURN(5, change_loopback_address(requests, n, false) == 0);
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_changed.notify_all();

    std::set<inet_address> expected;
    const std::uint8_t loopback[] = {127, 0, 0, 1};
    expected.insert(inet_address::from(AF_INET, loopback));
    for (int n = 150; n < 450; ++n) {
      const std::uint8_t a[] = {10, 77, static_cast<std::uint8_t>(n / 256),
                                static_cast<std::uint8_t>(n % 256)};
      expected.insert(inet_address::from(AF_INET, a));
    }
    CHECK_OR_RETURN(6, seen.wait([&](const auto& e) { return addresses_of(e) == expected; }));
    CHECK_OR_RETURN(7, addresses.resyncs() >= 1);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkWatchRoot, ADefaultRouteMetricChangeIsReportedAsAChange) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    CHECK_OR_RETURN(2, peer.link("vrl-a", "10.1.0.1/24", "vrl-b"));
    Seen seen;
    watch routes;
    watch_options options;
    options.kind = watch_kind::routes;
    options.family = AF_INET;
    CHECK_OR_RETURN(3, routes.start(options, [&](const watch_event& e) {
      const auto* change = std::get_if<route_table::event>(&e);
      if (change && (change->before.prefix_length == 0 && change->after.prefix_length == 0)) {
        seen.add(e);
      }
    }) == 0);
    CHECK_OR_RETURN(4, testing::ip("route add default via 10.1.0.2 dev vrl-a metric 100"));
    CHECK_OR_RETURN(5, testing::ip("route add default via 10.1.0.2 dev vrl-a metric 50"));
    CHECK_OR_RETURN(6, testing::ip("route del default via 10.1.0.2 dev vrl-a metric 100"));
    CHECK_OR_RETURN(7, testing::ip("route del default via 10.1.0.2 dev vrl-a metric 50"));
    using change = route_table::change;
    auto what = [](const watch_event& e) { return std::get<route_table::event>(e).what; };
    CHECK_OR_RETURN(8, seen.wait([&](const auto& e) { return e.size() >= 3; }));
    CHECK_OR_RETURN(9, seen.wait([&](const auto& e) {
                      return e.size() == 3 && what(e[0]) == change::added &&
                             what(e[1]) == change::changed &&
                             std::get<route_table::event>(e[1]).after.metric == 50 &&
                             what(e[2]) == change::deleted;
                    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NetlinkWatchRoot, ANeighbourThatBecomesKnownIsReported) {
  const auto run = testing::run_in_private_network([] {
    testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok());
    CHECK_OR_RETURN(2, peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24", "02:00:5e:00:01:02"));
    Seen seen;
    watch neighbours;
    watch_options options;
    options.kind = watch_kind::neighbours;
    options.family = AF_INET;
    CHECK_OR_RETURN(3, neighbours.start(options, [&](const watch_event& e) { seen.add(e); }) == 0);
    const std::uint8_t gateway[] = {10, 1, 0, 2};
    std::vector<std::uint8_t> mac;
    CHECK_OR_RETURN(4, resolve_neighbour(::if_nametoindex("vrl-a"),
                                         inet_address::from(AF_INET, gateway), mac) == 0);
    CHECK_OR_RETURN(5, seen.wait([&](const auto& events) {
      for (const auto& e : events) {
        const auto* row = std::get_if<neighbour_row>(&e);
        if (row && is_resolved(*row) && row->link_address == mac) return true;
      }
      return false;
    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::platform::netlink
