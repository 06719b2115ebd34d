// Follows the Network List Manager while the network list manager runs.
//
// Events are not trusted for their content: each one only wakes the
// monitor's thread, which lists every network again and compares the list
// with the one it knew. The differences become VrlWinNLMChangeData records
// (in a fixed order: changed networks, then deleted, then added) handed to
// the listener on the monitor thread.
//
// The thread also watches the two services of the Network List Manager
// ("NlaSvc", "netprofm"): the event sinks are attached while both run and
// detached when one stops or the thread ends, and a stopped service is
// asked to start again. Status notifications are queued for the monitor
// thread and run there, during its waits.
//
// Lifecycle: Initialize -> StartMonitoring -> StopMonitoring -> Uninitialize
// -> destroy, all on the owner's thread (REQUIRES external serialisation of
// these calls; StopMonitoring before Uninitialize). UpdateNetworks,
// SignalNLAEvent and the six notifications may be called from any thread.
//
// StopMonitoring waits for the thread with a bound. A thread that does not
// end in time (a listener that hangs) is left running on state it shares,
// so it touches nothing freed; from then on it starts no listener call and
// its sinks are detached. A listener call already running when the bound
// passed must itself finish before the listener goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "netenv/monitor/nlm_network.h"
#include "platform/win32.h"

namespace vrl::nevo {

class VrlWinNLMChangeListener {
 public:
  virtual ~VrlWinNLMChangeListener() = default;
  // One record, used when OnNLMChanges did not take the batch.
  virtual int OnChange(const VrlWinNLMChangeData& change) = 0;
  // A whole batch of one pass; 10 when taken, else each record goes to
  // OnChange in order.
  virtual int OnNLMChanges(const std::vector<VrlWinNLMChangeData>& changes);
};

namespace internal {
class nlm_monitor_core;
}

class VrlWinNLMMonitor : public log::logging_base {
 public:
  // `listener` is not owned and must outlive the monitor's thread.
  VrlWinNLMMonitor(VrlWinNLMChangeListener* listener, std::shared_ptr<log::ILogger> logger);
  virtual ~VrlWinNLMMonitor();
  VrlWinNLMMonitor(const VrlWinNLMMonitor&) = delete;
  VrlWinNLMMonitor& operator=(const VrlWinNLMMonitor&) = delete;

  // Creates the events and opens the two services; on failure everything
  // is undone and the HRESULT of the failure returned.
  win::HRESULT Initialize();
  win::HRESULT Uninitialize();
  // `initial` (may be null) becomes the known list; E_HANDLE before
  // Initialize. Starting runs no comparison.
  win::HRESULT StartMonitoring(const std::vector<VrlWinNLMNetwork>* initial);
  // Ends the thread, waiting at most the stop bound; past it the thread is
  // left behind (logged) and the result is HRESULT_FROM_WIN32(WAIT_TIMEOUT).
  win::HRESULT StopMonitoring();
  // Asks for a comparison pass.
  win::HRESULT UpdateNetworks();
  win::HRESULT SignalNLAEvent();

  // What the event sinks forward; each logs and asks for a pass.
  virtual int OnNetworkConnectionPropertyChanged(win::GUID connection_id, std::uint32_t flags);
  virtual int OnNetworkConnectionConnectivityChanged(win::GUID connection_id,
                                                     std::uint32_t connectivity);
  virtual int OnNetworkConnectivityChanged(win::GUID network_id, std::uint32_t connectivity);
  virtual int OnNetworkPropertyChanged(win::GUID network_id, std::uint32_t flags);
  virtual int OnNetworkAdded(win::GUID network_id);
  virtual int OnNetworkDeleted(win::GUID network_id);

  // The bound of StopMonitoring (10 s by default).
  void SetStopTimeoutForTesting(std::chrono::milliseconds bound) { stop_bound_ = bound; }

 private:
  std::shared_ptr<internal::nlm_monitor_core> core_;
  std::thread thread_;
  VrlWinNLMChangeListener* m_Listener;
  std::chrono::milliseconds stop_bound_{std::chrono::seconds(10)};
};

}  // namespace vrl::nevo
