/*
 * Drives adapter_manager against fakes for the IP helper, Wi-Fi, MAC resolver and recovery clock,
 * and checks what a registered handler hears and what lookups find. Each test builds the manager
 * with make() and starts it. It then changes the fake's adapter list, fires notifications through
 * the fake and waits with flush_ForTesting() before checking. Heard records every callback as
 * text, so expectations read as sequences such as "added 3".
 */
#include "netenv/monitor/adapter_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

#include "netenv/monitor/json_forms.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "netenv/monitor/testing/gate.h"
#include "netenv/monitor/testing/manual_recovery_clock.h"
#include "netenv/monitor/testing/monitor_fakes.h"
#include "netenv/testing/trace_recorder.h"
#include "platform/thread.h"
#include "platform/thread_cancel.h"

namespace vrl::nevo {
namespace {

using testing::Gate;
using testing::mac_ending;
using testing::up_adapter;

// What the handler heard, as "added 1", "removed 2", "changed 1".
class Heard final : public adapter_change_handler {
 public:
  // Keeps both records of every change so last_old() and last_new() can inspect gateways; each
  // event is named by its record's IPv4 index.
  void on_adapter_changed(const adapter_record& o, const adapter_record& n) override {
    std::lock_guard lock(mutex_);
    events_.push_back("changed " + std::to_string(n.ipv4.index));
    heard_.notify_all();
    olds_.push_back(o);
    news_.push_back(n);
  }
  void on_adapter_added(const adapter_record& r) override {
    std::lock_guard lock(mutex_);
    events_.push_back("added " + std::to_string(r.ipv4.index));
    heard_.notify_all();
  }
  void on_adapter_removed(const adapter_record& r) override {
    std::lock_guard lock(mutex_);
    events_.push_back("removed " + std::to_string(r.ipv4.index));
    heard_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (at most 10 s) until `count` events were heard.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return heard_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
  }
  // Call only after a change was heard.
  adapter_record last_old() {
    std::lock_guard lock(mutex_);
    return olds_.back();
  }
  adapter_record last_new() {
    std::lock_guard lock(mutex_);
    return news_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable heard_;
  std::vector<std::string> events_;
  std::vector<adapter_record> olds_, news_;
};

class AdapterManager : public ::testing::Test {
 protected:
  // Fails the first `failing_registrations` notification registrations with an out-of-memory code.
  // The unsettled bound defaults to an hour, so a listing that keeps changing is read again until
  // it settles. Logger and channel are null, and an empty VPN source is given so the system's is
  // not used.
  void make(int failing_registrations = 0,
            std::chrono::milliseconds unsettled_bound = std::chrono::hours(1)) {
    backend->fail_registrations(failing_registrations, win::ERROR_NOT_ENOUGH_MEMORY);
    adapter_manager_options options;
    options.unsettled_bound = unsettled_bound;
    options.ip_helper = backend;
    options.wireless_lan = wifi;
    options.clock = clock;
    options.vpn = company_vpn_source{};
    manager = std::make_unique<adapter_manager>(resolver, nullptr, nullptr, options);
    registration = manager->register_handler(heard);
  }
  // Releases at once the mutex that start() returns, letting the manager's thread handle news.
  void start() { manager->start().unlock(); }
  // A row whose LUID matches up_adapter(index); the manager takes the LUID from it and traces the
  // index.
  MIB_IPINTERFACE_ROW row_of(std::uint32_t index) {
    MIB_IPINTERFACE_ROW row;
    row.InterfaceLuid = up_adapter(index).Luid;
    row.InterfaceIndex = index;
    return row;
  }

