/*
 * Tests the route manager against a fake IP helper backend, a table resolver and a manual recovery
 * clock, with nothing real underneath. The fixture's make() builds a manager over these fakes and
 * registers the Heard handler. system() sets the fake's routes and its best IPv4 route. The fake's
 * fire_* calls then deliver notifications, and flush_ForTesting() waits until they have been
 * handled and reported. Each test compares the reports, recorded by Heard as one line of text per
 * event, and the manager's lookups with what the steps should produce.
 */
#include "netenv/monitor/route_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/exceptions.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "netenv/monitor/testing/gate.h"
#include "netenv/monitor/testing/manual_recovery_clock.h"
#include "netenv/monitor/testing/monitor_fakes.h"
#include "platform/thread_cancel.h"

namespace vrl::nevo {
namespace {

using testing::mac_ending;

// The index route() derives is luid >> 24, so kEth1 gets 0x06000001 and kEth2 gets 0x06000002;
// adding (n << 24) to a LUID adds n to that index, which is how the last test makes 60 links.
constexpr NET_LUID kEth1 = 0x0006000001000000;
constexpr NET_LUID kEth2 = 0x0006000002000000;

// With the default prefix 0 and no destination, the row is a default route whose destination is
// the unspecified address of the next hop's family. For example, "fe80::1" gets "::/0".
MIB_IPFORWARD_ROW2 route(NET_LUID luid, const char* next_hop, std::uint32_t metric,
                         std::uint8_t prefix = 0, const char* destination = nullptr) {
  MIB_IPFORWARD_ROW2 r;
  r.InterfaceLuid = luid;
  r.InterfaceIndex = static_cast<std::uint32_t>(luid >> 24);
  r.NextHop = ip::addr::from_string(next_hop);
  const bool v6 = r.NextHop.family == ip::addr::kIPv6;
  r.DestinationPrefix = {ip::addr::from_string(destination ? destination
                                               : v6        ? "::"
                                                           : "0.0.0.0"),
                         prefix};
  r.Metric = metric;
  return r;
}

// What the handler heard, as "added 10.0.0.1 100", "best 2 10.0.0.1".
class Heard final : public route_change_event_handler {
 public:
  void on_route_record_changed(const route_record& o, const route_record& n) override {
    add("changed " + o.m_next_hop.to_string() + " " + std::to_string(o.m_metric) + ">" +
        std::to_string(n.m_metric) + (o.m_router_mac == n.m_router_mac ? "" : " mac"));
  }
  void on_route_record_added(const route_record& r) override {
    add("added " + r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
  }
  void on_route_record_deleted(const route_record& r) override {
    add("deleted " + r.m_next_hop.to_string() + " " + std::to_string(r.m_metric));
  }
  void on_best_default_route_changed(const route_record& r, std::uint16_t family) override {
    // An empty record (metric 0xFFFFFFFF) has an empty next hop, so the line reads "best 2  none"
    // with two spaces. Family 2 is IPv4 here and 23 is IPv6.
    add("best " + std::to_string(family) + " " + r.m_next_hop.to_string() +
        (r.m_metric == 0xFFFFFFFF ? " none" : ""));
  }
  // The events since the last call.
  std::vector<std::string> take() {
    // Reports arrive on the manager's thread, so the list is swapped out under the mutex; a report
    // that lands after this call goes into the next take().
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  bool wait_for(std::size_t count) {
    // Gives up after 10 s and returns false, so a report that never comes fails the test instead
    // of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return events_.size() >= count; });
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    // Wakes wait_for(), which counts the reports on each wake.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class RouteManager : public ::testing::Test {
 protected:
  // The one-hour bound means a first reading that keeps being interrupted is read again rather
  // than taken from its last pass.
  void make(int failing_registrations = 0,
            std::chrono::milliseconds unsettled_bound = std::chrono::hours(1)) {
    // Makes the first `failing_registrations` registrations fail with ERROR_NOT_ENOUGH_MEMORY,
    // which leaves recovery to register them.
    backend->fail_registrations(failing_registrations, win::ERROR_NOT_ENOUGH_MEMORY);
    route_manager_options options;
    options.unsettled_bound = unsettled_bound;
    options.ip_helper = backend;
    options.clock = clock;
    // The logger and the channel are null, so what a callback throws is written as a text line
    // rather than traced.
    manager = std::make_unique<route_manager>(resolver, nullptr, nullptr, options);
    // The returned registration must outlive the reports the test waits for; tests that rebuild
    // the manager reset it before the manager.
    registration = manager->register_handler(heard);
  }
  // start() returns holding the manager's mutex, and the manager's thread needs that mutex to
  // apply news. The lock is therefore released at once.
  void start() { manager->start().unlock(); }
  // The routes of the system change; the best IPv4 route is `best`.
  void system(std::vector<MIB_IPFORWARD_ROW2> routes, std::optional<MIB_IPFORWARD_ROW2> best) {
    backend->set_routes(std::move(routes));
    // Only the IPv4 best route is set here; a test that needs an IPv6 best route sets it on the
    // backend directly.
    backend->set_best_route(kAfInet, std::move(best));
  }
  std::string best_v4() {
    const auto best = manager->get_best_default_route(kAfInet);
    return best ? best->m_next_hop.to_string() + " " + std::to_string(best->m_metric) : "none";
  }

  std::shared_ptr<testing::FakeIpHelperBackend> backend =
      std::make_shared<testing::FakeIpHelperBackend>();
  std::shared_ptr<testing::TableResolver> resolver = std::make_shared<testing::TableResolver>();
  std::shared_ptr<testing::ManualRecoveryClock> clock =
      std::make_shared<testing::ManualRecoveryClock>();
  // Declared before `manager`, so the handler is destroyed after the manager and stays valid for
  // any report the manager makes.
  Heard heard;
  std::unique_ptr<route_manager> manager;
  std::shared_ptr<void> registration;
};

TEST_F(RouteManager, StartKeepsTheDefaultRoutesWithoutReportingThem) {
  const auto a = route(kEth1, "10.0.0.1", 100);
  const auto v6 = route(kEth2, "fe80::1", 5);
  // The /8 through the same gateway is no default route, so the manager does not keep it and kEth1
  // holds one record.
  system({a, route(kEth1, "10.0.0.1", 10, 8, "10.0.0.0"), v6}, a);
  backend->set_best_route(kAfInet6, v6);
  // The gateway's MAC is known before start, so the first reading stores it in the record.
  resolver->answer("10.0.0.1", mac_ending(1));
  make();
  start();
  EXPECT_TRUE(heard.take().empty());
  EXPECT_EQ(best_v4(), "10.0.0.1 100");
  // Any family other than 23 gives the IPv4 best route, including 0.
  EXPECT_EQ(manager->get_best_default_route(0)->m_metric, 100u);
  EXPECT_EQ(manager->get_best_default_route(kAfInet6)->m_next_hop.to_string(), "fe80::1");
  EXPECT_EQ(manager->get_best_default_route_v4(false)->m_router_mac, mac_ending(1));
  {
    const auto routes = manager->find_routes_by_luid(kEth1);
    EXPECT_EQ(std::distance(routes.begin(), routes.end()), 1);  // the /8 is no default route
  }
  // A LUID without routes still yields a range that holds a reader lock, which is released when
  // `none` goes at the end of the test.
  const auto none = manager->find_routes_by_luid(12345);
  EXPECT_TRUE(none.begin() == none.end());
  EXPECT_TRUE(none.owns_lock());
}

// Each step sets the system's routes, then fires one route notification and checks the reports.
// The first three steps change nothing the manager keeps, so they report nothing. Where something
// changes, the route's own report comes first and the best-route report follows.
TEST_F(RouteManager, RouteNotificationsReportTheirChange) {
  const auto a = route(kEth1, "10.0.0.1", 100);
  const auto b = route(kEth2, "10.0.1.1", 200);
  system({a, b}, a);
  make();
  start();
  struct Step {
    const char* what;
    std::vector<MIB_IPFORWARD_ROW2> routes;  // the system's after the step
    std::optional<MIB_IPFORWARD_ROW2> best;
    MIB_IPFORWARD_ROW2 row;
    MIB_NOTIFICATION_TYPE type;
    std::vector<std::string> heard;
  } const steps[] = {
      {"a route that is no default route",
       {a, b},
       a,
       route(kEth1, "10.0.0.1", 1, 8, "10.0.0.0"),
       MibAddInstance,
       {}},
      {"the same route added again", {a, b}, a, a, MibAddInstance, {}},
      {"a parameter notification without a change", {a, b}, a, a, MibParameterNotification, {}},
      {"a metric change",
       {route(kEth1, "10.0.0.1", 50), b},
       route(kEth1, "10.0.0.1", 50),
       a,
       MibParameterNotification,
       {"changed 10.0.0.1 100>50", "best 2 10.0.0.1"}},
      {"a lower-metric route on another interface becomes best",
       {route(kEth1, "10.0.0.1", 50), b, route(kEth2, "10.0.1.9", 5)},
       route(kEth2, "10.0.1.9", 5),
       route(kEth2, "10.0.1.9", 5),
       MibAddInstance,
       {"added 10.0.1.9 5", "best 2 10.0.1.9"}},
      {"the best route goes",
       {route(kEth1, "10.0.0.1", 50), b},
       route(kEth1, "10.0.0.1", 50),
       route(kEth2, "10.0.1.9", 5),
       MibDeleteInstance,
       {"deleted 10.0.1.9 5", "best 2 10.0.0.1"}},
      {"the last routes go",
       {},
       std::nullopt,
       route(kEth1, "10.0.0.1", 50),
       MibDeleteInstance,
       {"deleted 10.0.0.1 50", "best 2  none"}},
  };
  // The steps build on one another; the table after each step is the next step's starting point.
  for (const auto& s : steps) {
    system(s.routes, s.best);
    EXPECT_TRUE(backend->fire_route(s.row, s.type));
    // Without the flush, take() could run before the manager's thread has reported the step.
    manager->flush_ForTesting();
    EXPECT_EQ(heard.take(), s.heard) << s.what;
  }
  EXPECT_EQ(best_v4(), "none");
}

// The two /1 halves through one gateway make up one default route record. Deleting the high half
// deletes that record, and because the system then has no best route, "best 2  none" is reported.
TEST_F(RouteManager, TheTwoHalvesThroughOneGatewayAreOneRoute) {
  const auto low = route(kEth1, "10.0.0.1", 10, 1, "0.0.0.0");
  const auto high = route(kEth1, "10.0.0.1", 10, 1, "128.0.0.0");
  system({low, high}, low);
  make();
  start();
  EXPECT_EQ(best_v4(), "10.0.0.1 10");
  {
    const auto routes = manager->find_routes_by_luid(kEth1);
    EXPECT_EQ(std::distance(routes.begin(), routes.end()), 1);
  }
  system({low}, std::nullopt);
  EXPECT_TRUE(backend->fire_route(high, MibDeleteInstance));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"deleted 10.0.0.1 10", "best 2  none"}));
}

TEST_F(RouteManager, InterfaceChangesAskForTheBestRoutesAgain) {
  const auto a = route(kEth1, "10.0.0.1", 100);
  const auto b = route(kEth2, "10.0.1.1", 200);
  system({a, b}, a);
  make();
  start();
  backend->set_best_route(kAfInet, b);
  // An interface notification carries no route, so the table stays as it is; only the best route
  // is asked for again, and only its change is reported.
  EXPECT_TRUE(backend->fire_interface({}, MibParameterNotification));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.take(), std::vector<std::string>{"best 2 10.0.1.1"});
  backend->set_best_route(kAfInet, a);
  EXPECT_TRUE(backend->fire_address({}, MibAddInstance));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.take(), std::vector<std::string>{"best 2 10.0.0.1"});
}

