/*
 * Tests adapter_network_event_notifier against a fake_world whose fake components supply adapters,
 * network-list entries, routes and connectivity grades, and whose counters and logs show what the
 * notifier asked of them. Builders turn a small number n into adapters, networks, change records
 * and routes, so ids, addresses and GUIDs stay predictable. Recorder turns each handler callback
 * into one line of text, and tests compare those lines as vectors. The Notifier fixture builds the
 * notifier over the world and registers the recorder; its start() forgets the start-up calls, so
 * each test sees only the calls its own events cause. Tests drive events by calling world methods
 * and read handler.calls straight afterwards. Concurrency tests use latches, hooks,
 * sleeping-thread checks and a gated connectivity checker to hold the notifier at a chosen point.
 */
#include "netenv/monitor/adapter_network_event_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/registry/registry_hklm.h"
#include "netenv/monitor/testing/fake_components.h"
#include "netenv/network_list_keys.h"
#include "netenv/storage_exceptions.h"
#include "netenv/testing/thread_state.h"
#include "netenv/testing/trace_recorder.h"
#include "platform/local_filetime.h"
#include "platform/network_class_names.h"
#include "platform/testing/registry_testing.h"
#include "platform/thread_cancel.h"
#include "platform/unicode.h"

namespace vrl::nevo {
namespace {

namespace flags = profile_change_flags;
using testing::fake_world;

// Turns an address literal into ip::addr, so records and routes can spell addresses inline.
ip::addr a(const char* text) { return ip::addr::from_string(text); }

// Tests tell GUIDs apart by Data1 alone: network n has Data1 n, adapter n has 0x100+n and its
// connection 0x1000 plus that. For the n used here (networks up to 99, adapters up to 21) the
// three ranges never meet.
win::GUID id(std::uint32_t n) {
  win::GUID g;
  g.Data1 = n;
  return g;
}

// Adapter n: GUID 0x100+n, LUID n, 10.0.n.2/24, interface metrics 25.
adapter_record adapter(std::uint8_t n) {
  adapter_record r;
  r.is_connected = true;
  r.adapter_name = "eth" + std::to_string(n);
  r.guid = id(0x100 + n);
  r.luid = n;
  // The adapter's MAC ends in n. A route built with the same number as its mac argument therefore
  // names that adapter's MAC, and the on-link case in PreferredRouteRules expects adapter 1's own
  // MAC.
  r.physical_address = testing::mac_ending(n);
  r.ipv4.metric = 25;
  r.ipv6.metric = 25;
  const std::string v4 = "10.0." + std::to_string(n) + ".2";
  r.ipv4.addresses.insert({a(v4.c_str()), a("255.255.255.0"), {}, {}});
  return r;
}

void add_ipv6(adapter_record& r, const char* address) {
  r.ipv6.addresses.insert({a(address), {}, {}});
}

// The connection id derives only from the adapter GUID, so the same adapter always gives the same
// connection id. A change record can name a connection without holding the network that owns it.
VrlWinNLMConnection connection_on(const adapter_record& r) {
  VrlWinNLMConnection c;
  c.m_AdapterID = r.guid;
  c.m_ConnectionID = id(0x1000 + r.guid.Data1);
  return c;
}

// kind becomes m_NetworkClass (2 by default; tests pass 1 for a temporary network and 3 for an
// unidentified one). An empty name gives "net<n>", which appears in "added" lines. Each adapter in
// `on` becomes a connection tied to this network id.
VrlWinNLMNetwork network(std::uint32_t n, const std::vector<adapter_record>& on = {},
                         std::int32_t kind = 2, std::wstring name = {}) {
  VrlWinNLMNetwork net;
  net.m_NetID = id(n);
  net.m_Name = name.empty() ? L"net" + std::to_wstring(n) : std::move(name);
  net.m_NetworkClass = kind;
  net.m_Category = vwncPrivate;
  for (const auto& r : on) {
    auto c = connection_on(r);
    c.m_NetworkID = net.m_NetID;
    net.m_Connections.push_back(c);
  }
  return net;
}

// A connection id is set only when a connection is named. Network-level changes such as NetAdded
// or NameChange leave it default.
VrlWinNLMChangeData change(std::int32_t type, const VrlWinNLMNetwork& n,
                           const adapter_record* connection = nullptr) {
  VrlWinNLMChangeData c;
  c.m_ChangeType = type;
  c.m_Network = n;
  if (connection) c.m_ConnectionID = connection_on(*connection).m_ConnectionID;
  return c;
}

// A default route through adapter r.
route_record route(const adapter_record& r, const char* gateway, std::uint32_t metric,
                   std::uint8_t mac = 0) {
  route_record rr;
  rr.luid = r.luid;
  rr.m_index = static_cast<std::uint32_t>(r.luid);
  rr.m_interface_guid = r.guid;
  rr.m_next_hop = a(gateway);
  rr.m_metric = metric;
  // A mac of 0 leaves the router MAC empty, so 0 means "no MAC" in the route cases.
  if (mac) rr.m_router_mac = testing::mac_ending(mac);
  return rr;
}

// Preferred-profile callbacks can pass a null pointer, which prints as "null".
std::string profile_id(const network_profile* p) {
  return p ? std::to_string(p->network_id.Data1) : "null";
}

// Every callback as one line of text.
struct Recorder : adapter_network_change_handler {
  std::vector<std::string> calls;
  // Runs after each line is recorded, on the thread that delivered the callback. Tests use it to
  // block inside a callback or to query the notifier during one.
  std::function<void(const std::string&)> hook;