  std::shared_ptr<testing::FakeIpHelperBackend> backend =
      std::make_shared<testing::FakeIpHelperBackend>();
  std::shared_ptr<testing::FakeWirelessLanBackend> wifi =
      std::make_shared<testing::FakeWirelessLanBackend>();
  std::shared_ptr<testing::TableResolver> resolver = std::make_shared<testing::TableResolver>();
  std::shared_ptr<testing::ManualRecoveryClock> clock =
      std::make_shared<testing::ManualRecoveryClock>();
  Heard heard;
  std::unique_ptr<adapter_manager> manager;
  std::shared_ptr<void> registration;
};

TEST_F(AdapterManager, StartKeepsTheListWithoutReportingIt) {
  backend->set_adapters({up_adapter(1), up_adapter(2), up_adapter(1, "10.0.0.9")});
  make();
  start();
  EXPECT_TRUE(heard.events().empty());
  const auto one = manager->find_adapter_by_luid(up_adapter(1).Luid);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->gateways.begin()->first.to_string(), "10.0.0.1");  // the first entry of a LUID
  const auto two = manager->find_adapter_by_guid(parse_adapter_guid(up_adapter(2).AdapterName));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ipv4.index, 2u);
  EXPECT_FALSE(manager->find_adapter_by_luid(12345));
}

// A storm of link changes interrupts the kernel's listings pass after pass.
// The first listing is read again until one is whole, or takes the last
// pass once the bound has passed, never starting empty for it; the
// notification of an adapter the last pass missed brings it.
TEST_F(AdapterManager, AFirstListingThatKeepsChangingIsReadAgainOrTakenFromTheLastPass) {
  struct storm_case {
    const char* what;
    int interrupted;  // -1: every reading
    std::chrono::milliseconds bound;
    bool whole;  // started with the whole list, not the last pass
  };
  // The first case is interrupted five times under an hour's bound, so a later reading is whole.
  // The second is interrupted on every reading with a zero bound, so start takes a pass holding
  // adapter 1 only.
  const storm_case cases[] = {
      {"settles within the bound", 5, std::chrono::hours(1), true},
      {"never settles, no bound", -1, std::chrono::milliseconds(0), false},
  };
  // Each case builds a new manager over the shared fakes, so readings and heard events are counted
  // from before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend->set_adapters({up_adapter(1), up_adapter(2)});
    backend->keep_adapters_changing(c.interrupted, {up_adapter(1)});
    const int before = backend->adapter_reads();
    const std::size_t heard_before = heard.events().size();
    make(0, c.bound);
    start();
    EXPECT_TRUE(manager->find_adapter_by_luid(up_adapter(1).Luid));
    EXPECT_EQ(static_cast<bool>(manager->find_adapter_by_luid(up_adapter(2).Luid)), c.whole);
    if (c.interrupted > 0) {
      // Five interrupted passes plus the whole one make at least six readings.
      EXPECT_GE(backend->adapter_reads() - before, c.interrupted + 1);
    }
    // The storm ends before the notification, so the reading it causes sees both adapters.
    backend->keep_adapters_changing(0, {});
    EXPECT_TRUE(backend->fire_interface(row_of(2), MibParameterNotification));
    manager->flush_ForTesting();
    EXPECT_TRUE(manager->find_adapter_by_luid(up_adapter(2).Luid));
    const auto events = heard.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + heard_before, events.end()),
              c.whole ? std::vector<std::string>{} : std::vector<std::string>{"added 2"});
    // The handler registration is dropped before the manager it belongs to.
    registration.reset();
    manager.reset();
  }
}

// A name given to adapter 1 so that its GUID differs from the one it started with.
constexpr const char* kRenamed = "{00000000-0000-0000-0000-000000000099}";