TEST_F(RouteManager, OnlyAChangedGatewayAddressIsReported) {
  system({route(kEth1, "10.0.0.1", 100)}, std::nullopt);
  make();
  start();
  const auto gateway = ip::addr::from_string("10.0.0.1");
  manager->on_mac_address_resolved(gateway, kEth1, mac_ending(1));
  manager->on_mac_address_resolved(gateway, kEth1, mac_ending(1));
  manager->on_mac_address_resolved(gateway, kEth2, mac_ending(1));
  manager->on_mac_address_resolved(ip::addr::from_string("10.0.0.2"), kEth1, mac_ending(1));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.take(), std::vector<std::string>{"changed 10.0.0.1 100>100 mac"});
}

// The first reading of the table, interrupted by a storm of changes pass
// after pass, is read again until it is whole or takes the last pass once
// the bound has passed; the start never fails for it.
TEST_F(RouteManager, AFirstTableThatKeepsChangingIsReadAgainOrTakenFromTheLastPass) {
  // `interrupted` is how many table reads the fake fails with ERROR_BUFFER_OVERFLOW, each of them
  // handing back the partial pass that holds 10.0.0.2.
  struct storm_case {
    const char* what;
    int interrupted;
    std::chrono::milliseconds bound;
    const char* first;  // the first route of kEth1 the manager keeps
  };
  const storm_case cases[] = {
      {"settles within the bound", 5, std::chrono::hours(1), "10.0.0.1"},
      {"never settles, no bound", 1000, std::chrono::milliseconds(0), "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = route(kEth1, "10.0.0.1", 100);
    system({a}, a);
    backend->fail_table_reads(c.interrupted, win::ERROR_BUFFER_OVERFLOW,
                              {route(kEth1, "10.0.0.2", 100)});
    const int before = backend->table_reads();
    make(0, c.bound);
    ASSERT_NO_THROW(start());
    {
      const auto routes = manager->find_routes_by_luid(kEth1);
      ASSERT_EQ(std::distance(routes.begin(), routes.end()), 1);
      EXPECT_EQ(routes.begin()->second.m_next_hop.to_string(), c.first);
    }
    // With a nonzero bound, the table is read again until it is whole: 5 failed reads plus 1 whole
    // one give at least 6.
    if (c.bound.count() != 0) {
      EXPECT_GE(backend->table_reads() - before, c.interrupted + 1);
    }
    // Clears the failures so that neither the destruction nor the next case meets them.
    backend->fail_table_reads(0, 0);
    registration.reset();
    manager.reset();
  }
}

// A route's notification reads the route again; when a storm of changes
// keeps interrupting that reading, the route is taken as notified rather
// than its change lost.
// The first table's records are made one default route at a time, each
// asking the kernel again; the cancel of the thread that starts the
// manager ends them between two, with error 995.
TEST_F(RouteManager, TheStartingThreadsCancelEndsTheFirstTablesRecords) {
  system(
      {route(kEth1, "10.0.0.1", 100), route(kEth2, "10.0.1.1", 200), route(kEth1, "fd00::1", 300)},
      std::nullopt);
  make();
  // Every gateway is asked for at once, then again by its record.
  const platform::scoped_thread_cancel cancel([&] { return resolver->asked().size() > 3; });
  int code = 0;
  try {
    start();
  } catch (const exceptions::error& e) {
    code = e.code();
  }
  EXPECT_EQ(code, 995);
  EXPECT_EQ(resolver->asked().size(), 4u);
}

TEST_F(RouteManager, ARouteReadAgainInATableThatKeepsChangingIsTakenAsNotified) {
  const auto a = route(kEth1, "10.0.0.1", 100);
  system({a}, a);
  make();
  start();
  const auto b = route(kEth2, "10.0.1.1", 5);
  system({a, b}, b);
  // Every read of a single entry now fails, so the notified row itself becomes the record, and
  // both its addition and the new best route are reported.
  backend->fail_entry_reads(win::ERROR_BUFFER_OVERFLOW);
  EXPECT_TRUE(backend->fire_route(b, MibAddInstance));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"added 10.0.1.1 5", "best 2 10.0.1.1"}));
}

