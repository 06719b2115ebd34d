/*
 * Tests drive a VrlWinNLMMonitor against a fake network list. Each test sets the fake's networks
 * and starts the monitor with a known list read through VrlWinNLMManager. It then changes the
 * fake, asks for a pass, and reads the batches a RecordingListener kept. The listener's mutex and
 * condition variable let a test wait for records delivered on the monitor thread, or hold that
 * thread inside OnNLMChanges to act as a stuck listener. Counts of captured log texts mark when
 * sinks are attached or detached, so the steps can wait on them in order.
 */
#include "netenv/monitor/nlm_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/testing/capturing_logger.h"
#include "netenv/testing/fake_network_list.h"

namespace vrl::nevo {
namespace {

using testing::fake_network_list;
using vrl::testing::CapturingLogger;
namespace nlm = platform::nlm;
using namespace std::chrono_literals;

// Only the first field varies. The tests use 1–3 for networks, 0xA0+n for adapters and 0xC0+n for
// connections, so the ids never collide; connection(1, ...) gets monitor_guid(0xC1).
win::GUID monitor_guid(std::uint32_t n) {
  return win::GUID{n, 0x3333, 0x4444, {9, 8, 7, 6, 5, 4, 3, 2}};
}

// The connection counts as connected exactly when its connectivity is nonzero. Its network id is
// always monitor_guid(1), whichever network it is placed in.
fake_network_list::connection connection(std::uint32_t n, std::uint32_t connectivity,
                                         std::uint32_t adapter) {
  fake_network_list::connection c;
  c.adapter_id = monitor_guid(0xA0 + adapter);
  c.connection_id = monitor_guid(0xC0 + n);
  c.connectivity = connectivity;
  c.connected = connectivity != 0;
  c.network_id = monitor_guid(1);
  return c;
}

// A connected network with internet access and connectivity 0x40; the category keeps the fake's
// default unless a test sets it.
fake_network_list::network monitor_network(std::uint32_t n, std::wstring name) {
  fake_network_list::network w;
  w.id = monitor_guid(n);
  w.name = std::move(name);
  w.connectivity = 0x40;
  w.connected = true;
  w.internet = true;
  return w;
}

// Keeps the batches and single records it hears; may hold the monitor
// thread inside OnNLMChanges until released.
class RecordingListener : public VrlWinNLMChangeListener {
 public:
  // The default 10 means the batch is taken, so OnChange is not used. Any other result makes the
  // monitor fall back to single records.
  explicit RecordingListener(int batch_result = 10) : batch_result_(batch_result) {}

  int OnChange(const VrlWinNLMChangeData& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    singles_.push_back(change);
    changed_.notify_all();
    return 0;
  }
  // Records the batch and sets entered_ before it may block, so wait_entered returns while the
  // monitor thread is still inside this call.
  int OnNLMChanges(const std::vector<VrlWinNLMChangeData>& changes) override {
    std::unique_lock<std::mutex> lock(mutex_);
    batches_.push_back(changes);
    entered_ = true;
    changed_.notify_all();
    // The wait releases the mutex, so release() can take it, clear hold_ and wake this call.
    changed_.wait(lock, [&] { return !hold_; });
    return batch_result_;
  }

  // Waits until `n` batches (and, with E_NOTIMPL, their singles) arrived.
  std::vector<std::vector<VrlWinNLMChangeData>> wait_batches(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return batches_.size() >= n; }))
        << "no batch " << n;
    return batches_;
  }
  std::vector<VrlWinNLMChangeData> wait_singles(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return singles_.size() >= n; }));
    return singles_;
  }
  // Clears entered_ and the singles, so wait_entered and singles() see only what happens after the
  // hold begins.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
    entered_ = false;
    singles_.clear();
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return entered_; }));
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  std::size_t singles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return singles_.size();
  }

 private:
  const int batch_result_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<VrlWinNLMChangeData>> batches_;
  std::vector<VrlWinNLMChangeData> singles_;
  bool hold_ = false;
  bool entered_ = false;
};

