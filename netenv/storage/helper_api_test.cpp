/*
 * Tests helper_api's VPN state, adapter-type records and geo answers against a temporary registry
 * store and a fake notifier. The fixture builds a storage manager, a watcher and common storage on
 * one root. Each make() builds a TestHelper over them, which swaps in a scripted geo check and an
 * atomic clock. Tests arrange profiles and routes on the notifier, start it before or after make()
 * as the case needs, and fire handler events. They then read the store back directly, and refused
 * operations are injected through store_.faults() by key path.
 */
#include "netenv/storage/helper_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netenv/monitor/testing/fake_notifier.h"
#include "netenv/storage/key_paths.h"
#include "netenv/storage/testing/network_fixtures.h"
#include "netenv/storage_exceptions.h"
#include "platform/testing/registry_testing.h"

namespace vrl::nevo {
namespace {

using namespace vrl::nevo::testing;
namespace storage_errors = exceptions::nevo::storage;
using registry_store::operation;

// Root shared by the manager, the watcher and the fault paths; a refused path only matches a write
// when it is built from this same root.
const std::wstring kHelperRoot = L"SOFTWARE\\Acme\\Nevo\\Storage";
constexpr std::int64_t kNow = 17'000'000'000'000'000;  // 2023-11, in 100 ns
// One day in the same 100 ns units: 86 400 s × 10 000 000 = 864 000 000 000 ticks.
constexpr std::int64_t kDay = 24LL * 3600 * 10'000'000;
const win::GUID kCurrent{};

// What the geo lookup answers; counts the lookups and keeps their sources.
struct GeoScript {
  // Default answer of every lookup: one JSON text with a country. Tests replace it with answers
  // that throw, return nothing or return bad text.
  std::function<std::vector<std::string>()> answer = [] {
    return std::vector<std::string>{R"({"country":"NL"})"};
  };
  int runs = 0;
  // Overwritten on each run, so it holds the sources of the last lookup only.
  std::vector<ip::addr> sources;
};

// Each run counts itself in the shared script, keeps the sources and returns the script's answer,
// so an exception thrown by the answer leaves run after the count is taken.
class ScriptedGeoCheck final : public geo_check_intf {
 public:
  explicit ScriptedGeoCheck(GeoScript& script) : script_(script) {}
  std::vector<std::string>& run(std::vector<std::string>& results,
                                const std::vector<ip::addr>& sources) override {
    ++script_.runs;
    script_.sources = sources;
    results = script_.answer();
    return results;
  }
  void disable() override {}

 private:
  // A reference: the script, here the fixture's member, must outlive every check created from it.
  GeoScript& script_;
};

// helper_api with two seams replaced, geo check creation and the clock, so lookups and timestamps
// are under the test's control.
class TestHelper final : public helper_api {
 public:
  TestHelper(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
             std::shared_ptr<common_storage_intf> common,
             std::unique_ptr<app_storage_intf> internal, GeoScript& script,
             const std::atomic<std::int64_t>& clock)
      : helper_api(std::move(notifier), std::move(common), std::move(internal), nullptr, nullptr),
        script_(script),
        clock_(clock) {}

  std::unique_ptr<geo_check_intf> create_geo_check(std::shared_ptr<log::ILogger>,
                                                   log::trace_channel*) override {
    return std::make_unique<ScriptedGeoCheck>(script_);
  }

 protected:
  // Timestamps the helper stores and reports come from here, so a test moves time by assigning to
  // clock_ (see NewRouterMacOfTheCurrentNetworkFetchesAgain).
  std::int64_t now() const override { return clock_.load(); }