TEST_F(RouteManager, RecoveryKeepsTheOldTableWhenItsReadingFails) {
  const auto a = route(kEth1, "10.0.0.1", 100);
  system({a}, a);
  // Per the test's own note, the failing registration is the route one, so route_registered()
  // stays false until recovery registers it.
  make(1);  // the route registration fails at start
  start();
  EXPECT_FALSE(backend->route_registered());
  // Returns the wake time of the recovery thread's first sleep; advancing the clock to it wakes
  // that thread.
  const auto first = clock->await_sleep(0);

  const auto b = route(kEth2, "10.0.1.1", 5);
  system({route(kEth1, "10.0.0.1", 50), b}, b);
  // The next table read fails once, so the first recovery reading fails.
  backend->fail_table_reads(1, win::ERROR_NOT_ENOUGH_MEMORY);
  clock->advance_to(first);
  const auto second = clock->await_sleep(1);
  // After the failed reading, the recovery thread sleeps again, one kRecoveryInterval after the
  // first wake.
  EXPECT_EQ(second - first, kRecoveryInterval);
  // The failed reading changed nothing.
  EXPECT_TRUE(heard.take().empty());
  EXPECT_EQ(best_v4(), "10.0.0.1 100");
  {
    const auto routes = manager->find_routes_by_luid(kEth1);
    ASSERT_EQ(std::distance(routes.begin(), routes.end()), 1);
    EXPECT_EQ(routes.begin()->second.m_metric, 100u);
  }
  // This reading succeeds. The new table is swapped in, and the differences from the kept one are
  // reported in table order.
  clock->advance_to(second);
  ASSERT_TRUE(heard.wait_for(2));
  EXPECT_EQ(heard.take(),
            (std::vector<std::string>{"changed 10.0.0.1 100>50", "added 10.0.1.1 5"}));
  EXPECT_EQ(best_v4(), "10.0.1.1 5");
  EXPECT_TRUE(backend->route_registered());
}