TEST_F(AdapterManager, NotificationsReportWhatChanged) {
  backend->set_adapters({up_adapter(1), up_adapter(2)});
  make();
  start();
  // Each step sets a list, notifies one index and checks every event so far. The first step
  // notifies 7, which is neither kept nor listed, so nothing is reported.
  struct Step {
    const char* what;
    std::function<std::vector<IP_ADAPTER_ADDRESSES>()> list;
    std::uint32_t notified;
    std::vector<std::string> expected;  // all events so far
  } const steps[] = {
      {"a LUID neither kept nor listed",
       [] {
         return std::vector{up_adapter(1), up_adapter(2)};
       },
       7,
       {}},
      {"an adapter that did not change",
       [] {
         return std::vector{up_adapter(1), up_adapter(2)};
       },
       1,
       {}},
      {"link speed alone",
       [] {
         // A new receive speed alone yields no report, so the kept records compare equal despite
         // it.
         auto a = up_adapter(1);
         a.ReceiveLinkSpeed = 100;
         return std::vector{a, up_adapter(2)};
       },
       1,
       {}},
      {"a new adapter",
       [] {
         return std::vector{up_adapter(1), up_adapter(2), up_adapter(3)};
       },
       3,
       {"added 3"}},
      {"a gone adapter",
       [] {
         return std::vector{up_adapter(1), up_adapter(3)};
       },
       2,
       {"added 3", "removed 2"}},
      {"a new gateway",
       [] {
         return std::vector{up_adapter(1, "10.0.0.7"), up_adapter(3)};
       },
       1,
       {"added 3", "removed 2", "changed 1"}},
      {"a renamed adapter, whose GUID changes with its name",
       [] {
         // Same LUID with a new GUID: reported as a change of 1, after which the old GUID finds
         // nothing.
         auto a = up_adapter(1, "10.0.0.7");
         a.AdapterName = kRenamed;
         return std::vector{a, up_adapter(3)};
       },
       1,
       {"added 3", "removed 2", "changed 1", "changed 1"}},
  };
  for (const auto& s : steps) {
    backend->set_adapters(s.list());
    EXPECT_TRUE(backend->fire_interface(row_of(s.notified), MibParameterNotification));
    manager->flush_ForTesting();
    EXPECT_EQ(heard.events(), s.expected) << s.what;
  }
  // The lookups by GUID follow: the gone adapter is not found, the new one
  // is, and the renamed one under its new GUID only.
  const auto guid_of = [](std::uint32_t index) {
    return parse_adapter_guid(up_adapter(index).AdapterName);
  };
  EXPECT_FALSE(manager->find_adapter_by_guid(guid_of(2)));
  EXPECT_FALSE(manager->find_adapter_by_guid(guid_of(1)));
  {
    const auto renamed = manager->find_adapter_by_guid(parse_adapter_guid(kRenamed));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->luid, up_adapter(1).Luid);
  }
  {
    const auto added = manager->find_adapter_by_guid(guid_of(3));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->luid, up_adapter(3).Luid);
  }
  // Address notifications lead to the same comparison.
  backend->set_adapters({up_adapter(3)});
  // The address row is read only for its LUID; with 1 gone from the list, the comparison reports
  // it removed.
  MIB_UNICASTIPADDRESS_ROW address;
  address.InterfaceLuid = up_adapter(1).Luid;
  EXPECT_TRUE(backend->fire_address(address, MibDeleteInstance));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.events().back(), "removed 1");
}

TEST_F(AdapterManager, LateMacAnswersChangeTheirGatewayOnly) {
  backend->set_adapters({up_adapter(1)});
  make();
  start();
  const NET_LUID luid = up_adapter(1).Luid;
  const auto gateway = ip::addr::from_string("10.0.0.1");
  manager->on_mac_address_resolved(ip::addr::from_string("10.0.0.5"), luid, mac_ending(1));
  manager->on_mac_address_resolved(gateway, luid + 1, mac_ending(1));
  manager->flush_ForTesting();
  EXPECT_TRUE(heard.events().empty());  // a gateway the record does not list, an unknown adapter

  manager->on_mac_address_resolved(gateway, luid, mac_ending(1));
  manager->flush_ForTesting();
  ASSERT_EQ(heard.events(), std::vector<std::string>{"changed 1"});
  EXPECT_EQ(heard.last_old().gateways.at(gateway).size(), 0u);
  EXPECT_EQ(heard.last_new().gateways.at(gateway), mac_ending(1));

  manager->on_mac_address_resolved(gateway, luid, mac_ending(1));  // the same again
  manager->flush_ForTesting();
  EXPECT_EQ(heard.events().size(), 1u);
  manager->on_mac_address_resolved(gateway, luid, mac_ending(2));
  manager->flush_ForTesting();
  EXPECT_EQ(heard.events().size(), 2u);
  EXPECT_EQ(heard.last_old().gateways.at(gateway), mac_ending(1));
}