 private:
  GeoScript& script_;
  const std::atomic<std::int64_t>& clock_;
};

// Read back, a large timestamp is an unsigned JSON number: compared by value.
void expect_entry(const Json::Value& entry, const char* country, std::int64_t timestamp) {
  EXPECT_EQ(entry["geo"]["country"], country);
  // isInt64 also holds for an unsigned value within the int64 range, so the check passes whichever
  // way the reader typed the number.
  EXPECT_TRUE(entry["timestamp"].isInt64());
  EXPECT_EQ(entry["timestamp"].asInt64(), timestamp);
}

// One cache entry in the stored shape; set_cache files these under router MAC names such as
// "00-11-22-33-44-55".
Json::Value geo_entry(const char* country, std::int64_t timestamp) {
  Json::Value entry;
  entry["geo"]["country"] = country;
  entry["timestamp"] = Json::Int64(timestamp);
  return entry;
}

// Members are built in declaration order: the temporary store first, then the notifier, then SetUp
// builds the storage objects on top of them.
class HelperApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<storage_manager>(kHelperRoot, notifier_, nullptr, nullptr);
    watcher_ = std::make_shared<storage_watcher>(kHelperRoot, nullptr, nullptr);
    common_ = common_storage::factory().create_common_storage(manager_, watcher_, nullptr, nullptr);
  }
  // Every call builds a new helper with a new internal storage over the same manager and watcher,
  // so a later helper sees what an earlier one stored.
  std::unique_ptr<TestHelper> make() {
    return std::make_unique<TestHelper>(
        notifier_, common_,
        internal_storage::factory().create_internal_storage(manager_, watcher_, nullptr, nullptr),
        geo_, clock_);
  }
  // start() returns something held over the start; unlocking it at once lets the test go on firing
  // events and building helpers.
  void start() { notifier_->start().unlock(); }
  Json::Value types_of(std::uint32_t network) {
    // Reads network's stored AdaptersTypes; for an identifying network this throws
    // network_is_identifying, as StartRecordsEachAdapterTypeOnce expects.
    return manager_->get_network_value(test_guid(network), L"Nevo", L"AdaptersTypes");
  }
  void set_types(std::uint32_t network, const Json::Value& types) {
    manager_->set_network_value(test_guid(network), L"Nevo", L"AdaptersTypes", types);
  }
  // Network 1 over adapters 21, 22, ... of these types.
  std::shared_ptr<network_profile> network_of_types(std::initializer_list<std::uint32_t> types) {
    auto profile = make_profile(1);
    std::uint32_t adapter = 21;
    // adapter++ pairs adapters with types in order, so {6, 71} puts 6 on adapter 21 and 71 on
    // adapter 22.
    for (const std::uint32_t type : types) connect(*profile, make_connection(adapter++, type));
    notifier_->set_profile(profile);
    return profile;
  }
  // True when the adapter has a stored mark of either value; get_is_vpn reports absence by
  // throwing value_not_found.
  bool marked(std::uint32_t adapter) {
    try {
      common_->get_is_vpn(test_guid(adapter));
      return true;
    } catch (const storage_errors::value_not_found&) {
      return false;
    }
  }

  // Declared first so the store exists before every storage object below and is destroyed after
  // them.
  registry_store::temporary_store store_;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<storage_manager> manager_;
  std::shared_ptr<storage_watcher> watcher_;
  std::shared_ptr<common_storage_intf> common_;
  GeoScript geo_;
  std::atomic<std::int64_t> clock_{kNow};
};

// The value starts as arrayValue, so an empty list yields [] and not null.
Json::Value array_of(std::initializer_list<Json::Value> elements) {
  Json::Value a(Json::arrayValue);
  for (const Json::Value& e : elements) a.append(e);
  return a;
}

// ---- VPN state ----------------------------------------------------------------------

TEST_F(HelperApiTest, VpnStateIsUndeterminedBeforeStartAndNotVpnForUnknownNetworks) {
  auto helper = make();
  // Before the notifier has started the helper cannot decide.
  EXPECT_EQ(helper->get_network_vpn_state(test_guid(1)), kVpnUndetermined);
  start();
  // After start, a network the notifier does not know is not VPN.
  EXPECT_EQ(helper->get_network_vpn_state(test_guid(1)), kVpnNo);
  notifier_->set_profile(make_profile(1));
  EXPECT_EQ(helper->get_network_vpn_state(test_guid(1)), kVpnUndetermined);  // no route
}

