/*
 * Exercises network_list_manager against a fake network list and a trace recorder. The cases cover
 * a failed first listing that the retry thread recovers, the one-thread rule for retries, lookups
 * and setters with their errors, delivery with and without a handler, a failed construction, and
 * changes held back by the start lock. Threaded tests wait on handler batches or on trace counts,
 * with a 20-second bound, instead of sleeping.
 */
#include "netenv/monitor/network_list_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/testing/expect_error.h"
#include "netenv/testing/fake_network_list.h"
#include "netenv/testing/trace_recorder.h"

namespace vrl::nevo {
namespace {

using testing::fake_network_list;
using testing::TraceRecorder;
using vrl::testing::ExpectError;
namespace nlm = platform::nlm;
using namespace std::chrono_literals;

// Ids differ only in their first field, so guid(1) and guid(2) name different networks.
win::GUID guid(std::uint32_t n) { return win::GUID{n, 0x5555, 0x6666, {1, 1, 2, 3, 5, 8, 13, 21}}; }

fake_network_list::network network(std::uint32_t n, std::wstring name) {
  fake_network_list::network w;
  w.id = guid(n);
  w.name = std::move(name);
  w.connectivity = 0x40;
  w.connected = true;
  return w;
}

// Batches arrive on the monitor thread while the test thread reads them, hence the mutex.
class RecordingHandler : public network_list_change_handler {
 public:
  void on_network_changes(const std::vector<VrlWinNLMChangeData>& changes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(changes);
    arrived_.notify_all();
  }
  std::vector<std::vector<VrlWinNLMChangeData>> wait_batches(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout the expectation fails but whatever has arrived is still returned, so the size
    // assertions that follow show the shortfall.
    EXPECT_TRUE(arrived_.wait_for(lock, 20s, [&] { return batches_.size() >= n; }));
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<VrlWinNLMChangeData>> batches_;
};

class NetworkListManagerTest : public ::testing::Test {
 protected:
  NetworkListManagerTest() {
    // Notifying under trace_mutex_ keeps a record from landing between wait_trace_count's check of
    // the count and its wait.
    traces.on_entry([this](const TraceRecorder::entry&) {
      std::lock_guard<std::mutex> lock(trace_mutex_);
      trace_arrived_.notify_all();
    });
  }

  // Records at `level` without arguments.
  std::size_t trace_count(std::uint32_t level) const {
    std::size_t n = 0;
    for (const auto& e : traces.entries())
      if (e.level == level && e.texts.empty()) ++n;
    return n;
  }
  void wait_trace_count(std::uint32_t level, std::size_t n) {
    std::unique_lock<std::mutex> lock(trace_mutex_);
    EXPECT_TRUE(trace_arrived_.wait_for(lock, 20s, [&] { return trace_count(level) >= n; }));
  }

  std::mutex trace_mutex_;
  std::condition_variable trace_arrived_;

  fake_network_list::installation fake;
  TraceRecorder traces;
};

// Create failing makes the first listing fail, so initial is empty and the retry runs every 5 ms.
// Once the failures are cleared, the retry lists and asks the monitor for a pass, which compares
// against the empty start and reports A and B as additions in one batch.
TEST_F(NetworkListManagerTest, FailedFirstListingRetriesAndDeliversOneBatchOfAdditions) {
  fake->set_manager_failures({{"Create", win::REGDB_E_CLASSNOTREG}});
  network_list_manager manager(nullptr, traces.channel());
  manager.set_retry_interval_ForTesting(5ms);
  RecordingHandler handler;
  const auto registration = manager.register_handler(handler);

  const auto initial = manager.list_networks(false, false);
  EXPECT_TRUE(initial.empty());
  {
    const auto lock = manager.start(initial);
    EXPECT_TRUE(lock.owns_lock());
  }
  fake->set_networks({network(1, L"A"), network(2, L"B")});
  fake->set_manager_failures({});

  const auto batches = handler.wait_batches(1);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0].m_ChangeType, NetAdded);
  EXPECT_EQ(batches[0][0].m_Network.m_Name, L"A");
  EXPECT_EQ(batches[0][1].m_ChangeType, NetAdded);
  EXPECT_EQ(batches[0][1].m_Network.m_Name, L"B");
}

TEST_F(NetworkListManagerTest, RetrySucceedingBeforeStartLeavesAPassForTheFirstWait) {
  fake->set_manager_failures({{"Create", win::E_FAIL}});
  auto manager = std::make_unique<network_list_manager>(nullptr, traces.channel());
  manager->set_retry_interval_ForTesting(1ms);
  RecordingHandler handler;
  auto registration = manager->register_handler(handler);
  const auto initial = manager->list_networks(false, false);
  fake->set_networks({network(1, L"A")});
  fake->set_manager_failures({});
  // The retry ends after its successful listing: its start and done records.
  wait_trace_count(4, 2);
  // The retry's pass ran before start, yet the handler still gets one NetAdded batch for A once
  // start's lock is released.
  manager->start(initial).unlock();
  const auto batches = handler.wait_batches(1);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].m_ChangeType, NetAdded);
  registration.reset();
  manager.reset();
}

