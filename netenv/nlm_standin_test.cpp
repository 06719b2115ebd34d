#include "netenv/nlm_standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/neighbour.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <new>

#include "core/registry/registry_hklm.h"
#include "netenv/id_text.h"
#include "netenv/network_list_keys.h"
#include "netenv/testing/nlm_event_recorder.h"
#include "netenv/testing/thread_state.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/network_class_names.h"
#include "platform/registry_backend.h"
#include "platform/testing/allocation_failures.h"
#include "platform/testing/registry_testing.h"
#include "platform/thread_cancel.h"
#include "platform/unicode.h"

namespace vrl::nevo {
namespace {

using testing::advise_recorder;
using testing::recorder;

namespace nlm = platform::nlm;
using nlm_standin::system_state;
namespace nl = platform::netlink;

// The MAC of lan's gateway and of the first gateway in lans; the stored DefaultGatewayMac is
// checked against it.
const std::vector<std::uint8_t> kGatewayMac{0x02, 0, 0, 0, 0, 0x01};

// The result of inet_pton is not checked, so the text must be a valid dotted IPv4 address.
nl::inet_address v4(const char* text) {
  nl::inet_address a;
  a.family = AF_INET;
  inet_pton(AF_INET, text, a.octets);
  return a;
}

// One link eth0 (index 2) with 10.0.0.2, optionally routed through
// 10.0.0.1 whose address the kernel knows.
system_state lan(bool routed) {
  system_state s;
  nl::link_row l;
  l.index = 2;
  l.name = "eth0";
  l.oper_state = IF_OPER_UP;
  s.links.push_back(l);
  nl::address_row a;
  a.index = 2;
  a.address = v4("10.0.0.2");
  s.addresses.push_back(a);
  if (routed) {
    nl::route_row r;
    r.family = AF_INET;
    r.index = 2;
    r.gateway = v4("10.0.0.1");
    s.routes.push_back(r);
    // Making this the best default route gives the network the IPv4 Internet bit besides LocalNet.
    s.best_v4 = r;
    nl::neighbour_row n;
    n.index = 2;
    n.address = r.gateway;
    // A reachable neighbour with a link address is a resolved gateway, so the network is
    // identified (class 2) and not "Identifying...".
    n.state = NUD_REACHABLE;
    n.link_address = kGatewayMac;
    s.neighbours.push_back(n);
  }
  return s;
}

// `count` links, each an identified network of its own: eth<i> (index
// 2 + i) with 10.0.<i>.2, routed through 10.0.<i>.1 whose MAC the kernel
// knows; the first is lan(true).
system_state lans(int count) {
  system_state s;
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint32_t>(2 + i);
    const std::string subnet = "10.0." + std::to_string(i) + ".";
    nl::link_row l;
    l.index = index;
    l.name = "eth" + std::to_string(i);
    l.oper_state = IF_OPER_UP;
    s.links.push_back(l);
    nl::address_row a;
    a.index = index;
    a.address = v4((subnet + "2").c_str());
    s.addresses.push_back(a);
    nl::route_row r;
    r.family = AF_INET;
    r.index = index;
    r.gateway = v4((subnet + "1").c_str());
    // Distinct metrics, and only the first route is best_v4, so only eth0 gets the Internet bit.
    r.metric = static_cast<std::uint32_t>(i);
    s.routes.push_back(r);
    if (i == 0) s.best_v4 = r;
    nl::neighbour_row n;
    n.index = index;
    n.address = r.gateway;
    n.state = NUD_REACHABLE;
    // The last byte is i + 1 and the fifth i >> 8, so every gateway MAC differs and each link is a
    // network of its own; for i = 0 it is kGatewayMac, for i = 1 it ends in 0x02.
    n.link_address = {
        0x02, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i + 1)};
    s.neighbours.push_back(n);
  }
  return s;
}

// The kernel as the test scripts it; its one source is an eventfd that
// the test writes to announce a change or a failure.
class fake_system final : public nlm_standin_system {
 public:
  // Non-blocking and without EFD_SEMAPHORE: each signal adds 1 and one read takes the whole count,
  // so signals that come before a drain merge into one wake-up.
  fake_system() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~fake_system() override { ::close(fd_); }