TEST_F(HelperApiTest, VpnStatesFollowTheRouteAdapter) {
  struct vpn_case {
    const char* what;
    std::function<void(FakeNotifier&, network_profile&, common_storage_intf&)> arrange;
    int state;
    // Marks afterwards of adapters 21 and 22: -1 none, 0 false, 1 true.
    int mark21, mark22;
  };
  // Connects c and routes the given family through it, 2 unless a case passes another, via router
  // 00-11-22-33-44-55.
  const auto own_route = [](network_profile& p, std::shared_ptr<nevo_connection> c,
                            std::uint16_t family = 2) {
    connect(p, c);
    route_through(p, family, c, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  };
  // Cases run in order on one helper; before each arrange the loop clears both marks and installs
  // a fresh network 1, preferred for both families.
  const std::vector<vpn_case> cases = {
      {"split routes store no mark",
       [&](FakeNotifier&, network_profile& p, common_storage_intf&) {
         own_route(p, make_connection(21, 6, true, L"VPN"));
         // Adapter 22 carries the other family's route, so the routes split and neither adapter
         // gets a mark.
         own_route(p, make_connection(22), 23);
       },
       kVpnNo, -1, -1},
      {"physical adapter is marked not VPN",
       [&](FakeNotifier&, network_profile& p, common_storage_intf&) {
         // VPN in the name is not enough on an adapter built with false: the state is no and a
         // false mark is stored.
         own_route(p, make_connection(21, 6, false, L"VPN"));
       },
       kVpnNo, 0, -1},
      {"a true mark answers for any adapter",
       [&](FakeNotifier&, network_profile& p, common_storage_intf& c) {
         own_route(p, make_connection(21));
         // A stored true mark answers even for a plain adapter.
         c.set_is_vpn(test_guid(21), true);
       },
       kVpnYes, 1, -1},
      {"a false mark answers for a virtual adapter",
       [&](FakeNotifier&, network_profile& p, common_storage_intf& c) {
         own_route(p, make_connection(21, 6, true, L"Corp VPN"));
         c.set_is_vpn(test_guid(21), false);
       },
       kVpnNo, 0, -1},
      {"virtual adapter behind another network's preferred route",
       [&](FakeNotifier& n, network_profile& p, common_storage_intf&) {
         own_route(p, make_connection(21, 6, true, L"Corp VPN"));
         // Another network is preferred for IPv4, so network 1's virtual adapter cannot be judged
         // and nothing is stored.
         n.set_preferred_ipv4(make_profile(99));
       },
       kVpnUndecidable, -1, -1},
      {"virtual adapter that is not among the connections",
       [&](FakeNotifier&, network_profile& p, common_storage_intf&) {
         // Routed through but never connected: undecidable, no mark.
         route_through(p, 2, make_connection(21, 6, true, L"Corp VPN"));
       },
       kVpnUndecidable, -1, -1},
      {"virtual adapter named vpn in lower case",
       [&](FakeNotifier&, network_profile& p, common_storage_intf&) {
         // "vpn" matches regardless of case, and a route in the other family alone is enough; the
         // true mark is stored.
         own_route(p, make_connection(21, 6, true, L"corp-vpn tunnel"), 23);
       },
       kVpnYes, 1, -1},
      {"virtual adapter named otherwise",
       [&](FakeNotifier&, network_profile& p, common_storage_intf&) {
         // Virtual, but with no vpn in the name: its own state, and no mark.
         own_route(p, make_connection(21, 6, true, L"tap0"));
       },
       kVpnVirtualUnnamed, -1, -1},
  };
  start();
  auto helper = make();
  for (const vpn_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Deleting a mark that does not exist must not throw, since the first case starts with none.
    common_->delete_is_vpn(test_guid(21));
    common_->delete_is_vpn(test_guid(22));
    auto profile = make_profile(1);
    notifier_->set_profile(profile);
    notifier_->set_preferred_ipv4(profile);
    notifier_->set_preferred_ipv6(profile);
    c.arrange(*notifier_, *profile, *common_);
    EXPECT_EQ(helper->get_network_vpn_state(test_guid(1)), c.state);
    // -1 when no mark exists, otherwise the stored bool as 0 or 1.
    EXPECT_EQ(marked(21) ? int(common_->get_is_vpn(test_guid(21))) : -1, c.mark21);
    EXPECT_EQ(marked(22) ? int(common_->get_is_vpn(test_guid(22))) : -1, c.mark22);
  }
}

TEST_F(HelperApiTest, StoredVpnMarkAnswersLaterCalls) {
  start();
  auto helper = make();
  auto profile = make_profile(1);
  auto tunnel = make_connection(21, 53, true, L"Corp VPN");
  connect(*profile, tunnel);
  route_through(*profile, 2, tunnel);
  notifier_->set_profile(profile);
  EXPECT_EQ(helper->get_profile_vpn_state(*profile), kVpnYes);
  // The new name no longer contains vpn, so the second kVpnYes can only come from the mark the
  // first call stored.
  tunnel->adapter.friendly_name = L"renamed";
  EXPECT_EQ(helper->get_profile_vpn_state(*profile), kVpnYes);
}

TEST_F(HelperApiTest, VpnMarkWriteFailuresReachTheCaller) {
  start();
  auto helper = make();
  auto profile = make_profile(1);
  auto cable = make_connection(21);
  connect(*profile, cable);
  route_through(*profile, 2, cable);
  // Refuse writes under adapter 21's Common key; the helper's attempt to store the mark for the
  // plain adapter then reaches the caller as general_error.
  store_.faults().refuse(operation::set_value,
                         adapter_id_key_path(kHelperRoot, test_guid(21), L"Common") + L"\\v2");
  EXPECT_THROW(helper->get_profile_vpn_state(*profile), storage_errors::general_error);
}

// ---- Adapter types ------------------------------------------------------------------

TEST_F(HelperApiTest, StartRecordsEachAdapterTypeOnce) {
  // Network 1 has types 6, 71 and 6 on adapters 21, 22 and 23.
  network_of_types({6, 71, 6});
  // An identifying network gets no types record at all, so reading it throws below.
  auto identifying = make_profile(2, kClassIdentifying);
  connect(*identifying, make_connection(24, 6));
  notifier_->set_profile(identifying);
  start();
  // Stored before the helper is built: construction appends 71 to the stored 6 and does not repeat
  // 6.
  set_types(1, array_of({6}));
  auto helper = make();
  EXPECT_EQ(types_of(1), array_of({6, 71}));
  // A further on_started adds nothing, as each type is already present.
  notifier_->fire([](adapter_network_change_handler& h) { h.on_started(); });
  EXPECT_EQ(types_of(1), array_of({6, 71}));
  EXPECT_EQ(helper->get_adapters_types(test_guid(1)), (std::vector<int>{6, 71}));
  EXPECT_THROW(types_of(2), storage_errors::network_is_identifying);
}

TEST_F(HelperApiTest, NetworkAddedReplacesTheTypesKeepingDuplicates) {
  start();
  auto helper = make();
  auto profile = network_of_types({6, 6});
  set_types(1, array_of({71, 243}));
  // on_network_added overwrites the stored list with the connections' types as they come, so 6
  // stays twice.
  notifier_->fire([&](adapter_network_change_handler& h) { h.on_network_added(*profile); });
  EXPECT_EQ(types_of(1), array_of({6, 6}));
}

TEST_F(HelperApiTest, AddedConnectionAppendsItsTypeOnce) {
  start();
  auto helper = make();
  auto profile = network_of_types({6, 71});
  set_types(1, array_of({6}));
  const auto changed = [&](std::uint32_t flags, std::uint32_t adapter) {
    notifier_->fire([&](adapter_network_change_handler& h) {
      h.on_network_changed_from(make_snapshot(*profile), *profile, flags, test_guid(adapter));
    });
  };
  // Flags without connection_added leave the list alone.
  changed(profile_change_flags::connectivity, 22);
  EXPECT_EQ(types_of(1), array_of({6}));
  changed(profile_change_flags::connection_added, 22);
  // Repeating the add, or naming adapter 99 that is not in the network, adds nothing.
  changed(profile_change_flags::connection_added, 22);
  changed(profile_change_flags::connection_added, 99);
  EXPECT_EQ(types_of(1), array_of({6, 71}));
}

TEST_F(HelperApiTest, StoredTypesThatAreNotIntegersAreSkipped) {
  start();
  auto helper = make();
  auto profile = network_of_types({6, 71});

  // Of the four elements only the integer survives reading; the on_started below then appends 71.
  set_types(1, array_of({"x", Json::Value(Json::objectValue), array_of({1}), 6}));
  EXPECT_EQ(helper->get_adapters_types(test_guid(1)), std::vector<int>{6});
  notifier_->fire([](adapter_network_change_handler& h) { h.on_started(); });
  EXPECT_EQ(helper->get_adapters_types(test_guid(1)), (std::vector<int>{6, 71}));

  // A value that is not an array reads as an empty array.
  set_types(1, "not an array");
  EXPECT_EQ(helper->get_adapters_types_json(test_guid(1)), Json::Value(Json::arrayValue));
  EXPECT_TRUE(helper->get_adapters_types(test_guid(7)).empty());  // unknown network
}

// Writes for network 1 are refused only after start, so building the helper must still record
// network 2's types.
TEST_F(HelperApiTest, HelperIsBuiltEvenWhenTheStoreRefusesWrites) {
  auto profile = make_profile(1);
  connect(*profile, make_connection(21, 6));
  notifier_->set_profile(profile);
  auto other = make_profile(2);
  connect(*other, make_connection(22, 6));
  notifier_->set_profile(other);
  start();
  store_.faults().refuse(operation::set_value,
                         network_id_key_path(kHelperRoot, test_guid(1), L"Nevo") + L"\\v2");
  auto helper = make();
  EXPECT_EQ(types_of(2), array_of({6}));
}

// ---- Geo ----------------------------------------------------------------------------

class GeoTest : public HelperApiTest {
 protected:
  // Network 1 at `grade` over adapter 21 (10.0.0.5) behind router
  // 00-11-22-33-44-55, the preferred IPv4 network.
  std::shared_ptr<network_profile> online(connectivity_e grade = connectivity_e::INTERNET,
                                          std::uint8_t mac_last = 0x55) {
    // The grade goes into the first of the two connectivity values; the second is NONE.
    auto profile = make_profile(1, kClassIdentified, {grade, connectivity_e::NONE});
    auto cable = make_connection(21);
    ipv4_address_info address;
    address.address = ip::addr::from_string("10.0.0.5");
    cable->adapter.ipv4.addresses.insert(address);
    connect(*profile, cable);
    // mac_last sets the router MAC's last byte, so online(..., 0x66) models moving to another
    // router.
    route_through(*profile, 2, cable, {0x00, 0x11, 0x22, 0x33, 0x44, mac_last});
    notifier_->set_profile(profile);
    notifier_->set_preferred_ipv4(profile);
    return profile;
  }
  Json::Value cache() { return manager_->get_network_value(test_guid(1), L"Nevo", L"geo"); }
  // Wraps entries as {"v": 1, "1": entries}, the layout that cache()["1"] reads back.
  void set_cache(const Json::Value& entries) {
    Json::Value c;
    c["v"] = 1;
    c["1"] = entries;
    manager_->set_network_value(test_guid(1), L"Nevo", L"geo", c);
  }
};

TEST_F(GeoTest, KnownNetworkWithoutInternetOrCacheIsNotConnected) {
  start();
  online(connectivity_e::LOCAL_NETWORK);
  auto helper = make();
  Json::Value expected;
  expected["result"] = 2250;
  expected["result-msg"] = "Not connected to internet";
  expected["last-known-location"] = false;
  // Either value of the second argument gives the same answer, and no lookup runs.
  EXPECT_EQ(helper->get_geo(test_guid(1), false), expected);
  EXPECT_EQ(helper->get_geo(test_guid(1), true), expected);
  EXPECT_EQ(geo_.runs, 0);
}

TEST_F(GeoTest, GivenNetworkFetchesOnceThenAnswersFromItsCacheWithTextTimestamp) {
  start();
  online();
  auto helper = make();
  Json::Value first = helper->get_geo(test_guid(1), false);
  EXPECT_EQ(first["result"], 0);
  EXPECT_EQ(first["geo"]["country"], "NL");
  EXPECT_EQ(first["last-known-location"], false);
  // A fresh fetch reports its timestamp as a number.
  EXPECT_EQ(first["last-refresh-timestamp"], Json::Int64(kNow));
  ASSERT_EQ(geo_.sources.size(), 1u);
  EXPECT_EQ(geo_.sources[0].to_string(), "10.0.0.5");
  expect_entry(cache()["1"]["00-11-22-33-44-55"], "NL", kNow);

  Json::Value second = helper->get_geo(test_guid(1), false);
  EXPECT_EQ(geo_.runs, 1);
  EXPECT_EQ(second["geo"]["country"], "NL");
  // The second call, without forcing, answers from the cache: last-known-location turns true and
  // the timestamp becomes decimal text, "17000000000000000".
  EXPECT_EQ(second["last-known-location"], true);
  EXPECT_EQ(second["last-refresh-timestamp"], std::to_string(kNow));

  // true forces a new lookup even though the cache holds an entry.
  helper->get_geo(test_guid(1), true);
  EXPECT_EQ(geo_.runs, 2);
}

TEST_F(GeoTest, OfflineNetworkAnswersFromItsRouterOrItsNewestEntry) {
  start();
  online(connectivity_e::NONE);
  Json::Value entries;
  // The entry under the router's own MAC wins over newer entries, even with timestamp 5 against 9.
  entries["00-11-22-33-44-55"] = geo_entry("DE", 5);
  entries["AA"] = geo_entry("FR", 9);
  entries["BB"] = geo_entry("BE", 9);
  // A damaged entry is skipped, not reported.
  entries["CC"] = "damaged";
  set_cache(entries);
  auto helper = make();
  Json::Value answer = helper->get_geo(test_guid(1), true);
  EXPECT_EQ(answer["geo"]["country"], "DE");
  EXPECT_EQ(answer["last-refresh-timestamp"], "5");

  entries.removeMember("00-11-22-33-44-55");
  set_cache(entries);
  answer = helper->get_geo(test_guid(1), false);
  EXPECT_EQ(answer["geo"]["country"], "FR");  // the first of the equal newest
  EXPECT_EQ(answer["last-refresh-timestamp"], "9");
  EXPECT_EQ(geo_.runs, 0);
}

TEST_F(GeoTest, CacheBeyondTenEntriesLosesExactlyItsOldEntries) {
  // With 9 stored the fetch makes 10 and every entry stays. With 10 stored, 11 exceeds ten: the
  // 31-day-old entries M0, M3, M6 and M9 (i % 3 == 0) go, and the 1-day-old ones stay.
  for (const int stored : {9, 10}) {
    SCOPED_TRACE(stored);
    start();
    online();
    Json::Value entries;
    for (int i = 0; i < stored; ++i) {
      const bool old = i % 3 == 0;
      entries["M" + std::to_string(i)] = geo_entry("XX", old ? kNow - 31 * kDay : kNow - kDay);
    }
    set_cache(entries);
    auto helper = make();
    helper->get_geo(test_guid(1), true);
    const Json::Value after = cache()["1"];
    for (int i = 0; i < stored; ++i) {
      const bool old = i % 3 == 0;
      EXPECT_EQ(after.isMember("M" + std::to_string(i)), !(old && stored + 1 > 10)) << i;
    }
    EXPECT_TRUE(after.isMember("00-11-22-33-44-55"));
  }
}

TEST_F(GeoTest, DamagedCacheIsReplaced) {
  start();
  online();
  // Both a text and an array under "1" are replaced by a fresh cache holding the new entry.
  for (const Json::Value& damaged : {Json::Value("text"), array_of({1, 2})}) {
    set_cache(damaged);
    auto helper = make();
    EXPECT_EQ(helper->get_geo(test_guid(1), true)["result"], 0);
    expect_entry(cache()["1"]["00-11-22-33-44-55"], "NL", kNow);
  }
  // The whole geo value is not an object, and the lookup still succeeds.
  manager_->set_network_value(test_guid(1), L"Nevo", L"geo", "not a cache");
  EXPECT_EQ(make()->get_geo(test_guid(1), true)["result"], 0);
}

TEST_F(GeoTest, CurrentNetworkAnswersFromTheLastKnownLocationAsANumber) {
  Json::Value location = geo_entry("SE", 1234);
  // The same router MAC that online() routes through.
  location["mac"] = "00-11-22-33-44-55";
  common_->set_geo(location);
  online();
  auto helper = make();
  start();  // the router MAC is the stored one: no change of the current network
  Json::Value answer = helper->get_geo(kCurrent, false);
  // The first refresh sees the grade change from nothing: one fetch.
  EXPECT_EQ(geo_.runs, 1);
  answer = helper->get_geo(kCurrent, false);
  EXPECT_EQ(geo_.runs, 1);
  EXPECT_EQ(answer["last-known-location"], true);
  // For the current network the timestamp stays a number even when it comes from the stored
  // location.
  EXPECT_EQ(answer["last-refresh-timestamp"], Json::Int64(kNow));
  EXPECT_TRUE(answer["last-refresh-timestamp"].isInt64());
  EXPECT_EQ(common_->get_geo()["mac"], "00-11-22-33-44-55");
}

TEST_F(GeoTest, NewRouterMacOfTheCurrentNetworkFetchesAgain) {
  start();
  online();
  auto helper = make();
  // The connectivity change makes the next get_geo fetch once; the call after it answers from the
  // stored location.
  notifier_->fire([](adapter_network_change_handler& h) {
    h.on_internet_connectivity_changed({connectivity_e::INTERNET, connectivity_e::NONE});
  });
  helper->get_geo(kCurrent, false);
  helper->get_geo(kCurrent, false);
  EXPECT_EQ(geo_.runs, 1);

  // The same network and grade again: nothing new.
  auto same = online();
  notifier_->fire(
      [&](adapter_network_change_handler& h) { h.on_preferred_ipv4_network_changed(same.get()); });
  helper->get_geo(kCurrent, false);
  EXPECT_EQ(geo_.runs, 1);

  // A new router MAC plus a clock moved one day: one more fetch, with the new timestamp and MAC
  // stored.
  auto moved = online(connectivity_e::INTERNET, 0x66);
  clock_ = kNow + kDay;
  notifier_->fire(
      [&](adapter_network_change_handler& h) { h.on_preferred_ipv4_network_changed(moved.get()); });
  const Json::Value answer = helper->get_geo(kCurrent, false);
  EXPECT_EQ(geo_.runs, 2);
  EXPECT_EQ(answer["last-refresh-timestamp"], Json::Int64(kNow + kDay));
  EXPECT_EQ(common_->get_geo()["mac"], "00-11-22-33-44-66");
}

TEST_F(GeoTest, CurrentNetworkChangesOnTheNotifierThreadWhileAnswering) {
  start();
  auto a = online(connectivity_e::INTERNET, 0x0a);
  auto b = online(connectivity_e::INTERNET, 0x0b);
  auto helper = make();
  std::atomic<bool> done{false};
  // 200 alternating preferred-network changes on another thread while this thread keeps asking;
  // every answer must still be result 0.
  std::thread changes([&] {
    for (int i = 0; i < 200; ++i) {
      const network_profile* now_preferred = (i % 2 ? a : b).get();
      notifier_->fire([&](adapter_network_change_handler& h) {
        h.on_preferred_ipv4_network_changed(now_preferred);
      });
    }
    done = true;
  });
  int answers = 0;
  // Runs at least once, even if the thread finishes before the first request.
  while (!done || answers == 0) {
    EXPECT_EQ(helper->get_geo(kCurrent, false)["result"], 0);
    ++answers;
  }
  changes.join();
  // Settled: the next request fetches at most once more, then answers from
  // the stored location.
  helper->get_geo(kCurrent, false);
  const int runs = geo_.runs;
  EXPECT_EQ(helper->get_geo(kCurrent, false)["last-known-location"], true);
  EXPECT_EQ(geo_.runs, runs);
}

TEST_F(GeoTest, FailedLookupsAnswerTheirCodeOrAStoredLocation) {
  struct failure {
    const char* what;
    std::function<std::vector<std::string>()> answer;
    bool has_address;
    Json::UInt code;
    const char* message;
  };
  const std::vector<failure> cases = {
      {"check failed", []() -> std::vector<std::string> { throw exceptions::error(7, "down"); },
       true, 2250, "Not connected to internet"},
      {"other exception", []() -> std::vector<std::string> { throw std::runtime_error("odd"); },
       true, 111, "odd"},
      {"nothing found", [] { return std::vector<std::string>{}; }, true, 4306, "No geo found"},
      {"not JSON", [] { return std::vector<std::string>{"{"}; }, true, 4306, "No geo found"},
      {"empty answer", [] { return std::vector<std::string>{""}; }, true, 4306, "No geo found"},
      {"no source address", nullptr, false, 487, "Network without source IPs"},
  };
  start();
  for (const failure& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = online();
    // Without addresses the adapter gives the lookup no source.
    if (!c.has_address) (*profile->connections.begin())->adapter.ipv4.addresses.clear();
    // The null case sets no answer, so the script keeps the previous case's.
    if (c.answer) geo_.answer = c.answer;
    // With no cache the failure has nothing to fall back on.
    manager_->delete_network_value(test_guid(1), L"Nevo", L"geo");
    auto helper = make();
    Json::Value answer = helper->get_geo(test_guid(1), true);
    EXPECT_EQ(answer["result"], c.code);
    EXPECT_EQ(answer["result-msg"], c.message);
    EXPECT_FALSE(answer.isMember("geo"));

    // With a cached entry the same failure yields result 0 and that entry, its timestamp as a
    // number.
    Json::Value entries;
    entries["AA"] = geo_entry("FR", 42);
    set_cache(entries);
    answer = helper->get_geo(test_guid(1), true);
    EXPECT_EQ(answer["result"], 0);
    EXPECT_EQ(answer["geo"]["country"], "FR");
    EXPECT_EQ(answer["last-refresh-timestamp"], Json::Int64(42));
  }
}

TEST_F(GeoTest, UnknownNetworkAndNoCurrentNetwork) {
  start();
  auto helper = make();
  // A network the notifier does not know answers 2250, like a missing current network.
  Json::Value answer = helper->get_geo(test_guid(5), false);
  EXPECT_EQ(answer["result"].asInt(), 2250);
  answer = helper->get_geo(kCurrent, false);
  EXPECT_EQ(answer["result"].asInt(), 2250);
  Json::Value location = geo_entry("SE", 77);
  // A stored location with no MAC still answers for the current network, and no lookup runs.
  common_->set_geo(location);
  answer = helper->get_geo(kCurrent, false);
  EXPECT_EQ(answer["geo"]["country"], "SE");
  EXPECT_EQ(answer["last-refresh-timestamp"], Json::Int64(77));
  EXPECT_EQ(geo_.runs, 0);
}

}  // namespace
}  // namespace vrl::nevo