// The notification fires while start's lock is held, and the list changes only afterwards. Because
// the reading happens after the unlock, it finds adapter 2 and reports it added.
TEST_F(AdapterManager, ANotificationWaitingForStartReadsTheListItFinds) {
  backend->set_adapters({up_adapter(1)});
  make();
  auto held = manager->start();
  // Taken at once, not processed before the caller of start lets go; the
  // adapter appears meanwhile.
  EXPECT_TRUE(backend->fire_interface(row_of(2), MibAddInstance));
  backend->set_adapters({up_adapter(1), up_adapter(2)});
  held.unlock();
  manager->flush_ForTesting();
  EXPECT_EQ(heard.events(), std::vector<std::string>{"added 2"});
}

// Only the first reading after start waits, on `first_read`, which the notifier opens after firing
// all 39 notifications. The notifications fired while the thread waits collect in one batch, so at
// most two readings serve all of them.
TEST_F(AdapterManager, NotificationsThatArriveTogetherCostOneReading) {
  backend->set_adapters({up_adapter(1)});
  make();
  start();
  const int at_start = backend->adapter_reads();
  // The first reading is held until every notification has been given:
  // the notifying thread never waits for it, and the rest wait together.
  Gate first_read;
  std::atomic<bool> held{false};
  backend->on_adapter_read([&] {
    if (!held.exchange(true)) first_read.wait();
  });
  std::vector<IP_ADAPTER_ADDRESSES> list{up_adapter(1)};
  for (std::uint32_t n = 2; n <= 40; ++n) list.push_back(up_adapter(n));
  backend->set_adapters(list);
  std::thread notifier([&] {
    for (std::uint32_t n = 2; n <= 40; ++n) backend->fire_interface(row_of(n), MibAddInstance);
    first_read.open();
  });
  notifier.join();
  manager->flush_ForTesting();
  EXPECT_EQ(heard.events().size(), 39u);
  EXPECT_LE(backend->adapter_reads() - at_start, 2);
}

TEST_F(AdapterManager, AnAdapterThatCannotBeBuiltKeepsItsRecordAndTheOthersGoOn) {
  backend->set_adapters({up_adapter(1), up_adapter(2, "10.0.0.2")});
  make();
  start();
  resolver->fail("10.0.0.2");
  auto one = up_adapter(1);
  one.DnsSuffix = L"lab.test";
  auto two = up_adapter(2, "10.0.0.2");
  two.DnsSuffix = L"lab.test";
  backend->set_adapters({one, two});
  backend->fire_interface(row_of(2), MibParameterNotification);
  backend->fire_interface(row_of(1), MibParameterNotification);
  manager->flush_ForTesting();
  EXPECT_EQ(heard.events(), std::vector<std::string>{"changed 1"});
  const auto kept = manager->find_adapter_by_luid(up_adapter(2).Luid);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->dns_suffix.empty());
}

// A trace channel is given, unlike in make(), and no clock, so the system's is used.
TEST_F(AdapterManager, TracesCarryEachRecordsJsonForm) {
  nevo::testing::TraceRecorder recorder;
  backend->set_adapters({up_adapter(1), up_adapter(2)});
  adapter_manager_options options;
  options.ip_helper = backend;
  options.wireless_lan = wifi;
  options.vpn = company_vpn_source{};
  {
    adapter_manager traced(resolver, nullptr, recorder.channel(), options);
    traced.start().unlock();
    // The JSON form of the record kept now, matched against whole trace texts.
    const auto json_of = [&](std::uint32_t index) {
      return adapter_record_to_json(*traced.find_adapter_by_luid(up_adapter(index).Luid));
    };
    // Counts trace entries at `level` that carry exactly `json` as one of their texts.
    const auto carries = [&](std::uint32_t level, const std::string& json) {
      const auto entries = recorder.entries();
      return std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.level == level && std::find(e.texts.begin(), e.texts.end(), json) != e.texts.end();
      });
    };
    // Start: every record at level 5.
    EXPECT_EQ(carries(5, json_of(1)), 1);
    EXPECT_EQ(carries(5, json_of(2)), 1);
    // After a change: every kept record at level 6.
    backend->set_adapters({up_adapter(1, "10.0.0.7"), up_adapter(2)});
    backend->fire_interface(row_of(1), MibParameterNotification);
    traced.flush_ForTesting();
    EXPECT_EQ(carries(6, json_of(1)), 1);
    EXPECT_EQ(carries(6, json_of(2)), 1);
  }
}