  // Does not signal: the state is seen only at the next reading, that of an opening or of a later
  // signal.
  void set_state(system_state s) {
    std::lock_guard lock(mutex_);
    state_ = std::move(s);
  }
  void change(system_state s) {
    set_state(std::move(s));
    signal();
  }
  void fail_source(int error) {
    {
      std::lock_guard lock(mutex_);
      drain_error_ = error;
    }
    signal();
  }
  void set_open_error(int error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
  }
  // Counts every call of open_sources, the failed ones too.
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  // The next `times` readings (every one for -1) are interrupted by
  // changes and give `last_pass`.
  void keep_changing(int times, system_state last_pass) {
    std::lock_guard lock(mutex_);
    changing_ = times;
    last_pass_ = std::move(last_pass);
  }
  int readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }
  // The next reading runs out of memory, and a change asks for it.
  void fail_reading_for_memory() {
    {
      std::lock_guard lock(mutex_);
      reading_short_ = true;
    }
    signal();
  }

  // The next draining of the source runs out of memory, and a change asks
  // for it; the next allocation of the engine's thread of `then_bytes` or
  // more (0: none) after it too.
  void fail_draining_for_memory(std::size_t then_bytes = 0) {
    {
      std::lock_guard lock(mutex_);
      draining_short_ = true;
      then_refused_ = then_bytes;
    }
    signal();
  }

  // Returns the error set by set_open_error, 0 by default, and counts the call.
  int open_sources() override {
    std::lock_guard lock(mutex_);
    ++opens_;
    return open_error_;
  }
  // The eventfd stays open, so source_fds gives the same descriptor after a reopen.
  void close_sources() override {}
  std::vector<int> source_fds() override { return {fd_}; }
  // Every wake-up is relevant. A pending memory failure first arms the refused allocation, if one
  // was asked for, then throws; otherwise a pending source error is returned once and cleared by
  // the exchange.
  int drain(int, bool& relevant) override {
    std::uint64_t count;
    (void)!::read(fd_, &count, sizeof(count));
    std::lock_guard lock(mutex_);
    relevant = true;
    if (std::exchange(draining_short_, false)) {
      if (then_refused_ != 0) vrl::testing::RefusedAllocation::arm(then_refused_);
      throw std::bad_alloc();
    }
    return std::exchange(drain_error_, 0);
  }
  // Counts every reading, the throwing ones too. A changing_ of -1 is never decremented, so every
  // reading stays interrupted until keep_changing sets 0.
  int read_state(system_state& out) override {
    std::lock_guard lock(mutex_);
    ++readings_;
    if (std::exchange(reading_short_, false)) throw std::bad_alloc();
    if (changing_ != 0) {
      if (changing_ > 0) --changing_;
      out = last_pass_;
      return kStillChanging;
    }
    out = state_;
    return 0;
  }
  // A fixed machine id, so the network ids derived from it are the same from one backend to the
  // next within a test.
  std::string machine_id() override { return "0123456789abcdef0123456789abcdef"; }

 private:
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof(one));
  }

  const int fd_;
  mutable std::mutex mutex_;
  system_state state_, last_pass_;
  int open_error_ = 0, drain_error_ = 0, opens_ = 0, changing_ = 0, readings_ = 0;
  bool reading_short_ = false, draining_short_ = false;
  std::size_t then_refused_ = 0;
};

struct network_view {
  win::GUID id;
  std::wstring name;
  std::uint32_t network_class = 0;
  std::uint32_t connectivity = 0;
  std::int32_t category = -1;
  bool connected = false;
  std::size_t connections = 0;
};

// Walks the enumerators one item at a time; only GetNetworks' result is checked.
std::vector<network_view> list(nlm::INetworkListManager& manager, std::int32_t flags) {
  std::shared_ptr<nlm::IEnumNetworks> networks;
  EXPECT_EQ(manager.GetNetworks(flags, &networks), win::S_OK);
  std::vector<network_view> out;
  std::shared_ptr<nlm::INetwork> n;
  std::uint32_t fetched = 0;
  while (networks->Next(1, &n, &fetched) == win::S_OK) {
    network_view v;
    n->GetNetworkId(&v.id);
    n->GetName(&v.name);
    std::shared_ptr<nlm::IPropertyBag> bag;
    n->QueryPropertyBag(&bag);
    bag->ReadUInt(nlm::kNetworkClassProperty, &v.network_class);
    n->GetConnectivity(&v.connectivity);
    n->GetCategory(&v.category);
    nlm::VARIANT_BOOL connected;
    n->get_IsConnected(&connected);
    v.connected = connected == nlm::VARIANT_TRUE;
    std::shared_ptr<nlm::IEnumNetworkConnections> connections;
    n->GetNetworkConnections(&connections);
    std::shared_ptr<nlm::INetworkConnection> c;
    while (connections->Next(1, &c, &fetched) == win::S_OK) ++v.connections;
    out.push_back(v);
  }
  return out;
}

class NlmStandIn : public ::testing::Test {
 protected:
  // Each test starts with one identified network unless it sets another state.
  void SetUp() override { system->set_state(lan(true)); }