  void note(std::string line) {
    calls.push_back(line);
    if (hook) hook(line);
  }
  void on_started() override { note("started"); }
  void on_network_added(const network_profile& p) override {
    // The friendly name is part of the line, so a rename applied in the same batch shows up in the
    // "added" line.
    note("added " + profile_id(&p) + " " + to_utf8(p.network_friendly_name));
  }
  void on_network_removed(const network_profile& p) override { note("removed " + profile_id(&p)); }
  void on_temporary_network_added(const network_profile& p) override {
    note("temporary added " + profile_id(&p));
  }
  void on_temporary_network_removed(const network_profile& p) override {
    note("temporary removed " + profile_id(&p));
  }
  void on_network_changed_from(const network_profile_snapshot& before, const network_profile& p,
                               std::uint32_t f, const win::GUID& adapter_id) override {
    // Format: "from <before id> <profile id> <flags> <adapter Data1>". In these tests it is
    // followed at once by the "changed" line of the same profile.
    note("from " + std::to_string(before.network_id.Data1) + " " + profile_id(&p) + " " +
         std::to_string(f) + " " + std::to_string(adapter_id.Data1));
  }
  void on_network_changed(const network_profile& p, std::uint32_t f,
                          const win::GUID& adapter_id) override {
    note("changed " + profile_id(&p) + " " + std::to_string(f) + " " +
         std::to_string(adapter_id.Data1));
  }
  void on_internet_connectivity_changed(const connectivity_pair& pair) override {
    // Each family's grade prints as its enum's integer value, e.g. "connectivity 500 100".
    note("connectivity " + std::to_string(static_cast<int>(pair.ipv4)) + " " +
         std::to_string(static_cast<int>(pair.ipv6)));
  }
  void on_preferred_ipv4_network_changed(const network_profile* p) override {
    note("preferred4 " + profile_id(p));
  }
  void on_preferred_ipv6_network_changed(const network_profile* p) override {
    note("preferred6 " + profile_id(p));
  }
};

// Builds the expected "changed" line. Passing {} as the adapter gives the line for a call that
// names no adapter.
std::string changed_line(std::uint32_t network, std::uint32_t f, const adapter_record& r) {
  return "changed " + std::to_string(network) + " " + std::to_string(f) + " " +
         std::to_string(r.guid.Data1);
}

// The word of `line` at `index` (from 0), split at spaces.
std::string word(const std::string& line, std::size_t index) {
  // Example: word("from 1 2 3", 2). Step one finds the space at 4 and sets start to 5; step two
  // finds the space at 6 and sets start to 7. substr(7, 8 - 7) then gives "2".
  std::size_t start = 0;
  for (std::size_t i = 0; i < index && start != std::string::npos; ++i) {
    start = line.find(' ', start);
    if (start != std::string::npos) ++start;
  }
  // An index past the last word gives an empty string, so is_report's comparisons fail instead of
  // throwing.
  if (start == std::string::npos) return {};
  // For the last word find returns npos, and substr clamps the length to the end of the line.
  return line.substr(start, line.find(' ', start) - start);
}

// `calls` with each run of profile reports in the order of the network
// ids. One event tells its changed profiles in no set order; a report is a
// "from" line followed at once by the "changed" line of the same profile,
// and a pair torn apart is left where it is, so that a comparison shows it.
std::vector<std::string> in_profile_order(const std::vector<std::string>& calls) {
  using report = std::pair<std::string, std::string>;
  // A pair counts as a report only if the "from" line's profile id (word 2) equals the "changed"
  // line's id (word 1).
  const auto is_report = [&](std::size_t i) {
    return i + 1 < calls.size() && word(calls[i], 0) == "from" &&
           word(calls[i + 1], 0) == "changed" && word(calls[i], 2) == word(calls[i + 1], 1);
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < calls.size()) {
    std::vector<report> run;
    // Collects consecutive report pairs, stepping two lines at a time, until a line breaks the
    // run.
    for (; is_report(i); i += 2) run.emplace_back(calls[i], calls[i + 1]);
    // Sorts numerically, so profile 10 comes after profile 2. The sort is stable, so reports of
    // one profile keep their order.
    std::stable_sort(run.begin(), run.end(), [](const report& x, const report& y) {
      return std::stoul(word(x.first, 2)) < std::stoul(word(y.first, 2));
    });
    for (report& r : run) {
      out.push_back(std::move(r.first));
      out.push_back(std::move(r.second));
    }
    // When no report starts at i, the single line is copied unchanged. This also moves i forward
    // on every pass of the loop.
    if (run.empty()) out.push_back(calls[i++]);
  }
  return out;
}

class Notifier : public ::testing::Test {
 protected:
  // Uses the current world and options, so a test that replaces world or sets options must do so
  // before make(). fake_components shares the world with the test.
  void make() {
    notifier = std::make_unique<adapter_network_event_notifier>(
        nullptr, traces.channel(), std::make_shared<testing::fake_components>(world), options);
    // The returned token keeps the handler registered while any copy of it lives (see
    // ReleasingEveryCopyOfARegistrationStopsTheCalls).
    registration = notifier->register_handler(handler);
  }
  // Made, started, and the start's calls forgotten.
  void start() {
    make();
    notifier->start();
    // Drops "started" and any other start-up calls, so expectations list only the test's own
    // events.
    handler.calls.clear();
  }
  // handler is declared after notifier, so member destruction would end the handler before the
  // notifier. Resetting the registration and notifier here removes both while handler and world
  // still exist.
  void TearDown() override {
    registration.reset();
    notifier.reset();
  }
  // A missing profile fails the test but still returns an empty profile, so the test can go on.
  // Copying the profile out releases the handle find_profile returned.
  network_profile profile(std::uint32_t n) {
    const auto p = notifier->find_profile(id(n));
    EXPECT_TRUE(p) << n;
    return p ? *p : network_profile{};
  }
  // True if any trace entry at exactly `level` has a text containing `text`.
  bool traced(std::uint32_t level, const std::string& text) {
    for (const auto& e : traces.entries()) {
      if (e.level != level) continue;
      for (const auto& t : e.texts)
        if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first so it is destroyed last; the notifier receives its channel.
  testing::TraceRecorder traces;
  std::shared_ptr<fake_world> world = std::make_shared<fake_world>();
  notifier_options options;
  std::unique_ptr<adapter_network_event_notifier> notifier;
  Recorder handler;
  std::shared_ptr<void> registration;
};

// --- queries, start and handlers ----------------------------------------

TEST_F(Notifier, QueriesFilterByConnectivityAndFamily) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  // These tests use key 2 for IPv4 best routes and 23 for IPv6 ones.
  world->set_best(2, route(e1, "10.0.1.1", 10));
  // Network 2 has no connections, so its connectivity pair stays default.
  world->networks = {network(1, {e1}), network(2)};
  start();

  const auto ids = [&](connectivity_e minimum) {
    std::vector<std::uint32_t> seen;
    notifier->for_each_profile(
        [&](const network_profile& p) { seen.push_back(p.network_id.Data1); }, minimum);
    return seen;
  };
  // With minimum NONE only network 1 is listed. DISCONNECTED also lists network 2, whose pair is
  // all default.
  EXPECT_EQ(ids(connectivity_e::NONE), std::vector<std::uint32_t>{1});
  EXPECT_EQ(ids(connectivity_e::DISCONNECTED), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(profile(1).connectivity,
            (connectivity_pair{connectivity_e::LOCAL_NETWORK, connectivity_e::NONE}));
  EXPECT_EQ(profile(2).connectivity, connectivity_pair{});
  // Profile 1 passes the filter, so the empty callable is invoked, and its std::bad_function_call
  // reaches the caller of for_each_profile.
  EXPECT_THROW(notifier->for_each_profile({}, connectivity_e::NONE), std::bad_function_call);

  // Of the three keys tried, only 7 finds a preferred profile, profile 1.
  EXPECT_FALSE(notifier->get_preferred_profile(0));
  EXPECT_EQ(notifier->get_preferred_profile(7)->network_id, id(1));
  EXPECT_FALSE(notifier->get_preferred_profile(23));
  const auto unknown = notifier->find_profile(id(99));
  EXPECT_FALSE(unknown);
  // An unknown id returns an empty handle that holds no lock.
  EXPECT_FALSE(unknown.owns_lock());
  EXPECT_EQ(notifier->find_adapter(e1.guid)->luid, e1.luid);
  EXPECT_EQ(notifier->get_internet_connectivity(true).ipv4, connectivity_e::LOCAL_NETWORK);
  // After the call with true, the world has counted exactly one recheck.
  EXPECT_EQ(world->read(world->rechecks), 1);

  notifier->set_network_name(id(2), L"renamed");
  // The name is written through to the world's list; index 1 is network 2.
  EXPECT_EQ(world->networks[1].m_Name, L"renamed");
  EXPECT_THROW(notifier->set_network_category(id(99), 1), std::out_of_range);

  // A second start changes nothing and hands out the held mutex.
  const auto lock = notifier->start();
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(Notifier, HandlerExceptionsAreTracedByKindAndTheNextHandlerStillRuns) {
  struct Thrower : adapter_network_change_handler {
    std::function<void()> raise;
    // Only on_started throws, so start() exercises every kind of exception.
    void on_started() override { raise(); }
  };
  const struct {
    std::function<void()> raise;
    // For the thrown int, text is empty and no level is checked; the case only shows that the next
    // handler still runs.
    int level;  // 0: not traced
    std::string text;
  } cases[] = {
      {[] { throw exceptions::nevo::storage::network_doesnt_exist(); }, 0,
       "Network with requested ID"},
      {[] { throw exceptions::nevo::storage::not_enough_informations(); }, 5,
       "not enough informations"},
      {[] { throw exceptions::error(5, "store failed"); }, 2, "store failed"},
      {[] { throw std::runtime_error("plain failure"); }, 2, "plain failure"},
      {[] { throw 7; }, 2, ""},
  };
  // Each case gets a fresh world, trace recorder and notifier, so traces of one case cannot count
  // in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TraceRecorder recorder;
    world = std::make_shared<fake_world>();
    adapter_network_event_notifier n(nullptr, recorder.channel(),
                                     std::make_shared<testing::fake_components>(world));
    Thrower thrower;
    thrower.raise = c.raise;
    Recorder next;
    const auto r1 = n.register_handler(thrower);
    const auto r2 = n.register_handler(next);
    n.start();
    // The thrower is registered first, and the second handler still hears "started" whatever was
    // thrown.
    EXPECT_EQ(next.calls, std::vector<std::string>{"started"});
    std::vector<std::uint32_t> levels;
    for (const auto& e : recorder.entries()) {
      for (const auto& t : e.texts)
        if (!c.text.empty() && t.find(c.text) != std::string::npos) levels.push_back(e.level);
    }
    if (c.level == 0) {
      EXPECT_TRUE(levels.empty());
    } else if (!c.text.empty()) {
      EXPECT_EQ(levels, std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.level)});
    }
  }
}

TEST_F(Notifier, ReleasingEveryCopyOfARegistrationStopsTheCalls) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  start();
  // The copy keeps the registration alive after the fixture's pointer is reset.
  auto copy = registration;
  registration.reset();
  // Heard through the copy alone.
  world->network_changes({change(NetAdded, network(1, {e1}))});
  const std::size_t heard = handler.calls.size();
  EXPECT_GT(heard, 0u);
  // Releasing the last copy ends the calls: network 2's addition adds no line.
  copy.reset();
  world->network_changes({change(NetAdded, network(2, {e1}))});
  EXPECT_EQ(handler.calls.size(), heard);
}

TEST_F(Notifier, AFailedStartLeavesTheCreatedStateAndALaterStartWorks) {
  const auto e1 = adapter(1);
  for (const std::string failing : {"adapters", "networks", "routes", "checker", "profiles"}) {
    SCOPED_TRACE(failing);
    world = std::make_shared<fake_world>();
    world->put_adapter(e1);
    world->networks = {network(1, {e1})};
    // "profiles" fails differently: the check of the adapter's address fails while the first
    // profiles are built.
    if (failing == "profiles") {
      world->failing_checks.insert("10.0.1.2");
    } else {
      world->fail_start = failing;
    }
    make();
    EXPECT_ANY_THROW(notifier->start());
    EXPECT_FALSE(notifier->is_started());
    EXPECT_FALSE(notifier->find_profile(id(1)));
    // The counters are the same whichever step fails: two builds, four live components and four
    // live registrations. A failure at any step leaves the same state.
    EXPECT_EQ(world->read(world->builds), 2);
    EXPECT_EQ(world->read(world->live_components), 4);
    EXPECT_EQ(world->read(world->live_registrations), 4);
    EXPECT_TRUE(handler.calls.empty());

    // The failing check stays in the set after the failed start. It is cleared under the world's
    // mutex because the notifier's components share the world.
    world->read(world->failing_checks);
    {
      std::lock_guard lock(world->mutex);
      world->failing_checks.clear();
    }
    // The same notifier starts successfully after a failure.
    notifier->start();
    EXPECT_TRUE(notifier->is_started());
    EXPECT_EQ(handler.calls, std::vector<std::string>{"started"});
    EXPECT_EQ(profile(1).connections.size(), 1u);
    // Events reach the rebuilt components' handler.
    world->network_changes({change(NetAdded, network(2))});
    EXPECT_EQ(handler.calls.back(), "added 2 net2");
    registration.reset();
    notifier.reset();
    handler.calls.clear();
    // Once registration and notifier are gone, the world holds no registrations.
    EXPECT_EQ(world->read(world->live_registrations), 0);
  }
}

// The first list's profiles are built one network at a time, each asking
// the components again; the cancel of the thread that starts the notifier
// ends them between two, and the start fails with error 995 as any failed
// start does.
TEST_F(Notifier, TheStartingThreadsCancelEndsTheFirstProfilesBetweenTwo) {
  const auto e1 = adapter(1), e2 = adapter(2), e3 = adapter(3);
  for (const auto& e : {e1, e2, e3}) world->put_adapter(e);
  world->networks = {network(1, {e1}), network(2, {e2}), network(3, {e3})};
  make();
  // A profile's connection asks for its address's check.
  const platform::scoped_thread_cancel cancel(
      [&] { return !world->read(world->added_checks).empty(); });
  int code = 0;
  try {
    notifier->start();
  } catch (const exceptions::error& e) {
    code = e.code();
  }
  EXPECT_EQ(code, 995);
  // Exactly one check was added, so the build stopped before the second network's profile.
  EXPECT_EQ(world->read(world->added_checks).size(), 1u);
  EXPECT_FALSE(notifier->is_started());
}

// Only a started notifier has checks to wait for: the checker's.
TEST_F(Notifier, AWaitForTheConnectivityChecksIsTheCheckersOnceStarted) {
  // An hour away, so only the notifier's own result can end either wait early.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  make();
  // Before start there is nothing to wait for: false at once, and the world is never asked.
  EXPECT_FALSE(notifier->await_connectivity_checks(far, {}));
  EXPECT_EQ(world->read(world->awaited_checks), 0);
  notifier->start();
  EXPECT_TRUE(notifier->await_connectivity_checks(far, {}));
  EXPECT_EQ(world->read(world->awaited_checks), 1);
}

TEST_F(Notifier, EventsBeforeStartChangeNothing) {
  const auto e1 = adapter(1);
  make();
  // The world delivers these events, but an unstarted notifier builds no profiles and makes no
  // calls.
  world->adapter_added(e1);
  world->network_changes({change(NetAdded, network(1, {e1}))});
  world->best_route_changed(route(e1, "10.0.1.1", 1), 2);
  EXPECT_FALSE(notifier->find_profile(id(1)));
  EXPECT_TRUE(handler.calls.empty());
}

// --- profiles -------------------------------------------------------------

TEST_F(Notifier, ADuplicateNetworkIdInTheFirstListLeavesNoLinkBehind) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  // Network 1 appears twice with different adapters. Only the first entry's connection (e1) is
  // kept, and e2's connection belongs to network 3 alone.
  world->networks = {network(1, {e1}), network(1, {e2}), network(3, {e2})};
  start();
  ASSERT_EQ(profile(1).connections.size(), 1u);
  EXPECT_EQ((*profile(1).connections.begin())->adapter.guid, e1.guid);
  // e2's connection belongs to network 3 only.
  const auto c2 = *profile(3).connections.begin();
  ASSERT_EQ(c2->profiles.size(), 1u);
  EXPECT_EQ(c2->profiles.begin()->network_id, id(3));