class NlmMonitorTest : public ::testing::Test {
 protected:
  // Reads the fake's list with a real VrlWinNLMManager, so the known list has the same form the
  // monitor builds itself. S_FALSE is what ListNetworks passes on from the enumerator's last,
  // empty Next.
  std::vector<VrlWinNLMNetwork> records_of(std::vector<fake_network_list::network> networks) {
    fake->set_networks(std::move(networks));
    VrlWinNLMManager manager;
    std::vector<VrlWinNLMNetwork> out;
    EXPECT_EQ(manager.ListNetworks(out, false), win::S_FALSE);
    return out;
  }

  // A pass from `before` to `after`, reported to a fresh monitor.
  std::vector<VrlWinNLMChangeData> pass(std::vector<fake_network_list::network> before,
                                        std::vector<fake_network_list::network> after) {
    RecordingListener listener;
    VrlWinNLMMonitor monitor(&listener, logger);
    EXPECT_EQ(monitor.Initialize(), 0);
    const auto initial = records_of(std::move(before));
    EXPECT_EQ(monitor.StartMonitoring(&initial), 0);
    fake->set_networks(std::move(after));
    EXPECT_EQ(monitor.UpdateNetworks(), 0);
    auto batches = listener.wait_batches(1);
    EXPECT_EQ(monitor.StopMonitoring(), 0);
    EXPECT_EQ(monitor.Uninitialize(), 0);
    return batches.empty() ? std::vector<VrlWinNLMChangeData>{} : batches.front();
  }

  // Callers take this count as a baseline before an action, then wait for the same text to appear
  // one more time.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& t : logger->texts())
      if (t.find(text) != std::string::npos) ++n;
    return n;
  }

  fake_network_list::installation fake;
  std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
};

// One expected record; connections lists the record's connection ids and connectivities in order.
struct Expected {
  std::int32_t type;
  win::GUID connection;
  std::wstring name;
  std::uint8_t category;
  std::uint32_t connectivity;
  std::vector<std::pair<win::GUID, std::uint32_t>> connections;  // id, connectivity
};