  std::shared_ptr<nlm::network_list_backend> make(
      std::chrono::milliseconds grace = std::chrono::milliseconds(10000),
      std::chrono::milliseconds unsettled_bound = std::chrono::hours(1)) {
    nlm_standin_options options;
    options.system = system;
    // No debounce: the engine reads as soon as a source is drained.
    options.quiet = options.longest = std::chrono::milliseconds(0);
    options.identify_grace = grace;
    // A bound of one hour by default keeps retrying an interrupted reading for the whole test
    // unless a case sets another.
    options.unsettled_bound = unsettled_bound;
    return make_nlm_standin(options);
  }
  std::shared_ptr<nlm::INetworkListManager> open(nlm::network_list_backend& backend) {
    std::shared_ptr<nlm::INetworkListManager> manager;
    EXPECT_EQ(backend.CreateNetworkListManager(&manager), win::S_OK);
    return manager;
  }
  void advise(nlm::INetworkListManager& manager, const std::shared_ptr<recorder>& sink,
              win::DWORD* cookies = nullptr) {
    // The connection points are kept so a test can Unadvise them later.
    for (auto& point : advise_recorder(manager, sink, cookies)) points.push_back(point);
  }

  registry_store::temporary_store store;
  std::shared_ptr<fake_system> system = std::make_shared<fake_system>();
  std::vector<std::shared_ptr<nlm::IConnectionPoint>> points;
};

TEST_F(NlmStandIn, OpeningFailsWithTheSourcesErrorUntilTheyOpen) {
  const auto backend = make();
  system->set_open_error(EACCES);
  std::shared_ptr<nlm::INetworkListManager> manager;
  EXPECT_EQ(backend->CreateNetworkListManager(&manager),
            win::hresult_from_win32(win::error_from_errno(EACCES)));
  EXPECT_FALSE(manager);
  std::shared_ptr<nlm::IService> service;
  EXPECT_NE(backend->OpenService(nlm::kNlaServiceName, &service), win::ERROR_SUCCESS);
  system->set_open_error(0);
  EXPECT_EQ(backend->CreateNetworkListManager(&manager), win::S_OK);
  EXPECT_EQ(backend->OpenService(L"Spooler", &service), win::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(NlmStandIn, ListsTheNetworkAndFollowsTheLossOfItsDefaultRoute) {
  const auto backend = make();
  const auto manager = open(*backend);
  auto all = list(*manager, nlm::NLM_ENUM_NETWORK_ALL);
  ASSERT_EQ(all.size(), 1u);
  const network_view identified = all[0];
  EXPECT_EQ(identified.name, nlm::kIdentifiedNetworkName);
  EXPECT_EQ(identified.network_class, 2u);
  // IPv6 is NoTraffic because lan gives no IPv6 address.
  EXPECT_EQ(identified.connectivity, nlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK |
                                         nlm::NLM_CONNECTIVITY_IPV4_INTERNET |
                                         nlm::NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  EXPECT_EQ(identified.category, nlm::NLM_NETWORK_CATEGORY_PUBLIC);
  EXPECT_TRUE(identified.connected);
  EXPECT_EQ(identified.connections, 1u);
  std::shared_ptr<nlm::INetwork> found;
  EXPECT_EQ(manager->GetNetwork(identified.id, &found), win::S_OK);
  EXPECT_EQ(manager->GetNetwork(win::GUID{}, &found), win::E_UNEXPECTED);

  const auto sink = std::make_shared<recorder>();
  advise(*manager, sink);
  // Losing the default route leaves the identified network remembered, disconnected and without
  // connections, and puts the connection on a new unidentified network (class 3).
  system->change(lan(false));
  ASSERT_TRUE(sink->await(recorder::line("connectivity", identified.id, 0)));
  all = list(*manager, nlm::NLM_ENUM_NETWORK_ALL);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].connected);
  EXPECT_EQ(all[0].connections, 0u);
  EXPECT_EQ(all[1].name, nlm::kUnidentifiedNetworkName);
  EXPECT_EQ(all[1].network_class, 3u);
  EXPECT_TRUE(sink->await(recorder::line("added", all[1].id, 0)));
  const auto connected = list(*manager, nlm::NLM_ENUM_NETWORK_CONNECTED);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].id, all[1].id);
  EXPECT_EQ(list(*manager, nlm::NLM_ENUM_NETWORK_DISCONNECTED)[0].id, identified.id);

  // The route back: the same network, connected again; the unidentified one goes.
  system->change(lan(true));
  // Same gateway MAC, suffix and SSID give the same identity, so the old id connects again and the
  // unidentified network is deleted.
  EXPECT_TRUE(sink->await(recorder::line("deleted", all[1].id, 0)));
  EXPECT_EQ(list(*manager, nlm::NLM_ENUM_NETWORK_CONNECTED)[0].id, identified.id);
}