  // Deleting network 3 drops e2's connection: its events reach no profile.
  world->network_changes({change(NetDeleted, network(3, {e2}))});
  EXPECT_EQ(handler.calls, std::vector<std::string>{"removed 3"});
  handler.calls.clear();
  auto e2b = e2;
  e2b.dns_suffix = L"changed.test";
  world->adapter_changed(e2, e2b);
  world->connectivity_changed({{connectivity_e::INTERNET, a("10.0.2.2"), e2.guid}},
                              {{connectivity_e::INTERNET, a("10.0.2.2"), e2.guid}});
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(Notifier, PreferredRouteRules) {
  struct route_case {
    const char* name;
    std::function<void(fake_world&, const adapter_record&, const adapter_record&)> routes;
    std::uint8_t expected_adapter;
    std::uint32_t expected_metric;
    std::uint8_t expected_mac;  // 0: none
  };
  // Each expected metric is the route metric plus the interface metric 25 set by adapter(), e.g.
  // 50 + 25 = 75 and 90 + 25 = 115.
  const route_case cases[] = {
      {"best default route on the second connection beats a smaller metric",
       [](fake_world& w, const adapter_record& x, const adapter_record& y) {
         w.put_route(route(x, "10.0.1.1", 1));
         // The best route (key 2) is on e2 and wins even though e1's route metric of 1 is smaller.
         w.set_best(2, route(y, "10.0.2.1", 50));
       },
       2, 75, 0},
      {"equal prefix and metric: the router MAC wins",
       [](fake_world& w, const adapter_record& x, const adapter_record& y) {
         w.put_route(route(x, "10.0.1.1", 10));
         // Same metric on both adapters; only e2's route carries a router MAC (ending 9), and that
         // one wins.
         w.put_route(route(y, "10.0.2.1", 10, 9));
       },
       2, 35, 9},
      {"a full tie keeps the first connection in GUID order",
       [](fake_world& w, const adapter_record& x, const adapter_record& y) {
         w.put_route(route(x, "10.0.1.1", 10));
         w.put_route(route(y, "10.0.2.1", 10));
       },
       1, 35, 0},
      {"a longer prefix beats a smaller metric",
       [](fake_world& w, const adapter_record& x, const adapter_record& y) {
         w.put_route(route(x, "10.0.1.1", 1));
         auto half = route(y, "10.0.2.1", 90);
         // The route helper leaves the prefix length at its default. A prefix length of 1 counts
         // as longer and wins over e1's metric of 1.
         half.m_prefix_length = 1;
         w.put_route(half);
       },
       2, 115, 0},
      {"an on-link route takes the adapter's own address",
       [](fake_world& w, const adapter_record& x, const adapter_record&) {
         w.put_route(route(x, "0.0.0.0", 10));
       },
       1, 35, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<fake_world>();
    const auto e1 = adapter(1), e2 = adapter(2);
    world->put_adapter(e1);
    world->put_adapter(e2);
    c.routes(*world, e1, e2);
    // Both adapters are connections of one network, so the choice is made among that profile's
    // connections.
    world->networks = {network(1, {e1, e2})};
    start();
    const auto p = profile(1);
    ASSERT_TRUE(p.preferred_route_ipv4.connection);
    EXPECT_EQ(p.preferred_route_ipv4.connection->adapter.luid, c.expected_adapter);
    EXPECT_EQ(p.preferred_route_ipv4.metric, c.expected_metric);
    EXPECT_EQ(p.preferred_route_ipv4.router_mac,
              c.expected_mac ? testing::mac_ending(c.expected_mac) : ip::macaddr_lite{});
    // No adapter has an IPv6 address or route, so the IPv6 route stays empty and the IPv6 grade
    // NONE.
    EXPECT_TRUE(p.preferred_route_ipv6.empty());
    EXPECT_EQ(p.connectivity.ipv6, connectivity_e::NONE);
    // Drops the handler and notifier before the next case replaces the world.
    registration.reset();
    notifier.reset();
  }
}

TEST_F(Notifier, AnUnidentifiedNetworkThroughTheCompanyVpnIsNamedFromItsConnections) {
  auto vpn = adapter(1);
  vpn.is_company_vpn = true;
  vpn.dns_suffix = L"corp.test";
  world->put_adapter(vpn);
  world->set_best(2, route(vpn, "10.0.1.1", 1));
  // Kind 3 with the unidentified-network name marks the network's name as generic.
  world->networks = {network(1, {vpn}, 3, platform::nlm::kUnidentifiedNetworkName)};
  start();
  const auto p = profile(1);
  EXPECT_TRUE(p.has_generic_name);
  // The display name comes from the connection adapter's DNS suffix; the friendly name adds the
  // unidentified name in parentheses.
  EXPECT_EQ(p.display_name, L"corp.test");
  EXPECT_EQ(p.network_friendly_name, L"corp.test (Unidentified network)");
}

TEST_F(Notifier, OverallConnectivityWithoutAPreferredIpv6ProfileIsNone) {
  auto e1 = adapter(1);
  add_ipv6(e1, "2001:db8:1::2");
  world->put_adapter(e1);
  world->set_grade("2001:db8:1::2", connectivity_e::INTERNET_NO_DNS);
  // Grade and route exist, but no key-23 best route is set.
  world->put_route(route(e1, "2001:db8:1::1", 10));  // not the best: no preferred profile
  world->networks = {network(1, {e1}), network(2)};
  start();
  EXPECT_EQ(profile(1).connectivity.ipv6, connectivity_e::INTERNET_NO_DNS);
  EXPECT_EQ(profile(2).connectivity.ipv6, connectivity_e::DISCONNECTED);
  // Profile 1 is graded INTERNET_NO_DNS, yet the overall IPv6 grade is NONE because no preferred
  // IPv6 profile exists.
  EXPECT_EQ(notifier->get_internet_connectivity(false).ipv6, connectivity_e::NONE);
}

TEST_F(Notifier, NetworkTimesAreSecondsSince1970) {
  const std::int64_t seconds = 1'700'000'000;
  // FILETIME counts 100-nanosecond ticks, so seconds × 10,000,000 plus the epoch constant gives
  // the tick value.
  const std::int64_t ticks = seconds * 10'000'000 + win::FILETIME_UNIX_EPOCH;
  // Split into the low and high 32-bit halves of the FILETIME.
  const win::FILETIME utc{static_cast<win::DWORD>(ticks), static_cast<win::DWORD>(ticks >> 32)};
  auto n = network(1);
  // The network list holds local time, so the notifier must convert back to UTC to get `seconds`.
  n.m_TimeConnected = platform::filetime_to_local_filetime(utc);
  world->networks = {n};
  start();
  // The network gives no creation time, so it stays 0.
  EXPECT_EQ(profile(1).date_time_record_created, 0);
  EXPECT_EQ(profile(1).date_time_connected, seconds);
}

// --- network list changes -------------------------------------------------

TEST_F(Notifier, AConnectionWaitsForItsAdapterAndJoinsTheProfile) {
  const auto e1 = adapter(1);
  start();
  // e1 is not yet known to the world, so the profile is created without that connection.
  world->network_changes({change(NetAdded, network(1, {e1}))});
  EXPECT_TRUE(profile(1).connections.empty());
  handler.calls.clear();

  const int lookups = world->read(world->adapter_lookups);
  // Delivered on another thread, because the notifier blocks there waiting for e1 to appear.
  std::thread delivery(
      [&] { world->network_changes({change(NetConnectivityAdded, network(1, {e1}), &e1)}); });
  {
    std::unique_lock lock(world->mutex);
    // A rising lookup count shows the notifier has asked for e1 and is now waiting.
    world->changed.wait(lock, [&] { return world->adapter_lookups > lookups; });
  }
  // Adding the adapter ends that wait; the join then lets the delivery finish.
  world->adapter_added(e1);
  delivery.join();

  const std::uint32_t f = flags::connection_added | flags::connectivity;
  EXPECT_EQ(handler.calls,
            (std::vector<std::string>{
                "from 1 1 " + std::to_string(f) + " " + std::to_string(e1.guid.Data1),
                changed_line(1, f, e1), "connectivity 100 100"}));
  EXPECT_EQ(profile(1).connections.size(), 1u);
  EXPECT_EQ(profile(1).connectivity.ipv4, connectivity_e::NONE);
}

TEST_F(Notifier, AnAdapterThatNeverArrivesEndsTheWaitAfterTheBound) {
  // A short bound keeps this test fast; the wait then gives up.
  options.adapter_arrival_timeout = std::chrono::milliseconds(20);
  const auto e1 = adapter(1);
  world->networks = {network(1)};
  start();
  world->network_changes({change(NetConnectivityAdded, network(1, {e1}), &e1)});
  EXPECT_TRUE(handler.calls.empty());
  // The giving-up is traced at level 2 with the adapter's GUID text.
  EXPECT_TRUE(traced(2, guid_to_string(e1.guid)));
  EXPECT_TRUE(profile(1).connections.empty());
  // The next change is processed as usual.
  world->network_changes({change(NameChange, network(1, {}, 2, L"office"))});
  // The connection is dropped, but the notifier still processes the next change of the same
  // network.
  EXPECT_EQ(handler.calls.back(), changed_line(1, flags::name | flags::display_name, {}));
}

TEST_F(Notifier, DestructionEndsAWaitForAnAdapter) {
  const auto e1 = adapter(1);
  world->networks = {network(1)};
  start();
  const int lookups = world->read(world->adapter_lookups);
  std::thread delivery(
      [&] { world->network_changes({change(NetConnectivityAdded, network(1, {e1}), &e1)}); });
  {
    std::unique_lock lock(world->mutex);
    // Waits until the delivery thread is blocked in the notifier's wait for e1.
    world->changed.wait(lock, [&] { return world->adapter_lookups > lookups; });
  }
  registration.reset();
  notifier.reset();  // with a 30-second bound, only the stop ends the wait
  delivery.join();
  // The stop ended the wait, and no callback was made.
  EXPECT_TRUE(handler.calls.empty());
}

// Destruction stops the notifier before it releases anything: an event
// that reached the notifier meanwhile (here a best-route change waiting for
// the mutex, which a handler call holds) changes nothing, and no handler
// call starts once the destruction has begun, although the handler stays
// registered throughout.
TEST_F(Notifier, DestructionStopsTheEventsFirstAndNoHandlerCallStartsAfterIt) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  const auto r1 = route(e1, "10.0.1.1", 10), r2 = route(e2, "10.0.2.1", 10);
  world->put_route(r1);
  world->put_route(r2);
  world->set_best(2, r1);
  world->networks = {network(1, {e1}), network(2, {e2})};
  start();

  std::latch in_call(1), finish_call(1);
  // Blocks the thread that delivers network 3's addition inside its own callback, until
  // finish_call opens.
  handler.hook = [&](const std::string& line) {
    if (line != "added 3 net3") return;
    in_call.count_down();
    finish_call.wait();
  };
  std::thread network_event([&] { world->network_changes({change(NetAdded, network(3))}); });
  // From here on, the callback is in progress.
  in_call.wait();
  std::atomic<pid_t> route_thread{0}, destroyer{0};
  std::thread route_event([&] {
    // Records the kernel thread id so wait_until_sleeping can see this thread block.
    route_thread = testing::kernel_thread_id();
    world->best_route_changed(r2, 2);
  });
  while (route_thread == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::wait_until_sleeping(route_thread));  // waits for the notifier mutex
  std::thread destruction([&] {
    destroyer = testing::kernel_thread_id();
    // Destruction begins while the callback still runs.
    notifier.reset();
  });
  while (destroyer == 0) std::this_thread::yield();
  // The destroying thread must also be blocked before the callback is released.
  EXPECT_TRUE(testing::wait_until_sleeping(destroyer));
  // Releases the callback; the blocked route event and the destruction then go on.
  finish_call.count_down();
  network_event.join();
  route_event.join();
  destruction.join();
  // r2's best-route change produced no preferred4 or connectivity call.
  EXPECT_EQ(handler.calls, std::vector<std::string>{"added 3 net3"});
  EXPECT_EQ(world->read(world->live_registrations), 0);
}

// A batch of network changes ends at its next change once destruction has
// begun: the second network's connection is never checked.
TEST_F(Notifier, DestructionEndsABatchOfNetworkChangesAtItsNextChange) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  start();
  std::latch in_check(1), finish_check(1);
  // Holds only the first network's check, leaving the batch in the middle of its first change.
  world->on_add_check = [&](const std::string& address) {
    if (address != "10.0.1.2") return;
    in_check.count_down();
    finish_check.wait();
  };
  std::thread batch([&] {
    world->network_changes(
        {change(NetAdded, network(1, {e1})), change(NetAdded, network(2, {e2}))});
  });
  in_check.wait();
  std::atomic<pid_t> destroyer{0};
  // Destruction begins while the first change's check is held.
  std::thread destruction([&] {
    destroyer = testing::kernel_thread_id();
    notifier.reset();
  });
  while (destroyer == 0) std::this_thread::yield();
  EXPECT_TRUE(testing::wait_until_sleeping(destroyer));
  finish_check.count_down();
  batch.join();
  destruction.join();
  // Only the first network's address was checked; the batch stopped before network 2's change.
  EXPECT_EQ(world->read(world->added_checks), std::vector<std::string>{"10.0.1.2"});
  // Not even network 1's addition was reported.
  EXPECT_TRUE(handler.calls.empty());
}