TEST_F(NetworkListManagerTest, ASecondFailureWhileRetryingStartsNoSecondThread) {
  fake->set_manager_failures({{"Create", win::E_FAIL}});
  {
    network_list_manager manager(nullptr, traces.channel());
    manager.set_retry_interval_ForTesting(1h);
    EXPECT_TRUE(manager.list_networks(false, false).empty());
    EXPECT_TRUE(manager.list_networks(false, true).empty());
    // Destroyed while the retry waits: returns at once.
  }
  // One thread: its start and its stop, after the two failed listings.
  EXPECT_EQ(trace_count(4), 2u);
  std::size_t failures = 0;
  // Level 3 is counted with or without arguments: the two list failures. The retry adds none,
  // because it is stopped during its hour-long wait.
  for (const auto& e : traces.entries())
    if (e.level == 3) ++failures;
  EXPECT_EQ(failures, 2u);
}

TEST_F(NetworkListManagerTest, ListOrThrowAndLookups) {
  auto locked = network(1, L"A");
  locked.fail["SetName"] = win::E_ACCESSDENIED;
  fake->set_networks({locked});
  network_list_manager manager(nullptr, traces.channel());

  EXPECT_EQ(manager.list_networks_or_throw(false).size(), 1u);
  EXPECT_EQ(manager.get_network(guid(1)).m_Name, L"A");
  // An unknown id gives get_network's empty record, while the setters look the id up strictly and
  // throw std::out_of_range.
  EXPECT_EQ(manager.get_network(guid(2)).m_NetID, win::GUID{});
  EXPECT_THROW(manager.set_network_category(guid(2), 1), std::out_of_range);
  EXPECT_THROW(manager.set_network_name(guid(2), L"x"), std::out_of_range);
  // 0x1FF is masked to 0xFF, which the fake fails with RPC_E_INVALID_PARAMETER.
  ExpectError([&] { manager.set_network_category(guid(1), 0x1FF); }, win::RPC_E_INVALID_PARAMETER,
              "Failed to set network category");
  ExpectError([&] { manager.set_network_name(guid(1), L"B"); }, win::E_ACCESSDENIED,
              "Failed to set network name");
  manager.set_network_category(guid(1), 1);
  // Only the successful write is recorded; the two failed writes left nothing.
  EXPECT_EQ(fake->writes(), std::vector<std::wstring>{L"category:1"});

  fake->set_manager_failures({{"GetNetworks", win::E_FAIL}, {"GetNetwork", win::E_FAIL}});
  ExpectError([&] { manager.list_networks_or_throw(true); }, win::E_FAIL,
              "Failed to List networks from NLM");
  // GetNetwork now fails with E_FAIL rather than E_UNEXPECTED, so get_network throws instead of
  // returning the empty record, and set_network_name's strict lookup carries the same message.
  ExpectError([&] { manager.get_network(guid(1)); }, win::E_FAIL,
              "network_list_manager::get_network failed.");
  ExpectError([&] { manager.set_network_name(guid(1), L"B"); }, win::E_FAIL,
              "network_list_manager::get_network failed.");
}

TEST_F(NetworkListManagerTest, BatchWithoutHandlerIsTakenAndDropped) {
  network_list_manager manager(nullptr, traces.channel());
  const std::vector<VrlWinNLMChangeData> changes(2);
  // With no handler, the batch is taken and dropped; the return value is 10 either way.
  EXPECT_EQ(manager.OnNLMChanges(changes), 10);
  RecordingHandler handler;
  {
    const auto registration = manager.register_handler(handler);
    EXPECT_EQ(manager.OnNLMChanges(changes), 10);
  }
  EXPECT_EQ(manager.OnNLMChanges(changes), 10);
  // Only the batch sent while registered arrived: the first came before registration and the third
  // after the handle was dropped.
  EXPECT_EQ(handler.wait_batches(1).size(), 1u);
}

TEST_F(NetworkListManagerTest, ConstructionFailsWithoutTheServices) {
  fake->set_service_open_failure(nlm::kNlaServiceName, win::ERROR_SERVICE_DOES_NOT_EXIST);
  ExpectError([&] { network_list_manager manager(nullptr, traces.channel()); },
              win::hresult_from_win32(win::ERROR_SERVICE_DOES_NOT_EXIST),
              "Failed to initialize nlm monitor.");
  // One reference remains, because the failed constructor released the one it had added.
  EXPECT_EQ(traces.references(), 1u);
}

TEST_F(NetworkListManagerTest, ChangesWaitWhileTheStartLockIsHeld) {
  fake->set_networks({network(1, L"A")});
  network_list_manager manager(nullptr, traces.channel());
  RecordingHandler handler;
  const auto registration = manager.register_handler(handler);
  const auto initial = manager.list_networks(false, false);
  auto lock = manager.start(initial);
  fake->set_networks({network(1, L"A"), network(2, L"B")});
  manager.monitor_ForTesting().UpdateNetworks();
  // The pass runs, but its delivery waits for the lock.
  lock.unlock();
  const auto batches = handler.wait_batches(1);
  // A was in the initial list, so the pass reports only B.
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].m_Network.m_Name, L"B");
}

}  // namespace
}  // namespace vrl::nevo