// A storm of link changes interrupts the kernel's listings pass after pass.
// The first reading is tried again until one is whole, or takes the last
// pass once the bound has passed; the opening never fails for it.
TEST_F(NlmStandIn, AFirstReadingThatKeepsChangingIsReadAgainOrTakenFromTheLastPass) {
  struct storm_case {
    const char* what;
    int interrupted;  // -1: every reading
    std::chrono::milliseconds bound;
    bool settled;  // the listing is the whole state, not the last pass
  };
  const storm_case cases[] = {
      {"settles within the bound", 5, std::chrono::hours(1), true},
      {"never settles, no bound", -1, std::chrono::milliseconds(0), false},
  };
  // The first case settles after five interrupted readings, at least six readings in all, and
  // lists the whole lan(true) state as class 2; the second never settles and with a zero bound
  // takes the last pass, lan(false), as an unidentified class 3 network.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system->set_state(lan(true));
    system->keep_changing(c.interrupted, lan(false));
    const auto backend = make(std::chrono::milliseconds(10000), c.bound);
    const auto manager = open(*backend);
    ASSERT_TRUE(manager);
    // Connected only: the network of an earlier case is remembered.
    const auto connected = list(*manager, nlm::NLM_ENUM_NETWORK_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].network_class, c.settled ? 2u : 3u);
    if (c.interrupted > 0) {
      EXPECT_GE(system->readings(), c.interrupted + 1);
    }
    // Cleared so the next case and the fixture read normally.
    system->keep_changing(0, {});
  }
}

// The first reading ends on the cancel of the thread that opens the
// stand-in, however long its bound: nothing is opened, and a later opening
// reads again.
TEST_F(NlmStandIn, TheOpeningThreadsCancelEndsAFirstReadingThatKeepsChanging) {
  system->keep_changing(-1, lan(false));
  const auto backend = make(std::chrono::milliseconds(10000), std::chrono::seconds(10));
  {
    const int before = system->readings();
    // The cancel becomes true once three readings have been made after the start.
    const platform::scoped_thread_cancel cancel([&] { return system->readings() - before >= 3; });
    std::shared_ptr<nlm::INetworkListManager> manager;
    EXPECT_EQ(backend->CreateNetworkListManager(&manager),
              win::hresult_from_win32(win::ERROR_OPERATION_ABORTED));
    // Exactly three: the cancel is seen between readings, ending the retries at once although the
    // ten-second bound is far off.
    EXPECT_EQ(system->readings() - before, 3);
  }
  system->keep_changing(0, {});
  const auto manager = open(*backend);
  ASSERT_TRUE(manager);
  // After the aborted opening the next one reads again and finds the connection.
  EXPECT_EQ(list(*manager, nlm::NLM_ENUM_NETWORK_CONNECTED).size(), 1u);
}

// After the opening, a reading that changes interrupt neither stops NlaSvc
// nor changes the networks; the engine reads again and the change arrives.
TEST_F(NlmStandIn, AnInterruptedReadingIsReadAgainAndNlaSvcKeepsRunning) {
  const auto backend = make();
  const auto manager = open(*backend);
  const auto sink = std::make_shared<recorder>();
  advise(*manager, sink);
  const win::GUID identified = list(*manager, nlm::NLM_ENUM_NETWORK_ALL)[0].id;
  const int before = system->readings();
  // Three interrupted readings giving an empty state, then the whole lan(false): at least four
  // readings after the change.
  system->keep_changing(3, system_state{});
  system->change(lan(false));
  ASSERT_TRUE(sink->await(recorder::line("connectivity", identified, 0)));
  EXPECT_GE(system->readings(), before + 4);
  std::shared_ptr<nlm::IService> nla;
  ASSERT_EQ(backend->OpenService(nlm::kNlaServiceName, &nla), win::ERROR_SUCCESS);
  // NlaSvc never stopped for the interrupted readings.
  EXPECT_EQ(nla->StartService(), win::ERROR_SERVICE_ALREADY_RUNNING);
}

TEST_F(NlmStandIn, AWifiNetworkIsNamedByItsSsid) {
  system_state wifi = lan(true);
  // "Caf" with a UTF-8 é is kept; the lone 0xFF byte is no valid UTF-8 and becomes U+FFFD.
  wifi.ssids[2] = "Caf\xC3\xA9 \xFF";
  system->set_state(wifi);
  const auto backend = make();
  const auto all = list(*open(*backend), nlm::NLM_ENUM_NETWORK_ALL);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, L"Caf\u00E9 \uFFFD");
}