// The signatures of identified networks are read from the registry once for
// a batch, before it is applied (not once per network, under the notifier's
// mutex): a network of the batch finds its gateway's address there.
TEST_F(Notifier, TheSignaturesAreReadOnceForABatchOfIdentifiedNetworks) {
  // Registry writes go to a temporary store whose fault log records every call; listings counts
  // them below.
  registry_store::temporary_store store;
  const std::wstring signature = std::wstring(kUnmanagedSignaturesKey) + L"\\lab";
  // ProfileGuid is stored as the UTF-16LE text of network 2's GUID, followed by a two-byte
  // terminator.
  std::string guid_text = unicode::wide_to_utf16le(unicode::utf8_to_wide(guid_to_string(id(2))));
  guid_text.append(2, '\0');
  const std::uint8_t mac[] = {0x02, 0, 0x5e, 0, 0, 0x02};
  ASSERT_TRUE(registry::write_value_hklm(signature.c_str(), L"ProfileGuid", guid_text.data(),
                                         static_cast<std::uint32_t>(guid_text.size()), win::REG_SZ,
                                         win::KEY_WOW64_64KEY));
  // The gateway MAC is stored as binary under the same signature key.
  ASSERT_TRUE(registry::write_value_hklm(signature.c_str(), L"DefaultGatewayMac", mac, sizeof mac,
                                         win::REG_BINARY, win::KEY_WOW64_64KEY));
  start();
  const auto listings = [&] {
    std::size_t n = 0;
    for (const auto& c : store.faults().calls(registry_store::operation::list_subkeys))
      n += c.path.ends_with(L"Signatures\\Unmanaged");
    return n;
  };
  const std::size_t one_reading = listings();  // start() reads them once
  ASSERT_GT(one_reading, 0u);
  world->network_changes(
      {change(NetAdded, network(1)), change(NetAdded, network(2)), change(NetAdded, network(3))});
  // A batch of three networks costs the same number of listings as start did, not three times as
  // many.
  EXPECT_EQ(listings() - one_reading, one_reading);
  // Network 2's profile takes the gateway MAC from the signature whose ProfileGuid names it.
  EXPECT_EQ(mac_to_string(profile(2).gateway_mac), "02-00-5E-00-00-02");
}