TEST_F(AdapterManager, RecoveryRegistersAfterAMinuteAndReportsTheDifferences) {
  backend->set_adapters({up_adapter(1), up_adapter(2)});
  make(1);  // the interface registration fails once
  start();
  // No interface callback is registered yet, so firing returns false. Recovery then sleeps for
  // kRecoveryInterval from the clock's start.
  EXPECT_FALSE(backend->fire_interface(row_of(1), MibParameterNotification));
  const auto first = clock->await_sleep(0);
  EXPECT_EQ(first - testing::ManualRecoveryClock::kStart, kRecoveryInterval);

  // Meanwhile 1 went, 2 changed and 4 and 3 came.
  backend->set_adapters({up_adapter(4), up_adapter(2, "10.0.0.8"), up_adapter(3)});
  // The first recovery attempt fails again, so a second sleep of the same interval follows with
  // nothing reported.
  backend->fail_registrations(1, win::ERROR_NOT_ENOUGH_MEMORY);
  clock->advance_to(first);
  // That attempt failed too: another minute.
  const auto second = clock->await_sleep(1);
  EXPECT_EQ(second - first, kRecoveryInterval);
  EXPECT_TRUE(heard.events().empty());
  clock->advance_to(second);
  // The recovered list is compared whole. Reports come in LUID order, as compare_all makes them,
  // which here follows the indexes.
  ASSERT_TRUE(heard.wait_for(4));
  EXPECT_EQ(heard.events(),
            (std::vector<std::string>{"removed 1", "changed 2", "added 3", "added 4"}));
}

// The manager's thread starts as every thread of the program does: a start
// the system refuses fails the manager's start with what refused it, which
// the report that needed the manager tells (8 for memory, 89 for the limit
// of processes and threads).
TEST_F(AdapterManager, AThreadTheSystemRefusesFailsTheStartWithWhatRefusedIt) {
  backend->set_adapters({up_adapter(1)});
  make();
  // One thread start fails with EAGAIN; start() must throw std::system_error whose code maps to
  // out-of-memory or no process slots.
  platform::fail_thread_starts_ForTesting(EAGAIN, 1);
  try {
    start();
    ADD_FAILURE() << "the manager started";
  } catch (const std::system_error& e) {
    const win::DWORD code = platform::thread_start_code(e.code().value());
    EXPECT_TRUE(code == win::ERROR_NOT_ENOUGH_MEMORY || code == win::ERROR_NO_PROC_SLOTS)
        << e.what();
  }
  EXPECT_EQ(platform::fail_thread_starts_ForTesting(0, 0), 1);
  EXPECT_TRUE(heard.events().empty());
}

// The destruction's stop is the cancel of the manager's thread: a reading
// in progress, which a storm of changes makes long, ends at its next step
// rather than hold the destruction.
TEST_F(AdapterManager, DestructionCancelsTheReadingInProgress) {
  backend->set_adapters({up_adapter(1)});
  make();
  start();
  Gate reading;
  std::atomic<bool> cancelled{false};
  // The hook opens the gate, then spins until the thread is cancelled or 30 s pass. A destruction
  // that waited for the reading instead of cancelling it would be slow and leave `cancelled`
  // false.
  backend->on_adapter_read([&] {
    reading.open();
    const auto longest = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!platform::thread_cancelled() && std::chrono::steady_clock::now() < longest)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancelled = platform::thread_cancelled();
  });
  backend->fire_interface(row_of(1), MibParameterNotification);
  // The reading is known to be in progress before the manager is destroyed.
  reading.wait();
  manager.reset();
  EXPECT_TRUE(cancelled);
}

TEST_F(AdapterManager, DestructionEndsTheRecoveryWait) {
  backend->set_adapters({up_adapter(1)});
  make(1);
  start();
  // Waits until the recovery thread sleeps, so the reset has to end that sleep while the clock
  // stays still.
  clock->await_sleep(0);
  manager.reset();  // returns without the clock moving
  EXPECT_TRUE(heard.events().empty());
}

}  // namespace
}  // namespace vrl::nevo