TEST_F(RouteManager, DestructionEndsTheRecoveryWait) {
  system({}, std::nullopt);
  make(1);
  start();
  // Waits until the recovery thread sleeps, so the destruction below has to end that wait rather
  // than a reading.
  clock->await_sleep(0);
  manager.reset();
  EXPECT_TRUE(heard.take().empty());
}

// A resolver whose neighbours never answer: a question with a deadline
// ahead waits until the test opens, and every question's deadline is
// written down as asked (the epoch for a question asked without waiting),
// whether or not it has passed by the time the question comes: on a loaded
// machine the shared 20 ms pass while the first question waits.
class SilentResolver final : public mac_resolver_intf {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // A null registrator means no late answer ever reaches the manager.
  std::shared_ptr<registrator_intf> register_mac_resolution_handler(
      mac_resolution_handler&) override {
    return nullptr;
  }
  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override {
    // Waits kMacAnswerWait from now, so a question asked this way always records a deadline ahead.
    return find_mac_for_ip_until(address, luid, std::chrono::steady_clock::now() + kMacAnswerWait);
  }
  ip::macaddr_lite find_mac_for_ip_until(const ip::addr&, const NET_LUID&,
                                         time_point deadline) override {
    std::unique_lock lock(mutex_);
    // Decides before recording, so a deadline that has already passed is still written down but
    // does not wait.
    const bool waits = deadline > std::chrono::steady_clock::now();
    deadlines_.push_back(deadline);
    if (waits) {
      ++waiting_;
      changed_.notify_all();
      // Every waiting question is held until set_open(true), whatever its deadline.
      changed_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    // Always empty: no gateway ever gets a physical address.
    return {};
  }
  // Waits (at most 10 s) until a question waits.
  bool await_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  std::vector<time_point> take_deadlines() {
    std::lock_guard lock(mutex_);
    return std::exchange(deadlines_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<time_point> deadlines_;
  int waiting_ = 0;
  bool open_ = false;
};

// Whether the questions were all asked first without waiting, then waited
// for together: one wait, not one per gateway.
bool asked_then_waited_once(const std::vector<SilentResolver::time_point>& deadlines,
                            std::size_t gateways) {
  // A round of n gateways holds 2n deadlines: the first n at the epoch, then n equal to one shared
  // future deadline. For example, 60 gateways give 60 epochs followed by 60 copies of one
  // deadline.
  if (deadlines.size() != 2 * gateways) return false;
  const SilentResolver::time_point asked{};
  return std::all_of(deadlines.begin(), deadlines.begin() + gateways,
                     [&](const auto& d) { return d == asked; }) &&
         std::all_of(deadlines.begin() + gateways, deadlines.end(),
                     [&](const auto& d) { return d == deadlines[gateways] && d != asked; });
}

// Gateway a on kEth1, plus 10.0.n.1 on the links with n from 2 to 60, make 60 silent gateways.
TEST_F(RouteManager, SilentGatewaysAreWaitedForOnceAndNeverUnderTheTablesLock) {
  const auto a = route(kEth1, "10.0.0.1", 100);
  std::vector<MIB_IPFORWARD_ROW2> routes{a};
  for (int n = 2; n <= 60; ++n) {
    const std::string gateway = "10.0." + std::to_string(n) + ".1";
    routes.push_back(route(kEth1 + (NET_LUID(n) << 24), gateway.c_str(), 100));
  }
  system(routes, a);
  auto silent = std::make_shared<SilentResolver>();
  route_manager_options options;
  options.ip_helper = backend;
  options.clock = clock;
  // The manager is built over the silent resolver instead of the fixture's, with the default
  // three-second unsettled bound.
  auto slow = std::make_unique<route_manager>(silent, nullptr, nullptr, options);
  const auto kept = slow->register_handler(heard);
  // Runs a lookup on another thread. Finishing within 10 s while a question waits shows that the
  // wait does not hold the writer side of the table's lock.
  const auto lookup_returns = [&] {
    auto lookup = std::async(std::launch::async, [&] {
      return slow->get_best_default_route_v4(false).get() != nullptr;
    });
    return lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };

  // Start reads the table: lookups go on meanwhile.
  std::thread starting([&] { slow->start().unlock(); });
  ASSERT_TRUE(silent->await_waiting());
  EXPECT_TRUE(lookup_returns());
  silent->set_open(true);
  starting.join();
  EXPECT_TRUE(asked_then_waited_once(silent->take_deadlines(), 60));

  // A new route whose gateway is silent: its record waits, lookups do not.
  silent->set_open(false);
  const auto b = route(kEth2 + (NET_LUID(99) << 24), "10.0.99.1", 5);
  routes.push_back(b);
  system(routes, b);
  EXPECT_TRUE(backend->fire_route(b, MibAddInstance));
  ASSERT_TRUE(silent->await_waiting());
  EXPECT_TRUE(lookup_returns());
  silent->set_open(true);
  slow->flush_ForTesting();
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"added 10.0.99.1 5", "best 2 10.0.99.1"}));
  // Drops the questions asked for b, so the lookups below are counted alone.
  silent->take_deadlines();

  // A lookup asks again for the gateways of its own routes still without a
  // physical address, with one wait, and for no other link's: 60 links
  // with silent gateways cost each lookup one question, not 61.
  { const auto range = slow->find_routes_by_luid(kEth1); }
  EXPECT_TRUE(asked_then_waited_once(silent->take_deadlines(), 1));
  { const auto range = slow->find_routes_by_luid(kEth1 + (NET_LUID(7) << 24)); }
  EXPECT_TRUE(asked_then_waited_once(silent->take_deadlines(), 1));
  // A link without routes asks and waits for nothing.
  { const auto range = slow->find_routes_by_luid(12345); }
  EXPECT_TRUE(silent->take_deadlines().empty());
  slow.reset();
}

}  // namespace
}  // namespace vrl::nevo