TEST_F(Notifier, AnAddedNetworkRenamedInTheSameBatchIsOnlyAdded) {
  start();
  world->network_changes(
      {change(NetAdded, network(1)), change(NameChange, network(1, {}, 2, L"renamed"))});
  // The rename inside the same batch merges into a single "added" line that carries the new name.
  EXPECT_EQ(handler.calls, std::vector<std::string>{"added 1 renamed"});
}

TEST_F(Notifier, ADeletedTemporaryNetworkIsGoneWhenTheHandlerHearsOfIt) {
  // Kind 1 makes the network temporary, giving the temporary callbacks.
  world->networks = {network(1, {}, 1)};
  start();
  handler.hook = [&](const std::string&) {
    // Pushes directly instead of through note, so the hook does not run again for its own line.
    handler.calls.push_back(notifier->find_profile(id(1)) ? "found" : "gone");
  };
  world->network_changes({change(NetDeleted, network(1, {}, 1))});
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"temporary removed 1", "gone"}));
}

TEST_F(Notifier, ClassDomainAndConnectivityCodesChangeNothing) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  // Class 1 with a placeholder name. The changes below carry kind 2 and the name "x", and neither
  // is applied.
  world->networks = {network(1, {e1}, 1, L"Identifying...")};
  start();
  const auto before = profile(1);
  world->network_changes({change(NetDomainTypeChange, network(1, {e1}, 2, L"x")),
                          change(NetClassChange, network(1, {e1}, 2, L"x")),
                          change(NetConnectivityChanged, network(1, {e1}, 2, L"x"))});
  EXPECT_TRUE(handler.calls.empty());
  const auto after = profile(1);
  EXPECT_EQ(after.kind, before.kind);
  EXPECT_EQ(after.has_generic_name, before.has_generic_name);
  EXPECT_EQ(after.display_name, before.display_name);
}