TEST_F(NlmStandIn, AnUnresolvedGatewayIdentifiesUntilTheGraceEnds) {
  // A grace of 50 ms, so the unresolved gateway soon stops being "Identifying...".
  const auto backend = make(std::chrono::milliseconds(50));
  const auto manager = open(*backend);
  const auto sink = std::make_shared<recorder>();
  advise(*manager, sink);
  const win::GUID identified = list(*manager, nlm::NLM_ENUM_NETWORK_ALL)[0].id;
  system_state unresolved = lan(true);
  // Without the neighbour the gateway is unresolved, and the connection is "Identifying..." (class
  // 1).
  unresolved.neighbours.clear();
  system->change(unresolved);
  ASSERT_TRUE(sink->await(recorder::line("connectivity", identified, 0)));
  // No further source event: the end of the grace alone brings the reading.
  for (;;) {
    const auto all = list(*manager, nlm::NLM_ENUM_NETWORK_CONNECTED);
    ASSERT_EQ(all.size(), 1u);
    if (all[0].network_class == 3) break;
    ASSERT_EQ(all[0].network_class, 1u);
    ASSERT_EQ(all[0].name, nlm::kIdentifyingNetworkName);
    ASSERT_TRUE(sink->await(recorder::line("deleted", all[0].id, 0)));
  }
}

TEST_F(NlmStandIn, NoCallOfASinkStartsAfterItsUnadvise) {
  const auto backend = make();
  const auto manager = open(*backend);
  const auto gone = std::make_shared<recorder>();
  const auto kept = std::make_shared<recorder>();
  win::DWORD cookies[2];
  advise(*manager, gone, cookies);
  advise(*manager, kept);
  // gone is unadvised with both cookies its advise gave; unadvising one of them again answers
  // CONNECT_E_NOCONNECTION.
  EXPECT_EQ(points[0]->Unadvise(cookies[0]), win::S_OK);
  EXPECT_EQ(points[1]->Unadvise(cookies[1]), win::S_OK);
  EXPECT_EQ(points[1]->Unadvise(cookies[1]), win::CONNECT_E_NOCONNECTION);
  const win::GUID id = list(*manager, nlm::NLM_ENUM_NETWORK_ALL)[0].id;
  system->change(lan(false));
  ASSERT_TRUE(kept->await(recorder::line("connectivity", id, 0)));
  EXPECT_TRUE(gone->lines().empty());
}

// A failed source, and memory that runs short in the engine's work (a
// reading, the draining of a source), stop NlaSvc; starting it opens the
// sources again.
TEST_F(NlmStandIn, NlaSvcStopsWhenASourceFailsAndStartingItReopensThem) {
  // An EIO from draining, bad_alloc in a reading, and bad_alloc in draining; each case builds a
  // fresh fake and backend so opens() counts from zero.
  const std::function<void(fake_system&)> failures[] = {
      [](fake_system& s) { s.fail_source(EIO); },
      [](fake_system& s) { s.fail_reading_for_memory(); },
      [](fake_system& s) { s.fail_draining_for_memory(); }};
  for (std::size_t f = 0; f < std::size(failures); ++f) {
    SCOPED_TRACE(f);
    system = std::make_shared<fake_system>();
    system->set_state(lan(true));
    const auto backend = make();
    std::shared_ptr<nlm::IService> nla, netprofm;
    ASSERT_EQ(backend->OpenService(nlm::kNlaServiceName, &nla), win::ERROR_SUCCESS);
    ASSERT_EQ(backend->OpenService(nlm::kNetProfMServiceName, &netprofm), win::ERROR_SUCCESS);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<win::DWORD> states;
    // Re-armed before each awaited change; each delivery appends the state it reports.
    std::function<void()> arm = [&] {
      nla->NotifyServiceStatusChange(nlm::SERVICE_NOTIFY_STOPPED | nlm::SERVICE_NOTIFY_RUNNING,
                                     [&](win::DWORD, win::DWORD state) {
                                       std::lock_guard lock(mutex);
                                       states.push_back(state);
                                       cv.notify_all();
                                     });
    };
    auto await = [&](std::size_t count) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(20), [&] { return states.size() >= count; });
    };
    arm();  // running already: delivered at once
    ASSERT_TRUE(await(1));
    EXPECT_EQ(nla->StartService(), win::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(netprofm->StartService(), win::ERROR_SERVICE_ALREADY_RUNNING);
    arm();
    failures[f](*system);
    ASSERT_TRUE(await(2));
    arm();
    // Starting NlaSvc again opens the sources a second time and reports running.
    EXPECT_EQ(nla->StartService(), win::ERROR_SUCCESS);
    ASSERT_TRUE(await(3));
    EXPECT_EQ(states, (std::vector<win::DWORD>{nlm::SERVICE_RUNNING, nlm::SERVICE_STOPPED,
                                               nlm::SERVICE_RUNNING}));
    EXPECT_EQ(system->opens(), 2);
  }
}