TEST_F(NlmMonitorTest, MergeReportsInItsOrder) {
  auto home = monitor_network(1, L"Home");
  // home_case differs from home in the name's case and in the category. The single expected
  // NetCategoryChange, still named "Home", shows that a case-only rename is ignored and the known
  // name is kept.
  auto home_case = home;
  home_case.name = L"HOME";
  home_case.category = 1;
  // renamed changes both the name and the category. Its NameChange record still shows category 0,
  // so each record reflects the state just after its own change.
  auto renamed = home;
  renamed.name = L"Work";
  renamed.category = 1;
  auto two = monitor_network(2, L"Two");
  auto three = monitor_network(3, L"Three");

  auto with_conn = home;
  with_conn.connections = {connection(1, 0x40, 1)};
  // moved keeps connection 0xC1 but puts it on adapter 2 with connectivity 0x41. swapped replaces
  // 0xC1 by 0xC2 and raises the network's connectivity instead.
  auto moved = with_conn;
  moved.connections = {connection(1, 0x41, 2)};
  auto swapped = with_conn;
  swapped.connections = {connection(2, 0x40, 1)};
  swapped.connectivity = 0x41;

  const win::GUID none{};
  struct MonitorCase {
    const char* what;
    std::vector<fake_network_list::network> before, after;
    std::vector<Expected> expected;
  };
  const MonitorCase cases[] = {
      {"a case-only rename is not a change",
       {home},
       {home_case},
       {{NetCategoryChange, none, L"Home", 1, 0x40, {}}}},
      {"name then category",
       {home},
       {renamed},
       {{NameChange, none, L"Work", 0, 0x40, {}}, {NetCategoryChange, none, L"Work", 1, 0x40, {}}}},
      {"changed, deleted, added",
       {home, two},
       {renamed, three},
       {{NameChange, none, L"Work", 0, 0x40, {}},
        {NetCategoryChange, none, L"Work", 1, 0x40, {}},
        {NetDeleted, none, L"Two", 0, 0, {}},
        {NetAdded, none, L"Three", 0, 0x40, {}}}},
      {"adapter then connectivity of a connection",
       {with_conn},
       {moved},
       {{ConnectionAdapterIDChanged,
         monitor_guid(0xC1),
         L"Home",
         0,
         0x40,
         {{monitor_guid(0xC1), 0x40}}},
        {ConnectionConnectivityChanged,
         monitor_guid(0xC1),
         L"Home",
         0,
         0x40,
         {{monitor_guid(0xC1), 0x41}}}}},
      {"removed and added connections, then the network's connectivity",
       {with_conn},
       {swapped},
       {{NetConnectivityDeleted, monitor_guid(0xC1), L"Home", 0, 0x40, {{monitor_guid(0xC1), 0}}},
        {NetConnectivityAdded, monitor_guid(0xC2), L"Home", 0, 0x40, {{monitor_guid(0xC2), 0x40}}},
        {NetConnectivityChanged, none, L"Home", 0, 0x41, {{monitor_guid(0xC2), 0x40}}}}},
  };
  // Every case runs through pass, so each one gets its own monitor and starts from its own before
  // list.
  for (const MonitorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto changes = pass(c.before, c.after);
    ASSERT_EQ(changes.size(), c.expected.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      SCOPED_TRACE(i);
      const VrlWinNLMChangeData& got = changes[i];
      const Expected& want = c.expected[i];
      EXPECT_EQ(got.m_ChangeType, want.type);
      EXPECT_EQ(got.m_ConnectionID, want.connection);
      EXPECT_EQ(got.m_Network.m_Name, want.name);
      EXPECT_EQ(got.m_Network.m_Category, want.category);
      EXPECT_EQ(got.m_Network.m_Connectivity, want.connectivity);
      // A deleted network is reported disconnected with connectivity 0, as the third case's
      // expected values show.
      if (want.type == NetDeleted) {
        EXPECT_FALSE(got.m_Network.m_IsConnected);
        EXPECT_FALSE(got.m_Network.m_IsConnectedToInternet);
      }
      ASSERT_EQ(got.m_Network.m_Connections.size(), want.connections.size());
      for (std::size_t k = 0; k < want.connections.size(); ++k) {
        EXPECT_EQ(got.m_Network.m_Connections[k].m_ConnectionID, want.connections[k].first);
        EXPECT_EQ(got.m_Network.m_Connections[k].m_Connectivity, want.connections[k].second);
      }
    }
  }
}

TEST_F(NlmMonitorTest, ListenerResultDecidesBetweenBatchAndSingles) {
  // 10 takes the batch. With E_NOTIMPL the same batch is still recorded first, then each record
  // goes to OnChange in batch order: name, category, added.
  for (const int result : {10, static_cast<int>(win::E_NOTIMPL)}) {
    SCOPED_TRACE(result);
    RecordingListener listener(result);
    VrlWinNLMMonitor monitor(&listener, logger);
    ASSERT_EQ(monitor.Initialize(), 0);
    const auto initial = records_of({monitor_network(1, L"A")});
    ASSERT_EQ(monitor.StartMonitoring(&initial), 0);
    auto renamed = monitor_network(1, L"B");
    renamed.category = 2;
    fake->set_networks({renamed, monitor_network(2, L"C")});
    monitor.UpdateNetworks();
    listener.wait_batches(1);
    // StopMonitoring returning 0 means the thread has ended, so a count of zero singles is final.
    if (result == 10) {
      EXPECT_EQ(monitor.StopMonitoring(), 0);
      EXPECT_EQ(listener.singles(), 0u);
    } else {
      const auto singles = listener.wait_singles(3);
      EXPECT_EQ(monitor.StopMonitoring(), 0);
      ASSERT_EQ(singles.size(), 3u);
      EXPECT_EQ(singles[0].m_ChangeType, NameChange);
      EXPECT_EQ(singles[1].m_ChangeType, NetCategoryChange);
      EXPECT_EQ(singles[2].m_ChangeType, NetAdded);
    }
    monitor.Uninitialize();
  }
}