TEST_F(Notifier, NameAndCategoryChangesAreMarked) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  world->networks = {network(1, {e1}, 2, L"office")};
  start();
  // The name has an embedded NUL at index 4 (length 9); the profile keeps only "home".
  auto renamed = network(1, {e1}, 2, std::wstring(L"home\0tail", 9));
  renamed.m_Category = vwncPublic;
  world->network_changes({change(NameChange, renamed), change(NetCategoryChange, renamed)});
  // The rename and the category change merge into one changed call carrying all three flags.
  EXPECT_EQ(handler.calls.back(),
            changed_line(1, flags::name | flags::display_name | flags::category, {}));
  EXPECT_EQ(profile(1).network_friendly_name, L"home");
  EXPECT_EQ(profile(1).display_name, L"home");
  EXPECT_EQ(profile(1).category, kCategoryPublic);
}

TEST_F(Notifier, ARemovedConnectionLeavesTheProfileAndThePreferredProfileGoesQuietly) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  world->set_best(2, route(e1, "10.0.1.1", 5));
  world->networks = {network(1, {e1})};
  start();
  ASSERT_TRUE(notifier->get_preferred_ipv4_profile());
  // Removes the best route and every route first, so no preferred route is left once the
  // connection goes.
  world->set_best(2, std::nullopt);
  world->clear_routes();
  world->network_changes({change(NetConnectivityDeleted, network(1, {e1}), &e1)});
  const std::uint32_t f = flags::connection_removed | flags::preferred_route | flags::connectivity;
  // Exactly three calls: the from/changed report and one connectivity call.
  ASSERT_EQ(handler.calls.size(), 3u);
  EXPECT_EQ(handler.calls[1], changed_line(1, f, e1));
  // Both families drop to the value printed as 0.
  EXPECT_EQ(handler.calls[2], "connectivity 0 0");
  EXPECT_FALSE(notifier->get_preferred_ipv4_profile());
  EXPECT_TRUE(profile(1).connections.empty());
  EXPECT_EQ(profile(1).connectivity, connectivity_pair{});
}

TEST_F(Notifier, AnEventThatThrowsLeavesNoCallsForTheNextOne) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  world->networks = {network(1, {e1})};
  start();
  {
    std::lock_guard lock(world->mutex);
    // Under the world's mutex, because the notifier's components read the same set.
    world->failing_checks.insert("10.0.2.2");
  }
  // The first change queues an added call, the second throws.
  world->network_changes({change(NetAdded, network(2, {e1})), change(NetAdded, network(3, {e2}))});
  // Nothing from the failed batch is published, including the addition of network 2 queued before
  // the throw.
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_FALSE(notifier->find_profile(id(3)));
  world->network_changes({change(NameChange, network(1, {e1}, 2, L"next"))});
  // The next event yields only its own rename report; nothing left over from the failed batch
  // comes with it.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"from 1 1 258 0", changed_line(1, 258, {})}));
}

// --- adapter, route and connectivity events --------------------------------

TEST_F(Notifier, AnAdapterBackUnchangedCausesNoCallAndAChangedOneDoes) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  world->networks = {network(1, {e1})};
  start();
  world->adapter_removed(e1);
  // An adapter that comes back with an identical record causes no call.
  world->adapter_added(e1);
  EXPECT_TRUE(handler.calls.empty());

  auto e1b = e1;
  e1b.dns_suffix = L"lab.test";
  world->adapter_removed(e1);
  world->adapter_added(e1b);
  // A different DNS suffix marks adapter_changed, and the profile's connection takes the new
  // record.
  EXPECT_EQ(handler.calls.back(), changed_line(1, flags::adapter_changed, e1));
  EXPECT_EQ((*profile(1).connections.begin())->adapter.dns_suffix, L"lab.test");
  // Each removal took the address's check away, once for each of the two removals.
  EXPECT_EQ(world->read(world->removed_checks), (std::vector<std::string>{"10.0.1.2", "10.0.1.2"}));
}

// An adapter's addresses go with it: the deletion of its route, which may
// come after its removal (another component's event), or while its
// removal takes its checks away (the named point: its address's check is
// removed), asks no check of them. Such a check would be a record that
// nothing removes, graded at once since no link holds its address, before
// the adapter comes back.
TEST_F(Notifier, ARouteEventOfARemovedAdapterAsksNoCheckOfItsAddresses) {
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "while its checks are removed" : "after its removal");
    // Starts each case with no notifier, so the previous case's notifier is gone before the world
    // is replaced.
    registration.reset();
    notifier.reset();
    world = std::make_shared<fake_world>();
    const auto e1 = adapter(1);
    const route_record r1 = route(e1, "10.0.1.1", 50);
    world->put_adapter(e1);
    world->put_route(r1);
    world->networks = {network(1, {e1})};
    start();
    // A route added on e1 makes the notifier ask for the check of e1's address.
    world->route_added(route(e1, "10.0.1.9", 60));
    EXPECT_EQ(world->read(world->added_checks).back(), "10.0.1.2");
    {
      const std::lock_guard lock(world->mutex);
      // Cleared under the world's mutex so the next expectation sees only checks added after this
      // point.
      world->added_checks.clear();
    }
    bool fired = false;
    if (during) {
      // Deletes the route from inside the first check removal; std::exchange makes sure this
      // happens only once.
      world->on_remove_check = [&](const std::string&) {
        if (!std::exchange(fired, true)) world->route_deleted(r1);
      };
    }
    world->adapter_removed(e1);
    if (!during) world->route_deleted(r1);
    EXPECT_EQ(fired, during);
    // In both orders, the route deletion added no check.
    EXPECT_EQ(world->read(world->added_checks), std::vector<std::string>{});
    world->on_remove_check = nullptr;
  }
}

// The checker's passes, held at a gate until the test opens it (or the
// executor is disabled); every address is graded INTERNET.
struct CheckGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int held = 0;  // passes waiting at the gate

  // Opens the gate for good: every pass waiting now and any later pass goes through.
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void await_held() {
    std::unique_lock lock(mutex);
    // Returns once at least one pass is waiting at the gate.
    changed.wait(lock, [&] { return held > 0; });
  }
};