// A stop whose notifications find no memory for their room (that of a
// hundred handles, which nothing else of the engine's thread takes at once)
// is told a moment later.
TEST_F(NlmStandIn, AStopWhoseNotificationsFindNoMemoryIsToldALittleLater) {
  // The test needs a replaceable operator new to refuse an allocation.
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  const auto backend = make();
  std::vector<std::shared_ptr<nlm::IService>> handles(100);
  for (auto& handle : handles)
    ASSERT_EQ(backend->OpenService(nlm::kNlaServiceName, &handle), win::ERROR_SUCCESS);
  std::promise<win::DWORD> heard;
  ASSERT_EQ(handles[0]->NotifyServiceStatusChange(
                nlm::SERVICE_NOTIFY_STOPPED,
                [&](win::DWORD, win::DWORD state) { heard.set_value(state); }),
            win::ERROR_SUCCESS);
  // The drain throws, then the next allocation on the engine thread of a hundred callbacks' size
  // is refused, so the stop's first attempt to notify finds no memory.
  system->fail_draining_for_memory(handles.size() * sizeof(nlm::IService::status_callback));
  std::future<win::DWORD> state = heard.get_future();
  ASSERT_EQ(state.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(state.get(), nlm::SERVICE_STOPPED);
}

// A notification's callback short of memory loses its own notification
// only: another handle armed for the same state still hears it.
TEST_F(NlmStandIn, ANotificationShortOfMemoryLosesOnlyItsOwn) {
  const auto backend = make();
  std::shared_ptr<nlm::IService> first, second;
  ASSERT_EQ(backend->OpenService(nlm::kNlaServiceName, &first), win::ERROR_SUCCESS);
  ASSERT_EQ(backend->OpenService(nlm::kNlaServiceName, &second), win::ERROR_SUCCESS);
  std::promise<win::DWORD> heard;
  ASSERT_EQ(
      first->NotifyServiceStatusChange(nlm::SERVICE_NOTIFY_STOPPED,
                                       [](win::DWORD, win::DWORD) { throw std::bad_alloc(); }),
      win::ERROR_SUCCESS);
  ASSERT_EQ(second->NotifyServiceStatusChange(
                nlm::SERVICE_NOTIFY_STOPPED,
                [&](win::DWORD, win::DWORD state) { heard.set_value(state); }),
            win::ERROR_SUCCESS);
  system->fail_source(EIO);
  std::future<win::DWORD> state = heard.get_future();
  ASSERT_EQ(state.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(state.get(), nlm::SERVICE_STOPPED);
}

TEST_F(NlmStandIn, StoresIdentifiedNetworksAndRemembersThemInAnotherProcess) {
  win::GUID id;
  {
    const auto backend = make();
    const auto manager = open(*backend);
    id = list(*manager, nlm::NLM_ENUM_NETWORK_ALL)[0].id;
    const auto sink = std::make_shared<recorder>();
    advise(*manager, sink);
    std::shared_ptr<nlm::INetwork> network;
    ASSERT_EQ(manager->GetNetwork(id, &network), win::S_OK);
    // The store is writable here, so renaming and recategorising succeed and are stored.
    EXPECT_EQ(network->SetName(L"Home"), win::S_OK);
    EXPECT_EQ(network->SetCategory(nlm::NLM_NETWORK_CATEGORY_PRIVATE), win::S_OK);
    // 7 is no category value and is refused.
    EXPECT_EQ(network->SetCategory(7), win::E_INVALIDARG);
    // The description follows the name, so renaming raises the description change too.
    EXPECT_TRUE(sink->await_properties(id, nlm::NLM_NETWORK_PROPERTY_CHANGE_NAME |
                                               nlm::NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION |
                                               nlm::NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE));
  }
  const std::wstring braced = unicode::utf8_to_wide(guid_to_string(id));
  const std::wstring profile = std::wstring(kNetworkProfilesKey) + L"\\" + braced;
  std::wstring name;
  std::uint32_t category = 0;
  std::vector<std::uint8_t> created;
  ASSERT_TRUE(registry::read_string_hklm(profile.c_str(), L"ProfileName", name));
  EXPECT_EQ(name, L"Home");
  ASSERT_TRUE(registry::read_dword_hklm(profile.c_str(), L"Category", category));
  // Category 1 is the stored form of NLM_NETWORK_CATEGORY_PRIVATE.
  EXPECT_EQ(category, 1u);
  ASSERT_TRUE(registry::read_value_hklm(profile.c_str(), L"DateCreated", created, nullptr));
  EXPECT_EQ(created.size(), 16u);
  std::vector<std::wstring> signatures;
  ASSERT_TRUE(registry::enum_subkeys_hklm(kUnmanagedSignaturesKey, signatures));
  ASSERT_EQ(signatures.size(), 1u);
  const std::wstring signature = std::wstring(kUnmanagedSignaturesKey) + L"\\" + signatures[0];
  std::wstring profile_guid;
  std::vector<std::uint8_t> mac;
  ASSERT_TRUE(registry::read_string_hklm(signature.c_str(), L"ProfileGuid", profile_guid));
  EXPECT_EQ(profile_guid, braced);
  ASSERT_TRUE(registry::read_value_hklm(signature.c_str(), L"DefaultGatewayMac", mac, nullptr));
  EXPECT_EQ(mac, kGatewayMac);

  // Another process without that network: remembered, disconnected, as stored.
  system->set_state(lan(false));
  const auto backend = make();
  const auto all = list(*open(*backend), nlm::NLM_ENUM_NETWORK_ALL);
  // The remembered network plus the unidentified one of the current connection.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, id);
  EXPECT_EQ(all[0].name, L"Home");
  EXPECT_EQ(all[0].category, nlm::NLM_NETWORK_CATEGORY_PRIVATE);
  EXPECT_FALSE(all[0].connected);
}

std::size_t stored_profiles() {
  std::vector<std::wstring> keys;
  registry::enum_subkeys_hklm(kNetworkProfilesKey, keys);
  return keys.size();
}

std::vector<std::wstring> value_names(const std::wstring& key) {
  std::vector<std::pair<std::wstring, std::uint32_t>> values;
  registry::enum_values_hklm(key.c_str(), values);
  std::vector<std::wstring> names;
  for (const auto& v : values) names.push_back(v.first);
  return names;
}

// As on a machine that has stored networks before: only the networks' own
// keys are made.
void make_network_list_keys() {
  // reg_create_key answers 0 on success.
  for (const wchar_t* key : {kNetworkProfilesKey, kUnmanagedSignaturesKey}) {
    win::HKEY handle{};
    ASSERT_EQ(win::reg_create_key(win::HKEY_LOCAL_MACHINE, key, 0, win::KEY_WRITE, &handle), 0);
    win::reg_close_key(handle);
  }
}

// Each network is two keys, each written whole in one replace of its value
// file, and only where a value differs from the store's: a run at the same
// moment writes nothing, a later one only each profile's connection time.
TEST_F(NlmStandIn, EachKeyIsWrittenOnceAndOnlyWhenAValueChanged) {
  // Twenty networks of their own, each written as a profile key and a signature key.
  constexpr int kNetworks = 20;
  make_network_list_keys();
  system->set_state(lans(kNetworks));
  platform::manual_clock clock;
  auto run = [&] {
    const std::uint64_t before = registry_store::value_files_written_ForTesting();
    const auto backend = make();
    EXPECT_EQ(list(*open(*backend), nlm::NLM_ENUM_NETWORK_CONNECTED).size(),
              std::size_t{kNetworks});
    return registry_store::value_files_written_ForTesting() - before;
  };
  // Two value files per network: 40 on the first run.
  EXPECT_EQ(run(), 2u * kNetworks) << "first run";
  EXPECT_EQ(stored_profiles(), std::size_t{kNetworks});
  // Same clock time: every value equals what is stored, so nothing is written.
  EXPECT_EQ(run(), 0u) << "nothing changed";
  clock.advance_ms(1000);
  // One second later only DateLastConnected differs, so one profile key per network is rewritten:
  // 20.
  EXPECT_EQ(run(), std::size_t{kNetworks}) << "connected a second later";

  // The stored form: every value, in its place.
  std::vector<std::wstring> profiles, signatures;
  ASSERT_TRUE(registry::enum_subkeys_hklm(kNetworkProfilesKey, profiles));
  ASSERT_TRUE(registry::enum_subkeys_hklm(kUnmanagedSignaturesKey, signatures));
  EXPECT_EQ(signatures.size(), std::size_t{kNetworks});
  const std::wstring profile = std::wstring(kNetworkProfilesKey) + L"\\" + profiles[0];
  EXPECT_EQ(value_names(profile),
            (std::vector<std::wstring>{L"ProfileName", L"Description", L"Category", L"DateCreated",
                                       L"DateLastConnected"}));
  EXPECT_EQ(value_names(std::wstring(kUnmanagedSignaturesKey) + L"\\" + signatures[0]),
            (std::vector<std::wstring>{L"ProfileGuid", L"DefaultGatewayMac", L"DnsSuffix"}));
  std::vector<std::uint8_t> created, connected;
  ASSERT_TRUE(registry::read_value_hklm(profile.c_str(), L"DateCreated", created, nullptr));
  ASSERT_TRUE(registry::read_value_hklm(profile.c_str(), L"DateLastConnected", connected, nullptr));
  EXPECT_NE(created, connected);
}

// The opening thread's cancel stops the storing between two networks: the
// opening then fails and keeps nothing, and a later one stores the rest.
TEST_F(NlmStandIn, TheOpeningThreadsCancelStopsTheStoringBetweenNetworks) {
  make_network_list_keys();
  system->set_state(lans(6));
  const auto backend = make();
  {
    const std::uint64_t before = registry_store::value_files_written_ForTesting();
    // Cancelled once two networks are stored.
    const platform::scoped_thread_cancel cancel(
        [&] { return registry_store::value_files_written_ForTesting() - before >= 4; });
    std::shared_ptr<nlm::INetworkListManager> manager;
    EXPECT_EQ(backend->CreateNetworkListManager(&manager),
              win::hresult_from_win32(win::ERROR_OPERATION_ABORTED));
    EXPECT_EQ(registry_store::value_files_written_ForTesting() - before, 4u);
  }
  // The two networks stored before the cancel stay; the aborted opening gives no manager.
  EXPECT_EQ(stored_profiles(), 2u);
  EXPECT_EQ(list(*open(*backend), nlm::NLM_ENUM_NETWORK_CONNECTED).size(), 6u);
  // The next opening stores the four networks still missing.
  EXPECT_EQ(stored_profiles(), 6u);
}

// The backend's end stops the engine's storing between two networks. Here
// the last reference goes on the engine thread, as it stores the first of
// four new networks, so the end comes at a known point.
TEST_F(NlmStandIn, TheBackendsEndStopsTheEnginesStoringBetweenNetworks) {
  make_network_list_keys();
  system->set_state(lans(1));
  auto backend = make();
  const auto manager = open(*backend);
  ASSERT_EQ(stored_profiles(), 1u);
  std::promise<pid_t> ended;
  // Touched only on the engine thread, so it needs no lock.
  bool fired = false;  // the engine thread's own
  // Every call to the store from now on is the engine's.
  store.faults().set_hook([&](const registry_store::call&) -> win::LSTATUS {
    if (!fired) {
      fired = true;
      // Dropping the backend here ends it while the engine stores the first of the four new
      // networks.
      backend.reset();
      ended.set_value(testing::kernel_thread_id());
    }
    return 0;
  });
  system->change(lans(5));
  const pid_t engine = ended.get_future().get();
  // The hook is removed only once the engine thread has ended, so no call of the store finds it
  // gone.
  ASSERT_TRUE(testing::wait_until_ended(engine));
  store.faults().set_hook(nullptr);
  // The first network and the one stored when the end came; the other three are not stored.
  EXPECT_EQ(stored_profiles(), 2u);
}

TEST_F(NlmStandIn, WithoutAWritableStoreNothingIsWrittenAndChangesAreRefused) {
  store.faults().set_hook([](const registry_store::call& c) -> win::LSTATUS {
    return c.op == registry_store::operation::create || c.op == registry_store::operation::set_value
               ? win::ERROR_ACCESS_DENIED
               : 0;
  });
  const auto backend = make();
  const auto manager = open(*backend);
  std::shared_ptr<nlm::INetwork> network;
  ASSERT_EQ(manager->GetNetwork(list(*manager, nlm::NLM_ENUM_NETWORK_ALL)[0].id, &network), 0);
  EXPECT_EQ(network->SetName(L"Home"), win::E_ACCESSDENIED);
  EXPECT_EQ(network->SetCategory(nlm::NLM_NETWORK_CATEGORY_PRIVATE), win::E_ACCESSDENIED);
  store.faults().set_hook(nullptr);
  std::vector<std::wstring> keys;
  // The profiles key does not exist, so no network was written.
  EXPECT_FALSE(registry::enum_subkeys_hklm(kNetworkProfilesKey, keys));
  // The refused SetName left the generic name.
  EXPECT_EQ(list(*manager, nlm::NLM_ENUM_NETWORK_ALL)[0].name, nlm::kIdentifiedNetworkName);
}

}  // namespace
}  // namespace vrl::nevo