// Without Initialize there are no events or services, so all three calls report E_HANDLE.
TEST_F(NlmMonitorTest, StartBeforeInitializeIsAHandleError) {
  RecordingListener listener;
  VrlWinNLMMonitor monitor(&listener, logger);
  EXPECT_EQ(monitor.StartMonitoring(nullptr), win::E_HANDLE);
  EXPECT_EQ(monitor.UpdateNetworks(), win::E_HANDLE);
  EXPECT_EQ(monitor.StopMonitoring(), win::E_HANDLE);
}

// Each loop fails the opening of one of the two services. Initialize returns that Win32 error as
// an HRESULT and undoes everything, so StartMonitoring still sees no handles.
TEST_F(NlmMonitorTest, InitializeFailsWithoutTheServices) {
  for (const wchar_t* name : {nlm::kNlaServiceName, nlm::kNetProfMServiceName}) {
    fake_network_list::installation local;
    local->set_service_open_failure(name, win::ERROR_SERVICE_DOES_NOT_EXIST);
    RecordingListener listener;
    VrlWinNLMMonitor monitor(&listener, logger);
    EXPECT_EQ(monitor.Initialize(), win::hresult_from_win32(win::ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(monitor.StartMonitoring(nullptr), win::E_HANDLE);
  }
}

TEST_F(NlmMonitorTest, SinksFollowTheServicesAndEventsAskForAPass) {
  RecordingListener listener;
  VrlWinNLMMonitor monitor(&listener, logger);
  ASSERT_EQ(monitor.Initialize(), 0);
  const auto initial = records_of({monitor_network(1, L"A")});
  ASSERT_EQ(monitor.StartMonitoring(&initial), 0);
  // The sinks are attached on the monitor thread after StartMonitoring returns, so the test waits
  // for the log before checking the count of two.
  ASSERT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.RegisterNLACallBacks.success", 1));
  EXPECT_EQ(fake->advised_sinks(), 2u);

  // An event only wakes the thread, which reads the list again.
  fake->set_networks({monitor_network(1, L"A"), monitor_network(2, L"B")});
  // The GUID raised is not read for content; the network list already set on the fake decides what
  // the pass reports.
  fake->raise_network_added(monitor_guid(2));
  auto batches = listener.wait_batches(1);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].m_ChangeType, NetAdded);

  // A stopped "NlaSvc" detaches the sinks and is started again; once it
  // runs, they are attached again.
  fake->set_start_restores(true);
  fake->set_service_state(nlm::kNlaServiceName, nlm::SERVICE_STOPPED);
  ASSERT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.RegisterNLACallBacks.success", 2));
  EXPECT_TRUE(logger->wait_for_text("NLACallbacks.Unregister.Required"));
  EXPECT_EQ(fake->service_starts(nlm::kNlaServiceName), 1);
  EXPECT_EQ(fake->advised_sinks(), 2u);

  // One that stays stopped leaves them detached.
  fake->set_start_restores(false);
  // Baseline for the detach that the netprofm stop will cause.
  const std::size_t detached = count("VrlWinNLMMonitor.UnregisterNLACallBacks.success");
  fake->set_service_state(nlm::kNetProfMServiceName, nlm::SERVICE_STOPPED);
  ASSERT_TRUE(
      logger->wait_for_text("VrlWinNLMMonitor.UnregisterNLACallBacks.success", detached + 1));
  EXPECT_EQ(fake->advised_sinks(), 0u);
  // The start is still tried once, but because it does not restore the service the sinks stay
  // detached.
  EXPECT_EQ(fake->service_starts(nlm::kNetProfMServiceName), 1);

  // While detached the monitor still answers UpdateNetworks.
  fake->set_networks({monitor_network(2, L"B")});
  monitor.UpdateNetworks();
  batches = listener.wait_batches(2);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].m_ChangeType, NetDeleted);

  EXPECT_EQ(monitor.StopMonitoring(), 0);
  EXPECT_EQ(fake->advised_sinks(), 0u);
  monitor.Uninitialize();
}