class GatedExecutor final : public internet_connectivity_check_executor_intf {
 public:
  explicit GatedExecutor(CheckGate& gate) : gate_(gate) {}
  std::vector<connectivity_e>& check_internet_connectivity(std::vector<connectivity_e>& results,
                                                           const std::vector<ip::addr>& sources,
                                                           const connectivity_graded&) override {
    std::unique_lock lock(gate_.mutex);
    // Counts this pass as held and wakes await_held before blocking.
    ++gate_.held;
    gate_.changed.notify_all();
    gate_.changed.wait(lock, [&] { return gate_.open; });
    --gate_.held;
    // After the gate opens, every source gets INTERNET, one result per source.
    results.assign(sources.size(), connectivity_e::INTERNET);
    return results;
  }
  // Disabling opens the gate, so passes held when the executor is disabled do not block forever.
  void disable() override { gate_.release(); }
  check_refusals refusals() const override { return {}; }

 private:
  CheckGate& gate_;
};

class GatedChecker final : public internet_connectivity_checker {
 public:
  explicit GatedChecker(CheckGate& gate)
      : internet_connectivity_checker(nullptr, nullptr), gate_(gate) {}
  std::unique_ptr<internet_connectivity_check_executor_intf> create_connectivity_check_executor(
      std::shared_ptr<log::ILogger>, log::trace_channel*) override {
    return std::make_unique<GatedExecutor>(gate_);
  }

 private:
  CheckGate& gate_;
};

// The world's fakes with the system's checker over the gate.
class GatedCheckComponents final : public notifier_components {
 public:
  GatedCheckComponents(std::shared_ptr<fake_world> world, CheckGate& gate)
      : fakes_(std::move(world)), gate_(gate) {}
  std::shared_ptr<mac_resolver_intf> create_mac_resolver(std::shared_ptr<log::ILogger> logger,
                                                         log::trace_channel* channel) override {
    return fakes_.create_mac_resolver(std::move(logger), channel);
  }
  std::unique_ptr<adapter_manager_intf> create_adapter_manager(
      std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
      log::trace_channel* channel) override {
    return fakes_.create_adapter_manager(std::move(resolver), std::move(logger), channel);
  }
  std::unique_ptr<network_list_manager_intf> create_network_list_manager(
      std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) override {
    return fakes_.create_network_list_manager(std::move(logger), channel);
  }
  std::unique_ptr<route_manager_intf> create_route_manager(
      std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
      log::trace_channel* channel) override {
    return fakes_.create_route_manager(std::move(resolver), std::move(logger), channel);
  }
  std::unique_ptr<internet_connectivity_checker_intf> create_connectivity_checker(
      std::shared_ptr<log::ILogger>, log::trace_channel*) override {
    // The checker is initialized before being handed to the notifier.
    auto checker = std::make_unique<GatedChecker>(gate_);
    checker->initialize();
    return checker;
  }

 private:
  // Every other component comes from fake_components over the same world.
  testing::fake_components fakes_;
  CheckGate& gate_;
};

// The network list takes an adapter's connection away while its address's
// check is in flight (the named point: the check's pass is at the gate),
// the adapter staying, as a link made again that the list read before it
// was whole: the check's answer has no profile to go to, and a wait for
// the checks goes on until a network takes the connection again and the
// address's new check has answered. A connection that one batch moves to
// another network keeps its check, and the wait ends with its answer.
TEST_F(Notifier, AnAddressWhoseConnectionTheListTookAwayIsAwaitedUntilANetworkHasItAgain) {
  const auto e1 = adapter(1);
  const struct {
    const char* name;
    std::vector<VrlWinNLMChangeData> away, back;
    std::uint32_t network;  // the one holding the connection at the end
  } cases[] = {
      {"connection removed",
       {change(NetConnectivityDeleted, network(1, {e1}), &e1)},
       {change(NetConnectivityAdded, network(1, {e1}), &e1)},
       1},
      {"network deleted",
       {change(NetDeleted, network(1, {e1}))},
       {change(NetAdded, network(1, {e1}))},
       1},
      {"moved in one batch",
       {change(NetConnectivityDeleted, network(1, {e1}), &e1), change(NetAdded, network(2, {e1}))},
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registration.reset();
    notifier.reset();
    world = std::make_shared<fake_world>();
    // A fresh, closed gate for each case.
    CheckGate gate;
    world->put_adapter(e1);
    world->put_route(route(e1, "10.0.1.1", 10));
    world->set_best(2, route(e1, "10.0.1.1", 10));
    world->networks = {network(1, {e1})};
    // Built directly with the gated components and no handler. The fixture's registration is
    // already reset.
    notifier = std::make_unique<adapter_network_event_notifier>(
        nullptr, nullptr, std::make_shared<GatedCheckComponents>(world, gate));
    notifier->start();
    gate.await_held();
    // The list takes the connection away while that check is held.
    world->network_changes(c.away);
    gate.release();
    if (!c.back.empty()) {
      // Gone: no answer ends the wait, however long it is given.
      EXPECT_FALSE(notifier->await_connectivity_checks(
          std::chrono::steady_clock::now() + std::chrono::milliseconds(300), {}));
      // A network takes the connection again, which leads to a new check of the address.
      world->network_changes(c.back);
    }
    // The wait now ends with an answer, well within the one-minute bound.
    EXPECT_TRUE(notifier->await_connectivity_checks(
        std::chrono::steady_clock::now() + std::chrono::minutes(1), {}));
    // The gated executor grades every address INTERNET, so the holding network's pair shows it.
    EXPECT_EQ(profile(c.network).connectivity,
              (connectivity_pair{connectivity_e::INTERNET, connectivity_e::NONE}));
    notifier.reset();
  }
}

TEST_F(Notifier, TheModelKeepsOnlyWhatTheLiveNetworksUse) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  std::vector<adapter_record> unused;
  // Twenty adapters, 2 to 21, that no network uses.
  for (std::uint8_t n = 2; n <= 21; ++n) {
    unused.push_back(adapter(n));
    world->put_adapter(unused.back());
  }
  world->networks = {network(1, {e1})};
  start();
  const auto sizes = [&] {
    const auto s = notifier->model_sizes_ForTesting();
    // Counts of profiles, connections and removed adapters the notifier keeps.
    return std::vector<std::size_t>{s.profiles, s.connections, s.removed_adapters};
  };
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 1, 0}));
  // Adapters no network uses come and go: nothing is kept of them.
  for (const auto& r : unused) world->adapter_removed(r);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 1, 0}));
  // Connections reported for networks the notifier does not hold: none kept.
  for (const auto& r : unused) {
    world->put_adapter(r);
    // Network 99 is not held, so these connections are not kept.
    world->network_changes({change(NetConnectivityAdded, network(99, {r}), &r)});
  }
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 1, 0}));
  // The adapter of a connection goes: kept until the network drops it.
  world->adapter_removed(e1);
  // e1's connection is still in network 1, so its removed adapter is kept.
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 1, 1}));
  world->network_changes({change(NetConnectivityDeleted, network(1, {e1}), &e1)});
  // Once the network drops the connection, the connection and the removed adapter both go.
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{1, 0, 0}));
}

