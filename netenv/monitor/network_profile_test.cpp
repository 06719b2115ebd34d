/*
 * Checks that make_snapshot produces a profile independent of its source, and that the scripted
 * FakeNotifier behaves as its users expect. That covers starting once, shielding callers from
 * handlers that throw, ending registrations, and answering queries from the script it was given.
 */
#include "netenv/monitor/network_profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "netenv/monitor/testing/fake_notifier.h"
#include "netenv/monitor/testing/monitor_fakes.h"

namespace vrl::nevo {
namespace {

// Each helper connection is told apart only by the last byte of its adapter GUID and MAC, and
// starts with INTERNET connectivity on IPv4.
std::shared_ptr<nevo_connection> connection(std::uint8_t last) {
  auto c = std::make_shared<nevo_connection>();
  c->adapter.guid.Data4[7] = last;
  c->adapter.physical_address = testing::mac_ending(last);
  c->connectivity = {connectivity_e::INTERNET, connectivity_e::NONE};
  return c;
}

TEST(NetworkProfileSnapshot, CopiesValuesAndPointsRoutesAtItsOwnConnections) {
  auto p = std::make_shared<network_profile>();
  p->network_id.Data1 = 7;
  p->network_friendly_name = L"Office";
  const auto a = connection(1), b = connection(2);
  p->connections = {a, b};
  p->preferred_route_ipv4.gateway = ip::addr::from_string("10.0.0.1");
  p->preferred_route_ipv4.connection = b;
  p->preferred_route_ipv4.metric = 30;
  // A route whose connection the profile does not hold still gets a copy.
  const auto stray = connection(3);
  p->preferred_route_ipv6.gateway = ip::addr::from_string("fe80::1");
  p->preferred_route_ipv6.connection = stray;

  // The three changes after the snapshot check independence: the snapshot keeps the old name and
  // both connections, and its route still reports INTERNET although b was changed to
  // LOCAL_NETWORK.
  const network_profile_snapshot s = make_snapshot(*p);
  b->connectivity.ipv4 = connectivity_e::LOCAL_NETWORK;
  p->connections.clear();
  p->network_friendly_name = L"changed";

  EXPECT_EQ(s.network_friendly_name, L"Office");
  ASSERT_EQ(s.connections.size(), 2u);
  ASSERT_TRUE(s.preferred_route_ipv4.connection);
  // The IPv4 route's connection is one of the snapshot's own connections, not the source's b.
  EXPECT_TRUE(s.connections.contains(s.preferred_route_ipv4.connection));
  EXPECT_EQ(s.preferred_route_ipv4.connection->connectivity.ipv4, connectivity_e::INTERNET);
  EXPECT_EQ(s.preferred_route_ipv4.metric, 30u);
  ASSERT_TRUE(s.preferred_route_ipv6.connection);
  // The stray route connection is copied as well but is not placed in the snapshot's connection
  // set. It keeps the stray's adapter GUID.
  EXPECT_FALSE(s.connections.contains(s.preferred_route_ipv6.connection));
  EXPECT_EQ(s.preferred_route_ipv6.connection->adapter.guid, stray->adapter.guid);

  // A default profile gives empty routes with null connections.
  const network_profile_snapshot empty = make_snapshot(network_profile{});
  EXPECT_TRUE(empty.preferred_route_ipv4.empty());
  EXPECT_FALSE(empty.preferred_route_ipv4.connection);
}

// The scripted notifier behaves like the real one where its users rely on it.
struct Recorder : adapter_network_change_handler {
  std::vector<std::string> calls;
  bool throw_on_start = false;
  void on_started() override {
    calls.push_back("started");
    // Throws only after recording the call, so the test can see that on_started reached this
    // handler before it failed.
    if (throw_on_start) throw std::runtime_error("handler failed");
  }
  void on_network_removed(const network_profile& p) override {
    calls.push_back("removed " + std::to_string(p.network_id.Data1));
  }
};

TEST(FakeNotifier, StartsOnceGuardsHandlersAndEndsRegistrations) {
  testing::FakeNotifier notifier;
  Recorder first, second, late;
  first.throw_on_start = true;
  auto r1 = notifier.register_handler(first);
  auto r2 = notifier.register_handler(second);
  notifier.fail_next_start(std::make_exception_ptr(std::runtime_error("no monitor")));
  // The scripted failure is raised by the first start alone, which leaves the notifier not
  // started.
  EXPECT_THROW(notifier.start(), std::runtime_error);
  EXPECT_FALSE(notifier.is_started());

  {
    // A successful start returns a lock that owns its mutex until the end of this scope.
    auto held = notifier.start();
    EXPECT_TRUE(held.owns_lock());
  }
  EXPECT_TRUE(notifier.is_started());
  auto r3 = notifier.register_handler(late);
  // A second start notifies nobody again, and a handler registered after the first start never
  // receives on_started.
  notifier.start();
  EXPECT_EQ(first.calls, std::vector<std::string>{"started"});
  EXPECT_EQ(second.calls, std::vector<std::string>{"started"});
  EXPECT_TRUE(late.calls.empty());
  // The first handler's throw is swallowed and its message recorded, and the second handler was
  // still notified.
  EXPECT_EQ(notifier.swallowed(), std::vector<std::string>{"handler failed"});

  auto p = std::make_shared<network_profile>();
  p->network_id.Data1 = 4;
  // Resetting r2 ends the second registration, so the later removal event reaches first and late
  // but not second.
  r2.reset();
  notifier.fire([&](adapter_network_change_handler& h) { h.on_network_removed(*p); });
  EXPECT_EQ(first.calls.back(), "removed 4");
  EXPECT_EQ(second.calls.size(), 1u);
  EXPECT_EQ(late.calls, std::vector<std::string>{"removed 4"});
}

TEST(FakeNotifier, QueriesFollowTheScript) {
  testing::FakeNotifier notifier;
  auto none = std::make_shared<network_profile>();
  none->network_id.Data1 = 1;
  none->connectivity = {connectivity_e::DISCONNECTED, connectivity_e::NONE};
  auto off = std::make_shared<network_profile>();
  off->network_id.Data1 = 2;
  notifier.set_profile(none);
  notifier.set_profile(off);
  notifier.set_preferred_ipv4(none);

  std::vector<unsigned long> seen;
  notifier.for_each_profile([&](const network_profile& p) { seen.push_back(p.network_id.Data1); },
                            connectivity_e::NONE);
  // With the connectivity_e::NONE filter, only the profile with id 1 is visited, although two
  // profiles are set.
  EXPECT_EQ(seen, std::vector<unsigned long>{1});
  EXPECT_FALSE(notifier.get_preferred_profile(0));
  // The preferred profile is scripted for one argument only: 7 returns the profile set by
  // set_preferred_ipv4, while 0 and 23 return nothing.
  EXPECT_EQ(notifier.get_preferred_profile(7).get(), none.get());
  EXPECT_FALSE(notifier.get_preferred_profile(23));
  const auto missing = notifier.find_profile(win::GUID{});
  EXPECT_FALSE(missing.owns_lock());
  // Finding an unknown network yields a lock that owns nothing, and renaming it throws
  // std::out_of_range. A category change on a known network is only recorded as a request.
  EXPECT_THROW(notifier.set_network_name(win::GUID{}, L"x"), std::out_of_range);
  notifier.set_network_category(off->network_id, kCategoryPrivate);
  EXPECT_EQ(notifier.category_requests().size(), 1u);
}

}  // namespace
}  // namespace vrl::nevo