TEST_F(NlmMonitorTest, StopDetachesTheSinksAndARestartRunsAgain) {
  RecordingListener listener;
  VrlWinNLMMonitor monitor(&listener, logger);
  ASSERT_EQ(monitor.Initialize(), 0);
  const auto initial = records_of({monitor_network(1, L"A")});
  ASSERT_EQ(monitor.StartMonitoring(&initial), 0);
  ASSERT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.RegisterNLACallBacks.success", 1));
  ASSERT_EQ(monitor.StopMonitoring(), 0);
  EXPECT_EQ(fake->advised_sinks(), 0u);

  // The known list stays; the restarted thread is not ended by the old stop.
  ASSERT_EQ(monitor.StartMonitoring(nullptr), 0);
  fake->set_networks({monitor_network(1, L"A"), monitor_network(2, L"B")});
  monitor.UpdateNetworks();
  const auto batches = listener.wait_batches(1);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].m_Network.m_Name, L"B");
  EXPECT_EQ(monitor.StopMonitoring(), 0);
  monitor.Uninitialize();
}

// Outlives the thread that StopMonitoring leaves behind.
RecordingListener g_stuck_listener;

// Memory that runs short while a sink is attached fails the attaching as
// the objects' own failures do (E_OUTOFMEMORY; a sink attached before is
// detached again): no sink stays attached, and the thread goes on, still
// answering UpdateNetworks.
TEST_F(NlmMonitorTest, AnAttachingThatRunsOutOfMemoryFailsAndTheThreadGoesOn) {
  // Each loop throws bad_alloc at one of the two Advise points. "Advise.Network" fails after the
  // connection sink was attached, which covers the case where an earlier sink must be detached
  // again.
  for (const char* failing : {"Advise.Connection", "Advise.Network"}) {
    SCOPED_TRACE(failing);
    // Services of their own, whose first states reach this monitor.
    fake_network_list::installation local;
    local->set_manager_failures({{failing, fake_network_list::kThrowsBadAlloc}});
    local->set_networks({monitor_network(1, L"A")});
    std::vector<VrlWinNLMNetwork> initial;
    // The initial list is read while the local installation is in place, so it matches what the
    // monitor will list.
    ASSERT_EQ(VrlWinNLMManager().ListNetworks(initial, false), win::S_FALSE);
    RecordingListener listener;
    VrlWinNLMMonitor monitor(&listener, logger);
    ASSERT_EQ(monitor.Initialize(), 0);
    // 0x8007000e is E_OUTOFMEMORY, the code that both failing points should produce.
    const std::size_t before = count("VrlWinNLMEventsBase.Advise.Advise.fail [code:0x8007000e]");
    ASSERT_EQ(monitor.StartMonitoring(&initial), 0);
    ASSERT_TRUE(logger->wait_for_text("VrlWinNLMEventsBase.Advise.Advise.fail [code:0x8007000e]",
                                      before + 1));
    local->set_networks({monitor_network(1, L"A"), monitor_network(2, L"B")});
    EXPECT_EQ(monitor.UpdateNetworks(), 0);
    const auto batches = listener.wait_batches(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].at(0).m_ChangeType, NetAdded);
    EXPECT_EQ(local->advised_sinks(), 0u);
    EXPECT_EQ(monitor.StopMonitoring(), 0);
    monitor.Uninitialize();
  }
}