TEST_F(Notifier, AChangedAdapterRenamesAGenericNetworkFromItsNewRecord) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  // "Network 2" counts as a generic name, as the assertion below shows.
  world->networks = {network(1, {e1}, 2, L"Network 2")};
  start();
  ASSERT_TRUE(profile(1).has_generic_name);
  auto e1b = e1;
  e1b.dns_suffix = L"new.test";
  e1b.ipv4.addresses.clear();
  e1b.ipv4.addresses.insert({a("10.0.1.3"), {}, {}, {}});
  world->set_grade("10.0.1.3", connectivity_e::INTERNET);
  world->adapter_changed(e1, e1b);
  EXPECT_EQ(profile(1).display_name, L"new.test");
  const std::uint32_t f =
      flags::adapter_changed | flags::display_name | flags::connection_connectivity;
  EXPECT_EQ(handler.calls.back(), changed_line(1, f, e1));
  // Only the old address's check is removed.
  EXPECT_EQ(world->read(world->removed_checks), std::vector<std::string>{"10.0.1.2"});
}

TEST_F(Notifier, AMetricChangeOfThePreferredBestRouteIsQuiet) {
  const auto e1 = adapter(1);
  world->put_adapter(e1);
  const auto r = route(e1, "10.0.1.1", 10);
  world->put_route(r);
  world->set_best(2, r);
  world->networks = {network(1, {e1})};
  start();
  auto cheaper = r;
  cheaper.m_metric = 3;
  world->set_best(2, cheaper);
  // Only the metric changes, and the route stays preferred, so no call is made.
  world->route_changed(r, cheaper);
  EXPECT_TRUE(handler.calls.empty());
  // New route metric 3 plus interface metric 25 gives 28.
  EXPECT_EQ(profile(1).preferred_route_ipv4.metric, 28u);
}

TEST_F(Notifier, BestDefaultRouteMovesBetweenProfiles) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  const auto r1 = route(e1, "10.0.1.1", 10), r2 = route(e2, "10.0.2.1", 10);
  world->put_route(r1);
  world->put_route(r2);
  world->set_best(2, r1);
  // Network 2's address is graded INTERNET, so moving the preferred profile to it changes the
  // overall IPv4 grade.
  world->set_grade("10.0.2.2", connectivity_e::INTERNET);
  world->networks = {network(1, {e1}), network(2, {e2})};
  start();
  // Already the preferred route of the preferred profile: nothing.
  world->best_route_changed(r1, 2);
  EXPECT_TRUE(handler.calls.empty());

  world->best_route_changed(r2, 2);
  // The preferred-profile call comes before the connectivity call.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"preferred4 2", "connectivity 500 100"}));
  EXPECT_EQ(notifier->get_preferred_ipv4_profile()->network_id, id(2));
}

TEST_F(Notifier, AnIpv6GradeChangesOnlyIpv6AndEveryProfileOfTheConnectionHearsOfIt) {
  auto e1 = adapter(1);
  add_ipv6(e1, "2001:db8:1::2");
  world->put_adapter(e1);
  const auto r6 = route(e1, "2001:db8:1::1", 10);
  world->put_route(r6);
  world->set_best(23, r6);
  // Both networks hold e1's connection, so one grade reaches two profiles.
  world->networks = {network(1, {e1}), network(2, {e1})};
  start();
  const connectivity_check_record graded{connectivity_e::INTERNET, a("2001:db8:1::2"), e1.guid};
  world->connectivity_changed({graded}, {graded});
  const std::uint32_t f = flags::connection_connectivity;
  // The two profiles' reports come in no set order, so they are sorted first. 257 is e1's GUID
  // Data1 (0x100 + 1).
  EXPECT_EQ(
      in_profile_order(handler.calls),
      (std::vector<std::string>{"from 1 1 129 257", changed_line(1, f | flags::connectivity, e1),
                                "from 2 2 129 257", changed_line(2, f | flags::connectivity, e1),
                                "connectivity 100 500"}));
  EXPECT_EQ(profile(1).connectivity,
            (connectivity_pair{connectivity_e::NONE, connectivity_e::INTERNET}));
  // The same grades again: the profiles still hear of it, the pair is unchanged.
  handler.calls.clear();
  world->connectivity_changed({graded}, {graded});
  EXPECT_EQ(in_profile_order(handler.calls),
            (std::vector<std::string>{"from 1 1 128 257", changed_line(1, f, e1),
                                      "from 2 2 128 257", changed_line(2, f, e1)}));
}

TEST_F(Notifier, OneEventGivesAtMostOneConnectivityCallWithThePairAtPublication) {
  auto e1 = adapter(1);
  add_ipv6(e1, "2001:db8:1::2");
  world->put_adapter(e1);
  world->set_best(2, route(e1, "10.0.1.1", 10));
  world->set_best(23, route(e1, "2001:db8:1::1", 10));
  world->networks = {network(1, {e1})};
  start();
  const std::vector<connectivity_check_record> graded{
      {connectivity_e::INTERNET, a("10.0.1.2"), e1.guid},
      {connectivity_e::CAPTIVE_PORTAL, a("2001:db8:1::2"), e1.guid}};
  world->connectivity_changed(graded, graded);
  // Two grades in one event give exactly one connectivity call.
  EXPECT_EQ(std::count_if(handler.calls.begin(), handler.calls.end(),
                          [](const std::string& l) { return l.rfind("connectivity", 0) == 0; }),
            1);
  // That call carries the pair after both grades were applied.
  EXPECT_EQ(handler.calls.back(), "connectivity 500 400");
}

TEST_F(Notifier, ARouteAddedOnAnotherConnectionBecomesThePreferredOne) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  world->put_route(route(e1, "10.0.1.1", 50));
  world->networks = {network(1, {e1, e2})};
  start();
  EXPECT_EQ(profile(1).preferred_route_ipv4.connection->adapter.luid, 1u);
  // A route with a smaller metric on the profile's other connection becomes preferred.
  world->route_added(route(e2, "10.0.2.1", 5));
  EXPECT_EQ(handler.calls.back(), changed_line(1, flags::preferred_route, {}));
  EXPECT_EQ(profile(1).preferred_route_ipv4.connection->adapter.luid, 2u);
  world->route_deleted(route(e2, "10.0.2.1", 5));
  // Deleting it moves the preferred route back to e1.
  EXPECT_EQ(profile(1).preferred_route_ipv4.connection->adapter.luid, 1u);
}

// Readers walk the profiles while events change them (run under
// ThreadSanitizer too).
TEST_F(Notifier, QueriesRunWhileEventsChangeTheProfiles) {
  const auto e1 = adapter(1), e2 = adapter(2);
  world->put_adapter(e1);
  world->put_adapter(e2);
  world->set_best(2, route(e1, "10.0.1.1", 5));
  world->networks = {network(1, {e1})};
  start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Keeps querying until the writer loop has finished.
    while (!done) {
      notifier->for_each_profile([](const network_profile& p) { (void)p.display_name.size(); },
                                 connectivity_e::DISCONNECTED);
      if (auto p = notifier->get_preferred_ipv4_profile()) (void)p->connections.size();
      (void)notifier->get_internet_connectivity(false);
    }
  });
  for (int i = 0; i < 100; ++i) {
    world->network_changes({change(NetAdded, network(2, {e2}))});
    // Alternates the best route between adapters while network 2 comes and goes.
    world->best_route_changed(route(i % 2 ? e1 : e2, "10.0.1.1", 5), 2);
    world->network_changes({change(NetDeleted, network(2, {e2}))});
  }
  done = true;
  reader.join();
  // The last round, i = 99, is odd, so the last best route is on e1. Network 1, which holds e1, is
  // still held, so a preferred IPv4 profile exists.
  EXPECT_EQ(notifier->get_preferred_ipv4_profile() ? 1 : 0, 1);
}

}  // namespace
}  // namespace vrl::nevo