// Whatever else leaves the thread's work (here a listener that runs out of
// memory) ends the thread as a failure, logged, its sinks detached: the stop
// finds it ended.
TEST_F(NlmMonitorTest, WorkThatThrowsEndsTheThreadWithItsSinksDetached) {
  // Throwing from OnNLMChanges exercises the path where an exception leaves the thread's work. The
  // test expects a ThreadProcedure.fail log and a detach.
  struct ShortListener : VrlWinNLMChangeListener {
    int OnChange(const VrlWinNLMChangeData&) override { return 0; }
    int OnNLMChanges(const std::vector<VrlWinNLMChangeData>&) override { throw std::bad_alloc(); }
  } listener;
  VrlWinNLMMonitor monitor(&listener, logger);
  ASSERT_EQ(monitor.Initialize(), 0);
  const auto initial = records_of({monitor_network(1, L"A")});
  ASSERT_EQ(monitor.StartMonitoring(&initial), 0);
  ASSERT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.RegisterNLACallBacks.success"));
  EXPECT_EQ(fake->advised_sinks(), 2u);
  const std::size_t detached = count("VrlWinNLMMonitor.UnregisterNLACallBacks.success");
  fake->set_networks({monitor_network(1, L"A"), monitor_network(2, L"B")});
  EXPECT_EQ(monitor.UpdateNetworks(), 0);
  ASSERT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.ThreadProcedure.fail [code:0x8007000e]"));
  EXPECT_TRUE(
      logger->wait_for_text("VrlWinNLMMonitor.UnregisterNLACallBacks.success", detached + 1));
  EXPECT_EQ(fake->advised_sinks(), 0u);
  // The thread has already ended by itself, so the stop joins it and returns 0 within its bound.
  EXPECT_EQ(monitor.StopMonitoring(), 0);
  monitor.Uninitialize();
}

TEST_F(NlmMonitorTest, StopWithAStuckListenerReturnsAfterItsBound) {
  auto monitor = std::make_unique<VrlWinNLMMonitor>(&g_stuck_listener, logger);
  // A 50 ms bound makes the stop give up quickly while the listener is held.
  monitor->SetStopTimeoutForTesting(50ms);
  ASSERT_EQ(monitor->Initialize(), 0);
  const auto initial = records_of({monitor_network(1, L"A")});
  ASSERT_EQ(monitor->StartMonitoring(&initial), 0);
  ASSERT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.RegisterNLACallBacks.success", 1));
  // Holding before UpdateNetworks, then waiting until the listener is entered, makes sure the
  // thread is blocked inside OnNLMChanges when StopMonitoring runs.
  g_stuck_listener.hold();
  fake->set_networks({monitor_network(2, L"B")});
  monitor->UpdateNetworks();
  g_stuck_listener.wait_entered();

  EXPECT_EQ(monitor->StopMonitoring(), win::hresult_from_win32(win::WAIT_TIMEOUT));
  EXPECT_TRUE(logger->wait_for_text("VrlWinNLMMonitor.StopMonitoring.Thread.fail"));
  // The thread left behind is cut off: its sinks are gone and the monitor
  // can be destroyed under it.
  EXPECT_EQ(fake->advised_sinks(), 0u);
  monitor->Uninitialize();
  // The monitor is destroyed while its thread still sits in the listener. The event raised next
  // must not reach anything freed.
  monitor.reset();
  fake->raise_network_added(monitor_guid(3));

  const std::size_t detached = count("VrlWinNLMMonitor.UnregisterNLACallBacks.success");
  // Once released, the left-behind thread returns from the listener, detaches and ends. It starts
  // no other listener call, so no single record arrives.
  g_stuck_listener.release();
  // The thread ends by itself once the listener returns.
  EXPECT_TRUE(
      logger->wait_for_text("VrlWinNLMMonitor.UnregisterNLACallBacks.success", detached + 1));
  EXPECT_EQ(g_stuck_listener.singles(), 0u);
}

}  // namespace
}  // namespace vrl::nevo
