/*
 * Watches the Network List Manager on a dedicated thread and reports network and connection
 * changes to a listener. Status callbacks of the two services are queued and run by the thread's
 * wait. When both services report running, event sinks are advised on the manager's connection
 * points. Every sink event only sets the change event, which wakes the thread to list the current
 * networks, reconcile them against lastKnownState into change records, and hand the records to the
 * listener. The thread owns a shared reference to its core, so a thread cut loose by abandon() can
 * finish after the monitor has moved on or been destroyed.
 */
#include "netenv/monitor/nlm_monitor.h"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "core/text/text.h"
#include "netenv/id_text.h"
#include "platform/com.h"
#include "platform/last_error.h"
#include "platform/network_list.h"
#include "platform/shortages.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace vrl::nevo {

namespace nlm = platform::nlm;

// The default returns E_NOTIMPL, which is not kListenerTookBatch, so ReportNLMChanges falls back
// to calling OnChange once per record.
int VrlWinNLMChangeListener::OnNLMChanges(const std::vector<VrlWinNLMChangeData>&) {
  return win::E_NOTIMPL;
}

namespace internal {

// The value OnNLMChanges returns to say it consumed the whole batch. Any other value makes
// ReportNLMChanges deliver the records one at a time.
constexpr int kListenerTookBatch = 10;
constexpr win::DWORD kWatchedStates =
    nlm::SERVICE_NOTIFY_STOPPED | nlm::SERVICE_NOTIFY_STOP_PENDING | nlm::SERVICE_NOTIFY_RUNNING;
// The first interval spaces out the thread's first registration attempts. The second spaces out
// the re-registrations that PostAPCOperations retries.
constexpr std::uint32_t kFirstRegistrationRetryMs = 500;
constexpr std::uint32_t kLaterRegistrationRetryMs = 1000;

// Reinterprets the signed HRESULT bits as unsigned, so failure codes print as their full
// hexadecimal pattern instead of a negative number.
inline std::uint32_t hex(win::HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// A call of the Network List Manager's objects: memory that runs short in it
// fails it with E_OUTOFMEMORY, as a COM object tells it.
template <typename Call>
win::HRESULT nlm_call(Call&& call) noexcept {
  // Only std::bad_alloc is turned into a result code. The call's own HRESULT passes through
  // unchanged.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  }
}

inline win::HRESULT last_error_hresult() {
  const win::DWORD e = win::get_last_error();
  // A zero last error is replaced by ERROR_GEN_FAILURE, because converting 0 would yield 0, which
  // every caller reads as success.
  return win::hresult_from_win32(e != 0 ? e : win::ERROR_GEN_FAILURE);
}

// One event sink's connection: the connection point it is advised on and
// the monitor it forwards to. Every member is guarded by the mutex, so any
// thread may detach it; a forwarded call holds the mutex, so once detach
// returns no call of the monitor is running or starts.
class VrlWinNLMEventsBase : public log::logging_base {
 public:
  VrlWinNLMEventsBase(VrlWinNLMMonitor* monitor, std::shared_ptr<log::ILogger> logger)
      : logging_base(std::move(logger), "NLMEvent"), monitor_(monitor) {}
  // Detaches on destruction. When the point is already gone, unadvise_locked returns 0 and nothing
  // is logged.
  virtual ~VrlWinNLMEventsBase() {
    if (const win::HRESULT hr = Unadvise(); win::failed(hr))
      warning("VrlWinNLMEventsBase.~VrlWinNLMEventsBase.Unadvise.fail [code:{:#x}]", hex(hr));
  }

  win::HRESULT Advise(std::shared_ptr<nlm::IEventSink> sink,
                      nlm::IConnectionPointContainer* container, const win::GUID& iid) {
    // Holding the mutex for the whole advise also blocks forward() until the new point and cookie
    // are in place. An existing advise is dropped first, and if that fails the old one stays and
    // its error is returned.
    if (!sink || container == nullptr) return win::E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    if (point_) {
      if (const win::HRESULT hr = unadvise_locked(); hr != 0) {
        warning("VrlWinNLMEventsBase.Advise.Unadvise.fail [code:{:#x}]", hex(hr));
        return hr;
      }
    }
    std::shared_ptr<nlm::IConnectionPoint> point;
    win::HRESULT hr = nlm_call([&] { return container->FindConnectionPoint(iid, &point); });
    // Success with a null point is treated as E_POINTER, so point_ is never set to null after a
    // successful return.
    if (hr == 0 && !point) hr = win::E_POINTER;
    if (hr != 0) {
      warning("VrlWinNLMEventsBase.Advise.FindConnectionPoint.fail [code:{:#x}]", hex(hr));
      return hr;
    }
    hr = nlm_call([&] { return point->Advise(std::move(sink), &cookie_); });
    if (hr != 0) {
      // After a failed Advise, the cookie is cleared and point_ is left untouched, so no half-made
      // connection is recorded.
      cookie_ = 0;
      warning("VrlWinNLMEventsBase.Advise.Advise.fail [code:{:#x}]", hex(hr));
      return hr;
    }
    point_ = std::move(point);
    return 0;
  }

  // Detaches from any thread: there are no apartments here.
  win::HRESULT Unadvise() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unadvise_locked();
  }

  // No later event reaches the monitor.
  void forget_monitor() {
    // Because forward() takes the same mutex, this returns only after any forwarded call already
    // running has finished.
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_ = nullptr;
  }

 protected:
  // Runs the call with the mutex held, so an event is dropped once forget_monitor() has cleared
  // monitor_.
  template <typename F>
  void forward(F call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitor_ != nullptr) call(*monitor_);
  }

 private:
  win::HRESULT unadvise_locked() {
    if (!point_) return 0;
    const win::HRESULT hr = point_->Unadvise(cookie_);
    // RPC_E_DISCONNECTED and OLE_E_NOCONNECTION mean the connection is already gone, so they count
    // as detached. Any other failure keeps point_ and cookie_ so that a later Unadvise can retry.
    if (hr != 0 && hr != win::RPC_E_DISCONNECTED && hr != win::OLE_E_NOCONNECTION) {
      warning("VrlWinNLMEventsBase.Unadvise.Unadvise.fail [code:{:#x}]", hex(hr));
      return hr;
    }
    point_.reset();
    cookie_ = 0;
    return 0;
  }

  std::mutex mutex_;
  std::shared_ptr<nlm::IConnectionPoint> point_;
  // The cookie from the connection point's Advise. It is 0 whenever point_ is not held.
  win::DWORD cookie_ = 0;
  // Raw pointer, cleared by forget_monitor(). Calls through it happen only inside forward().
  VrlWinNLMMonitor* monitor_;
};

// Passes itself to the connection point through shared_from_this(), so it must already be owned by
// a shared_ptr when Advise runs. Each event returns S_OK whatever the monitor's result; a negative
// result is only logged.
class VrlWinNLMNetworkEvents final : public nlm::INetworkEvents,
                                     public VrlWinNLMEventsBase,
                                     public std::enable_shared_from_this<VrlWinNLMNetworkEvents> {
 public:
  using VrlWinNLMEventsBase::VrlWinNLMEventsBase;

  win::HRESULT Advise(nlm::IConnectionPointContainer* container) {
    return VrlWinNLMEventsBase::Advise(shared_from_this(), container, nlm::IID_INetworkEvents);
  }

  win::HRESULT NetworkAdded(win::GUID id) override {
    forward([&](VrlWinNLMMonitor& m) {
      if (const int rc = m.OnNetworkAdded(id); rc < 0)
        warning("VrlWinNLMNetworkEvents.NetworkAdded.OnNetworkAdded.fail [code:{:#x}, guid:{}]",
                hex(rc), guid_to_string(id));
    });
    return win::S_OK;
  }
  win::HRESULT NetworkDeleted(win::GUID id) override {
    forward([&](VrlWinNLMMonitor& m) {
      if (const int rc = m.OnNetworkDeleted(id); rc < 0)
        warning("VrlWinNLMNetworkEvents.NetworkDeleted.OnNetworkDeleted.fail [code:{:#x}, guid:{}]",
                hex(rc), guid_to_string(id));
    });
    return win::S_OK;
  }
  win::HRESULT NetworkConnectivityChanged(win::GUID id, std::uint32_t connectivity) override {
    forward([&](VrlWinNLMMonitor& m) {
      if (const int rc = m.OnNetworkConnectivityChanged(id, connectivity); rc < 0)
        warning(
            "VrlWinNLMNetworkEvents.NetworkConnectivityChanged.OnNetworkConnectivityChanged.fail "
            "[code:{:#x}, guid:{}, newConnectivity:{:#x}]",
            hex(rc), guid_to_string(id), connectivity);
    });
    return win::S_OK;
  }
  win::HRESULT NetworkPropertyChanged(win::GUID id, std::uint32_t flags) override {
    forward([&](VrlWinNLMMonitor& m) {
      if (const int rc = m.OnNetworkPropertyChanged(id, flags); rc < 0)
        warning(
            "VrlWinNLMNetworkEvents.NetworkPropertyChanged.OnNetworkPropertyChanged.fail "
            "[code:{:#x}, guid:{}, flags:{:#x}]",
            hex(rc), guid_to_string(id), flags);
    });
    return win::S_OK;
  }
};

// Same pattern for per-connection events. Its failure logs carry only the code, not the connection
// id.
class VrlWinNLMNetworkConnectionEvents final
    : public nlm::INetworkConnectionEvents,
      public VrlWinNLMEventsBase,
      public std::enable_shared_from_this<VrlWinNLMNetworkConnectionEvents> {
 public:
  using VrlWinNLMEventsBase::VrlWinNLMEventsBase;

  win::HRESULT Advise(nlm::IConnectionPointContainer* container) {
    return VrlWinNLMEventsBase::Advise(shared_from_this(), container,
                                       nlm::IID_INetworkConnectionEvents);
  }

  win::HRESULT NetworkConnectionConnectivityChanged(win::GUID id,
                                                    std::uint32_t connectivity) override {
    forward([&](VrlWinNLMMonitor& m) {
      if (const int rc = m.OnNetworkConnectionConnectivityChanged(id, connectivity); rc < 0)
        warning(
            "VrlWinNLMNetworkConnectionEvents::NetworkConnectionConnectivityChanged."
            "OnNetworkConnectionConnectivityChanged.fail [code:{:#x}]",
            hex(rc));
    });
    return win::S_OK;
  }
  win::HRESULT NetworkConnectionPropertyChanged(win::GUID id, std::uint32_t flags) override {
    forward([&](VrlWinNLMMonitor& m) {
      if (const int rc = m.OnNetworkConnectionPropertyChanged(id, flags); rc < 0)
        warning(
            "VrlWinNLMNetworkConnectionEvents::NetworkConnectionPropertyChanged."
            "OnNetworkConnectionPropertyChanged.fail [code:{:#x}]",
            hex(rc));
    });
    return win::S_OK;
  }
};

// Pairs each item of `known` with the first unpaired item of `current` with
// the same id and runs `merge` on the pair (a failure ends the walk); then
// each unpaired known item goes through `gone` and is removed; then each
// unpaired current item is appended to `known` and goes through `added`.
template <typename T, typename Merge, typename Gone, typename Added>
win::HRESULT reconcile(std::vector<T>& known, const std::vector<T>& current, win::GUID T::*id,
                       Merge merge, Gone gone, Added added) {
  // Pairing flags run parallel to both vectors. Example: known [A,B] and current [B,C] merge B,
  // remove A through gone, then append C through added. A merge failure returns before any removal
  // or addition, leaving `known` partly updated.
  std::vector<bool> known_paired(known.size());
  std::vector<bool> current_paired(current.size());
  for (std::size_t k = 0; k < known.size(); ++k) {
    for (std::size_t c = 0; c < current.size(); ++c) {
      // A current item pairs with only one known item. A second current item with the same id
      // stays unpaired and is appended as added.
      if (current_paired[c] || !(current[c].*id == known[k].*id)) continue;
      known_paired[k] = true;
      current_paired[c] = true;
      if (const win::HRESULT hr = merge(known[k], current[c]); win::failed(hr)) return hr;
      break;
    }
  }
  for (std::size_t k = 0; k < known.size();) {
    if (known_paired[k]) {
      ++k;
      continue;
    }
    // gone runs before the erase, so it can still read and edit the item. The flag vector is
    // erased at the same index to stay aligned.
    gone(known[k]);
    known.erase(known.begin() + static_cast<std::ptrdiff_t>(k));
    known_paired.erase(known_paired.begin() + static_cast<std::ptrdiff_t>(k));
  }
  for (std::size_t c = 0; c < current.size(); ++c) {
    if (current_paired[c]) continue;
    known.push_back(current[c]);
    // added sees the appended copy inside `known`, not the item in `current`.
    added(known.back());
  }
  return 0;
}

// Everything the monitor thread uses. The thread holds a reference, so a
// thread left behind by StopMonitoring still finds it.
class nlm_monitor_core : public log::logging_base,
                         public std::enable_shared_from_this<nlm_monitor_core> {
 public:
  // Names which service a status report or registration concerns.
  enum class service { nla, netprofm };

  nlm_monitor_core(VrlWinNLMMonitor* owner, VrlWinNLMChangeListener* listener,
                   std::shared_ptr<log::ILogger> logger)
      : logging_base(std::move(logger), "NLMMonitor"), owner_(owner), listener_(listener) {}

  // ---- Set up by the owner's thread while no monitor thread runs ----------------
  platform::basic_shared_handle m_StopEvent;
  // Set by the sinks through SignalNLAEvent. It wakes the thread for a comparison pass.
  platform::basic_shared_handle m_ChangeEvent;
  // The third wait object: status notifications are queued.
  platform::basic_shared_handle m_StatusEvent;
  // Service handles opened by OpenServiceHandles. They are shared with a fresh core when
  // StopMonitoring gives up on a thread.
  std::shared_ptr<nlm::IService> m_NLASvcHandle;
  std::shared_ptr<nlm::IService> m_NetProFMSvcHandle;
  // The networks seen at the last pass. StartMonitoring may seed it, and it survives a stop and
  // restart on the same core.
  std::vector<VrlWinNLMNetwork> lastKnownState;
  // Checked by the registration retry loops, so a stop also ends those waits.
  std::atomic<bool> m_StopRequested{false};
  // Set by the thread as its last step.
  platform::basic_shared_handle exited;

  win::HRESULT OpenServiceHandles();
  void CloseServiceHandles() {
    m_NLASvcHandle.reset();
    m_NetProFMSvcHandle.reset();
  }

  void ThreadProcedure();
  // The thread's entry: ThreadProcedure inside the handler that ends the
  // thread as a failure, its sinks detached, whatever it throws.
  void RunThreadProcedure() noexcept;

  // Any thread: no listener call and no event forwarding starts after it.
  void abandon() {
    // The sinks are copied under mutex_ and detached after it is released, so this core's lock is
    // not held while waiting on a sink's lock. The members themselves stay set until
    // UnregisterNLACallBacks moves them out.
    std::array<std::shared_ptr<VrlWinNLMEventsBase>, 2> sinks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_ = nullptr;
      listener_ = nullptr;
      sinks = {network_sink_, connection_sink_};
    }
    for (const auto& sink : sinks) {
      if (!sink) continue;
      sink->forget_monitor();
      sink->Unadvise();
    }
  }

 private:
  // One service status callback: which service, the callback's status code (non-zero is a
  // failure), and the service state it reported.
  struct status_report {
    service which;
    win::DWORD status;
    win::DWORD state;
  };

  // ---- Monitor thread only ------------------------------------------------------
  win::HRESULT RegisterServiceChangeNotification(service which);
  // Called on the service callback's thread. It appends the report and sets m_StatusEvent under
  // status_mutex_.
  void queue_status(const status_report& report);
  bool run_queued_status();
  win::DWORD alertable_wait(std::span<const platform::basic_shared_handle> handles,
                            std::uint32_t ms);
  void OnSvcStatusChanged(const status_report& report);
  void ServiceStateChangeProcessing();
  void PostAPCOperations();
  win::HRESULT RegisterNLACallBacks();
  win::HRESULT UnregisterNLACallBacks();
  void ComparisonPass();
  win::HRESULT DetectNLMChanges(std::vector<VrlWinNLMNetwork>& currentNetworks);
  win::HRESULT Merge(VrlWinNLMNetwork& known, const VrlWinNLMNetwork& current);
  win::HRESULT MergeConnection(VrlWinNLMNetwork& network, VrlWinNLMConnection& known,
                               const VrlWinNLMConnection& current);
  void record(std::int32_t type, const VrlWinNLMNetwork& snapshot, win::GUID connection = {}) {
    m_Changes.push_back(VrlWinNLMChangeData{type, snapshot, connection});
  }
  void ReportNLMChanges();

  // Whether each service was last reported running. Both start false, so the sinks are first
  // registered only after both services report RUNNING.
  bool m_NlaRunning = false;
  bool m_NetProFMRunning = false;
  // Set after every status report for that service, so that PostAPCOperations registers for the
  // next notification.
  bool m_NlaNotifyPending = false;
  bool m_NetProFMNotifyPending = false;
  // Requests raised by ServiceStateChangeProcessing and carried out by PostAPCOperations,
  // unregistering before registering.
  bool m_UnregisterRequired = false;
  bool m_RegisterRequired = false;
  std::vector<VrlWinNLMChangeData> m_Changes;

  // Guards status_queue_, which the service callbacks fill from other threads.
  std::mutex status_mutex_;
  std::deque<status_report> status_queue_;

  // Guards the members below, which abandon() clears from another thread.
  std::mutex mutex_;
  VrlWinNLMMonitor* owner_;
  VrlWinNLMChangeListener* listener_;
  std::shared_ptr<VrlWinNLMNetworkEvents> network_sink_;
  std::shared_ptr<VrlWinNLMNetworkConnectionEvents> connection_sink_;
};

// NetProFM is opened only when NLA opened. On any failure both handles are released, and the Win32
// code is returned as an HRESULT.
win::HRESULT nlm_monitor_core::OpenServiceHandles() {
  win::DWORD rc = nlm::open_service(nlm::kNlaServiceName, &m_NLASvcHandle);
  if (rc != 0) {
    error("OpenServiceHandles NLASvc failed with ({:#x}).", rc);
    warning("VrlWinNLMMonitor.OpenServiceHandles.OpenService.NLASvc.fail [code:{:#x}]", rc);
  } else {
    rc = nlm::open_service(nlm::kNetProfMServiceName, &m_NetProFMSvcHandle);
    if (rc != 0)
      warning("VrlWinNLMMonitor.OpenServiceHandles.OpenSCManager.NetProFM.fail [code:{:#x}]", rc);
  }
  if (rc == 0) return 0;
  CloseServiceHandles();
  return win::hresult_from_win32(rc);
}

void nlm_monitor_core::queue_status(const status_report& report) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_queue_.push_back(report);
  platform::set_event(m_StatusEvent);
}

// The swap and the reset happen under the same lock that queue_status takes. A report queued after
// the reset therefore sets the event again and is not lost.
bool nlm_monitor_core::run_queued_status() {
  std::deque<status_report> reports;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    reports.swap(status_queue_);
    platform::reset_event(m_StatusEvent);
  }
  for (const status_report& report : reports) OnSvcStatusChanged(report);
  return !reports.empty();
}

// A wait that runs queued status notifications, as an alertable wait runs
// asynchronous procedure calls: WAIT_IO_COMPLETION when it ended for them.
win::DWORD nlm_monitor_core::alertable_wait(std::span<const platform::basic_shared_handle> handles,
                                            std::uint32_t ms) {
  // Four slots hold at most three caller handles plus m_StatusEvent, which always goes last. With
  // {stop, change}, n is 3 and a result of 2 means queued status reports ran. Results 0 and 1 are
  // returned unchanged.
  std::array<platform::basic_shared_handle, 4> all;
  std::size_t n = 0;
  for (const auto& h : handles) all[n++] = h;
  all[n++] = m_StatusEvent;
  const win::DWORD rc = platform::wait_any(std::span(all.data(), n), ms);
  if (rc == n - 1) {
    run_queued_status();
    return win::WAIT_IO_COMPLETION;
  }
  return rc;
}

win::HRESULT nlm_monitor_core::RegisterServiceChangeNotification(service which) {
  const bool nla = which == service::nla;
  const auto& handle = nla ? m_NLASvcHandle : m_NetProFMSvcHandle;
  if (!handle) {
    warning(nla ? "VrlWinNLMMonitor.RegisterNLAServiceChangeNotification.Check.fail m_NLASvcHandle "
                  "is NULL"
                : "VrlWinNLMMonitor.RegisterNetProFMServiceChangeNotification.Check.fail "
                  "m_NetProFMSvcHandle is NULL");
    return win::E_HANDLE;
  }
  debug(nla ? "VrlWinNLMMonitor.RegisterNLAServiceChangeNotification.Register.Notify.NLAService"
            : "VrlWinNLMMonitor.RegisterNetProFMServiceChangeNotification.Register.Notify."
              "NetProFMService");
  // The callback may come on any thread, also after this core is gone.
  std::weak_ptr<nlm_monitor_core> self = weak_from_this();
  const win::DWORD rc = handle->NotifyServiceStatusChange(
      kWatchedStates, [self, which](win::DWORD status, win::DWORD state) {
        if (const auto core = self.lock()) core->queue_status({which, status, state});
      });
  if (rc == 0) return 0;
  warning(nla ? "VrlWinNLMMonitor.RegisterNLAServiceChangeNotification.Register.Notify.NLAService."
                "fail [code:{:#x}]"
              : "VrlWinNLMMonitor.RegisterNetProFMServiceChangeNotification.Register.Notify."
                "NetProFMService.fail [code:{:#x}]",
          rc);
  return win::hresult_from_win32(rc);
}

void nlm_monitor_core::OnSvcStatusChanged(const status_report& report) {
  const bool nla = report.which == service::nla;
  // A failed callback is only logged, but the service is still marked for re-registration at the
  // end.
  if (report.status != 0) {
    warning(nla ? "VrlWinNLMMonitor.OnNlaSvcStatusChangedOsCallback.NlaSvcStatus.fail [code:{:#x}]"
                : "VrlWinNLMMonitor.OnNetProFMSvcStatusChangedOsCallback.NetProFMSvcStatus.fail "
                  "[code:{:#x}]",
            report.status);
  } else {
    const char* const state_text =
        nla ? "VrlWinNLMMonitor.OnNlaSvcStatusChanged.state [dwCurrentState:{}]"
            : "VrlWinNLMMonitor.OnNetProFMSvcStatusChanged.state [dwCurrentState:{}]";
    write_format(log::level::debug, state_text, report.state);
    bool& running = nla ? m_NlaRunning : m_NetProFMRunning;
    std::optional<bool> decision;
    // STOPPED and STOP_PENDING mean not running, and RUNNING means running. Other states leave the
    // flag alone. Only an actual change of the flag raises a register or unregister request.
    if (report.state == nlm::SERVICE_STOPPED || report.state == nlm::SERVICE_STOP_PENDING)
      decision = false;
    else if (report.state == nlm::SERVICE_RUNNING)
      decision = true;
    if (decision && *decision != running) {
      running = *decision;
      write_format(log::level::info, state_text, report.state);
      ServiceStateChangeProcessing();
    }
    // A stopped service gets one StartService attempt per report. Its failure is only logged.
    if (report.state == nlm::SERVICE_STOPPED) {
      const auto& handle = nla ? m_NLASvcHandle : m_NetProFMSvcHandle;
      if (!handle) {
        warning(nla ? "VrlWinNLMMonitor.OnNlaSvcStatusChanged.Check.fail m_NLASvcHandle is NULL"
                    : "VrlWinNLMMonitor.OnNetProFMSvcStatusChanged.Check.fail m_NetProFMSvcHandle "
                      "is NULL");
      } else if (const win::DWORD rc = handle->StartService(); rc != 0) {
        if (nla)
          warning("VrlWinNLMMonitor.OnNlaSvcStatusChanged.StartService.fail [err:{:#x}]", rc);
        else
          warning("VrlWinNLMMonitor.OnNetProFMSvcStatusChanged.StartService.fail [err:{}]", rc);
      }
    }
  }
  (nla ? m_NlaNotifyPending : m_NetProFMNotifyPending) = true;
}

void nlm_monitor_core::ServiceStateChangeProcessing() {
  // Registration needs both services running. Any other mix asks for the sinks to be removed.
  if (m_NlaRunning && m_NetProFMRunning) {
    write_format(log::level::info,
                 "VrlWinNLMMonitor.ServiceStateChangeProcessing.NLACallbacks.Register.Required");
    m_RegisterRequired = true;
  } else {
    write_format(log::level::info,
                 "VrlWinNLMMonitor.ServiceStateChangeProcessing.NLACallbacks.Unregister.Required");
    m_UnregisterRequired = true;
  }
}

void nlm_monitor_core::PostAPCOperations() {
  const std::array<platform::basic_shared_handle, 1> stop{m_StopEvent};
  // Each flag is cleared before its loop. The retries wait with alertable_wait, so more status
  // reports may run inside the loop and set flags again.
  if (std::exchange(m_NlaNotifyPending, false)) {
    while (!m_StopRequested) {
      const win::HRESULT hr = RegisterServiceChangeNotification(service::nla);
      if (hr == 0) break;
      warning(
          "VrlWinNLMMonitor.PostAPCOperations.RegisterNLAServiceChangeNotification.fail "
          "[code:{:#x}]",
          hex(hr));
      alertable_wait(stop, kLaterRegistrationRetryMs);
    }
  }
  if (std::exchange(m_NetProFMNotifyPending, false)) {
    while (!m_StopRequested) {
      const win::HRESULT hr = RegisterServiceChangeNotification(service::netprofm);
      if (hr == 0) break;
      warning(
          "VrlWinNLMMonitor.PostAPCOperations.RegisterNetProFMServiceChangeNotification.fail "
          "[code:{:#x}]",
          hex(hr));
      alertable_wait(stop, kLaterRegistrationRetryMs);
    }
  }
  // Unregister runs before register, so when both were requested the sinks end up registered. The
  // register result is not checked: a failure is retried only when a later state change raises the
  // request again.
  if (std::exchange(m_UnregisterRequired, false)) UnregisterNLACallBacks();
  if (std::exchange(m_RegisterRequired, false)) RegisterNLACallBacks();
}

win::HRESULT nlm_monitor_core::RegisterNLACallBacks() {
  VrlWinNLMMonitor* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both sinks already present counts as success.
    if (network_sink_ && connection_sink_) {
      warning("VrlWinNLMMonitor.RegisterNLACallBacks.AlreadyRunning");
      return 0;
    }
    owner = owner_;
  }
  // E_ABORT once abandon() has cleared the owner, so no new sink is made for a monitor that has
  // gone.
  if (owner == nullptr) return win::E_ABORT;
  write_format(log::level::info, "VrlWinNLMMonitor.RegisterNLACallBacks.Start");
  std::shared_ptr<nlm::INetworkListManager> manager;
  win::HRESULT hr = nlm_call([&] { return nlm::create_network_list_manager(&manager); });
  if (hr != 0) {
    warning("VrlWinNLMMonitor.RegisterNLACallBacks.CoCreateInstance.fail [hr:{:#x}]", hex(hr));
    return hr;
  }
  std::shared_ptr<nlm::IConnectionPointContainer> container;
  hr = nlm_call([&] { return manager->QueryConnectionPointContainer(&container); });
  // A successful query that yields no container is treated as E_NOINTERFACE.
  if (hr == 0 && !container) hr = win::E_NOINTERFACE;
  if (hr != 0) {
    warning(
        "VrlWinNLMMonitor.RegisterNLACallBacks.QueryInterface.IConnectionPointContainer.fail "
        "[hr:{:#x}]",
        hex(hr));
    return hr;
  }
  std::shared_ptr<VrlWinNLMNetworkConnectionEvents> connection_sink;
  std::shared_ptr<VrlWinNLMNetworkEvents> network_sink;
  try {
    // The sinks get the owner read under the lock. They forward to it until forget_monitor() runs.
    connection_sink = std::make_shared<VrlWinNLMNetworkConnectionEvents>(owner, logger());
  } catch (const std::bad_alloc&) {
    warning(
        "VrlWinNLMMonitor.RegisterNLACallBacks.VrlWinNLMNetworkConnectionEvents.Allocation.fail "
        "[hr:{:#x}]",
        hex(win::E_OUTOFMEMORY));
    return win::E_OUTOFMEMORY;
  }
  try {
    network_sink = std::make_shared<VrlWinNLMNetworkEvents>(owner, logger());
  } catch (const std::bad_alloc&) {
    warning(
        "VrlWinNLMMonitor.RegisterNLACallBacks.VrlWinNLMNetworkEvents.Allocation.fail [hr:{:#x}]",
        hex(win::E_OUTOFMEMORY));
    return win::E_OUTOFMEMORY;
  }
  // The connection sink is advised first, so a failed network sink must undo it before returning.
  hr = connection_sink->Advise(container.get());
  if (hr != 0) {
    warning(
        "VrlWinNLMMonitor.RegisterNLACallBacks.Advise.VrlWinNLMNetworkConnectionEvents.fail "
        "[hr:{:#x}]",
        hex(hr));
    return hr;
  }
  hr = network_sink->Advise(container.get());
  if (hr != 0) {
    if (const win::HRESULT undo = connection_sink->Unadvise(); undo != 0)
      warning(
          "VrlWinNLMMonitor.RegisterNLACallBacks.Unadvise.VrlWinNLMNetworkConnectionEvents.fail "
          "[hr:{:#x}]",
          hex(undo));
    warning("VrlWinNLMMonitor.RegisterNLACallBacks.Advise.VrlWinNLMNetworkEvents.fail [hr:{:#x}]",
            hex(hr));
    return hr;
  }
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // abandon() may have run while the sinks were being advised without the lock. Storing them
    // only when the owner is still set keeps abandoned sinks out of the core.
    abandoned = owner_ == nullptr;
    if (!abandoned) {
      connection_sink_ = connection_sink;
      network_sink_ = network_sink;
    }
  }
  if (abandoned) {
    // Left behind while advising: nobody may hear these sinks.
    for (VrlWinNLMEventsBase* sink : {static_cast<VrlWinNLMEventsBase*>(network_sink.get()),
                                      static_cast<VrlWinNLMEventsBase*>(connection_sink.get())}) {
      sink->forget_monitor();
      sink->Unadvise();
    }
    return win::E_ABORT;
  }
  debug("VrlWinNLMMonitor.RegisterNLACallBacks.success");
  return 0;
}

win::HRESULT nlm_monitor_core::UnregisterNLACallBacks() {
  std::shared_ptr<VrlWinNLMNetworkEvents> network_sink;
  std::shared_ptr<VrlWinNLMNetworkConnectionEvents> connection_sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the sinks out under the lock ensures that each sink is detached by only one caller.
    network_sink = std::move(network_sink_);
    connection_sink = std::move(connection_sink_);
  }
  win::HRESULT events = 0;
  win::HRESULT connections = 0;
  if (network_sink) {
    network_sink->forget_monitor();
    events = network_sink->Unadvise();
    if (events != 0)
      warning(
          "VrlWinNLMMonitor.UnregisterNLACallBacks.Unadvise.VrlWinNLMNetworkEvents.fail "
          "[codeEvents:{:#x}]",
          hex(events));
  }
  if (connection_sink) {
    connection_sink->forget_monitor();
    connections = connection_sink->Unadvise();
    if (connections != 0)
      warning(
          "VrlWinNLMMonitor.UnregisterNLACallBacks.Unadvise.VrlWinNLMNetworkConnectionEvents."
          "fail [codeConnections:{:#x}]",
          hex(connections));
  }
  // The network-events result takes precedence when both detaches fail. Both sinks are still
  // detached either way.
  if (events != 0) return events;
  if (connections != 0) return connections;
  debug("VrlWinNLMMonitor.UnregisterNLACallBacks.success");
  return 0;
}

void nlm_monitor_core::ThreadProcedure() {
  write_format(log::level::debug, "VrlWinNLMMonitor.ThreadProcedure.info [thid:{}]",
               platform::current_thread_id());
  // The thread joins the multithreaded apartment. If that fails, it returns before any
  // registration, and nothing is uninitialized.
  const win::HRESULT init = platform::co_initialize_ex(win::COINIT_MULTITHREADED);
  if (win::failed(init)) {
    warning("VrlWinNLMMonitor.ThreadProcedure.CoInitializeEx.fail [code:{:#x}]", hex(init));
    return;
  }
  const std::array<platform::basic_shared_handle, 1> stop{m_StopEvent};
  // NetProFM is registered before NLA. Each loop retries every 500 ms until it succeeds or a stop
  // is requested.
  while (!m_StopRequested) {
    const win::HRESULT hr = RegisterServiceChangeNotification(service::netprofm);
    if (hr == 0) break;
    warning(
        "VrlWinNLMMonitor.ThreadProcedure.RegisterNetProFMServiceChangeNotification.fail "
        "[code:{:#x}]",
        hex(hr));
    alertable_wait(stop, kFirstRegistrationRetryMs);
  }
  while (!m_StopRequested) {
    const win::HRESULT hr = RegisterServiceChangeNotification(service::nla);
    if (hr == 0) break;
    warning(
        "VrlWinNLMMonitor.ThreadProcedure.RegisterNLAServiceChangeNotification.fail "
        "[code:{:#x}]",
        hex(hr));
    alertable_wait(stop, kFirstRegistrationRetryMs);
  }
  const std::array<platform::basic_shared_handle, 2> handles{m_StopEvent, m_ChangeEvent};
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // The handles are checked only after registration, so a missing event still leads through the
    // sink detach and COM shutdown.
    if (!handles[i]) {
      error("VrlWinNLMMonitor.ThreadProcedure.fail invalid wait handle [position:{}]", i);
      UnregisterNLACallBacks();
      platform::co_uninitialize();
      return;
    }
  }
  for (;;) {
    // The stop event is at index 0 and the change event at index 1. A WAIT_IO_COMPLETION result
    // means queued status reports ran and their requests are pending.
    const win::DWORD rc = alertable_wait(handles, win::INFINITE);
    write_format(log::level::debug,
                 "VrlWinNLMMonitor.ThreadProcedure.WaitForMultipleObjectsEx.info [code:{:#x}]", rc);
    if (rc == win::WAIT_IO_COMPLETION) {
      PostAPCOperations();
    } else if (rc == win::WAIT_OBJECT_0) {
      break;
    } else if (rc == win::WAIT_OBJECT_0 + 1) {
      ComparisonPass();
    } else if (rc == win::WAIT_FAILED) {
      warning("VrlWinNLMMonitor.ThreadProcedure.WaitForMultipleObjectsEx.fail [code:{:#x}]",
              hex(last_error_hresult()));
      break;
    }
  }
  // Every way out detaches the sinks.
  UnregisterNLACallBacks();
  platform::co_uninitialize();
}

void nlm_monitor_core::RunThreadProcedure() noexcept {
  // Any exception other than std::bad_alloc is reported as E_FAIL. A memory shortage is also noted
  // for the platform.
  win::HRESULT failure = win::E_FAIL;
  try {
    ThreadProcedure();
    return;
  } catch (const std::bad_alloc&) {
    platform::note_shortage(platform::shortage::memory);
    failure = win::E_OUTOFMEMORY;
  } catch (...) {
  }
  error("VrlWinNLMMonitor.ThreadProcedure.fail [code:{:#x}]", hex(failure));
  // Detaching allocates nothing.
  UnregisterNLACallBacks();
  platform::co_uninitialize();
}

void nlm_monitor_core::ComparisonPass() {
  // Reset before listing: an event during the pass asks for one more.
  platform::reset_event(m_ChangeEvent);
  VrlWinNLMManager manager(logger());
  std::vector<VrlWinNLMNetwork> current;
  const win::HRESULT listed = manager.ListNetworks(current, false);
  // After a failed listing, records already queued are still reported.
  if (win::failed(listed)) {
    warning("VrlWinNLMMonitor.DetectNLMChanges.ListNetworks.fail [code:{:#x}]", hex(listed));
    warning("VrlWinNLMMonitor.ThreadProcedure.DetectNLMChanges.fail [code:{:#x}]", hex(listed));
  } else if (const win::HRESULT hr = DetectNLMChanges(current); win::failed(hr)) {
    warning("VrlWinNLMMonitor.ThreadProcedure.DetectNLMChanges.fail [code:{:#x}]", hex(hr));
  }
  ReportNLMChanges();
}

win::HRESULT nlm_monitor_core::DetectNLMChanges(std::vector<VrlWinNLMNetwork>& currentNetworks) {
  write_format(log::level::debug,
               "DetectNLMChanges [lastKnownState_size:{}, currentNetworks_size:{}]",
               lastKnownState.size(), currentNetworks.size());
  try {
    return reconcile(
        lastKnownState, currentNetworks, &VrlWinNLMNetwork::m_NetID,
        [&](VrlWinNLMNetwork& known, const VrlWinNLMNetwork& current) {
          const win::HRESULT hr = Merge(known, current);
          if (win::failed(hr))
            warning("VrlWinNLMMonitor.DetectNLMChanges.Merge.fail [code:{:#x}]", hex(hr));
          return hr;
        },
        [&](VrlWinNLMNetwork& gone) {
          // A removed network is recorded as disconnected, with connectivity 0, rather than with
          // its last state.
          gone.m_Connectivity = 0;
          gone.m_IsConnected = false;
          gone.m_IsConnectedToInternet = false;
          write_format(log::level::debug,
                       L"VrlWinNLMMonitor.DetectNLMChanges.NetDeleted.info [netId:{}, netName:{}]",
                       GuidToWString(gone.m_NetID), gone.m_Name);
          record(NetDeleted, gone);
        },
        [&](const VrlWinNLMNetwork& added) {
          write_format(log::level::debug,
                       L"VrlWinNLMMonitor.DetectNLMChanges.NetAdded.info [netId:{}, netName:{}]",
                       GuidToWString(added.m_NetID), added.m_Name);
          record(NetAdded, added);
        });
  } catch (const std::bad_alloc&) {
    // A shortage while building records stops the pass. lastKnownState keeps whatever was merged
    // so far.
    return win::E_OUTOFMEMORY;
  }
  return 0;
}

win::HRESULT nlm_monitor_core::Merge(VrlWinNLMNetwork& known, const VrlWinNLMNetwork& current) {
  const std::wstring id = GuidToWString(known.m_NetID);
  try {
    // Name and description are compared without regard to case, so a change in case alone is
    // neither recorded nor copied.
    if (!nocase::iequals(known.m_Name, current.m_Name)) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.NameChange.info [netId:{}, from:{}, to:{}]", id,
                   known.m_Name, current.m_Name);
      known.m_Name = current.m_Name;
      // Each field is copied before its record, so every record carries the state up to and
      // including that change.
      record(NameChange, known);
    }
    if (!nocase::iequals(known.m_Description, current.m_Description)) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.DescChange.info [netId:{}, from:{}, to:{}]", id,
                   known.m_Description, current.m_Description);
      known.m_Description = current.m_Description;
      record(DescChange, known);
    }
    if (known.m_DomainType != current.m_DomainType) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.NetDomainTypeChange.info [netId:{}, from:{}, to:{}]",
                   id, known.m_DomainType, current.m_DomainType);
      known.m_DomainType = current.m_DomainType;
      record(NetDomainTypeChange, known);
    }
    if (known.m_NetworkClass != current.m_NetworkClass) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.NetClassChange.info [netId:{}, from:{}, to:{}]", id,
                   known.m_NetworkClass, current.m_NetworkClass);
      known.m_NetworkClass = current.m_NetworkClass;
      record(NetClassChange, known);
    }
    if (known.m_Category != current.m_Category) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.NetCategoryChange.info [netId:{}, from:{}, to:{}]", id,
                   known.m_Category, current.m_Category);
      known.m_Category = current.m_Category;
      record(NetCategoryChange, known);
    }
    // Connections are reconciled before the network's connectivity. A failed connection merge
    // returns early and leaves that connectivity unchanged.
    const win::HRESULT paired = reconcile(
        known.m_Connections, current.m_Connections, &VrlWinNLMConnection::m_ConnectionID,
        [&](VrlWinNLMConnection& k, const VrlWinNLMConnection& c) {
          return MergeConnection(known, k, c);
        },
        [&](VrlWinNLMConnection& gone) {
          gone.m_Connectivity = 0;
          gone.m_IsConnected = false;
          gone.m_IsConnectedToInternet = false;
          write_format(log::level::debug,
                       L"VrlWinNLMMonitor.Merge.NetConnectivityDeleted.info [netId:{}, guid:{}]",
                       id, GuidToWString(gone.m_ConnectionID));
          // The snapshot still lists the connection, cleared.
          record(NetConnectivityDeleted, known, gone.m_ConnectionID);
        },
        [&](const VrlWinNLMConnection& added) {
          // The time of the newly listed network is taken whenever a connection is added.
          known.m_TimeConnected = current.m_TimeConnected;
          write_format(log::level::debug,
                       L"VrlWinNLMMonitor.Merge.NetConnectivityAdded.info [netId:{}, guid:{}]", id,
                       GuidToWString(added.m_ConnectionID));
          record(NetConnectivityAdded, known, added.m_ConnectionID);
        });
    if (win::failed(paired)) return paired;
    if (known.m_Connectivity != current.m_Connectivity) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.NetConnectivityChanged.info [netId:{}, from:{:#x}, "
                   L"to:{:#x}]",
                   id, known.m_Connectivity, current.m_Connectivity);
      known.m_Connectivity = current.m_Connectivity;
      // A connectivity change also copies the adapter id. The adapter id alone never raises a
      // network-level record.
      known.m_AdapterID = current.m_AdapterID;
      record(NetConnectivityChanged, known);
    }
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  }
  return 0;
}

win::HRESULT nlm_monitor_core::MergeConnection(VrlWinNLMNetwork& network,
                                               VrlWinNLMConnection& known,
                                               const VrlWinNLMConnection& current) {
  const win::GUID id = known.m_ConnectionID;
  try {
    // Each change is recorded with the whole network plus this connection's id, after the field
    // has been updated.
    if (!(known.m_AdapterID == current.m_AdapterID)) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.ConnectionAdapterIDChanged.info [connectionID:{}, "
                   L"from:{}, to:{}]",
                   GuidToWString(id), GuidToWString(known.m_AdapterID),
                   GuidToWString(current.m_AdapterID));
      known.m_AdapterID = current.m_AdapterID;
      record(ConnectionAdapterIDChanged, network, id);
    }
    if (known.m_Connectivity != current.m_Connectivity) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.ConnectionConnectivityChanged.info [connectionID:{}, "
                   L"from:{:#x}, to:{:#x}]",
                   GuidToWString(id), known.m_Connectivity, current.m_Connectivity);
      known.m_Connectivity = current.m_Connectivity;
      record(ConnectionConnectivityChanged, network, id);
    }
    if (known.m_DomainType != current.m_DomainType) {
      write_format(log::level::debug,
                   L"VrlWinNLMMonitor.Merge.ConnectionDomainTypeChanged.info [connectionID:{}, "
                   L"from:{:#x}, to:{:#x}]",
                   GuidToWString(id), static_cast<std::uint32_t>(known.m_DomainType),
                   static_cast<std::uint32_t>(current.m_DomainType));
      known.m_DomainType = current.m_DomainType;
      record(ConnectionDomainTypeChanged, network, id);
    }
  } catch (const std::bad_alloc&) {
    return win::E_OUTOFMEMORY;
  }
  return 0;
}

void nlm_monitor_core::ReportNLMChanges() {
  if (m_Changes.empty()) return;
  VrlWinNLMChangeListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener pointer is read under mutex_ so that abandon() can clear it from another
    // thread. The call itself runs without the lock.
    listener = listener_;
  }
  if (listener == nullptr) {
    // Left behind by StopMonitoring: the listener may be gone.
    m_Changes.clear();
    return;
  }
  warning("VrlWinNLMMonitor::ReportNLMChanges before OnNLMChanges [count:{}]", m_Changes.size());
  const int rc = listener->OnNLMChanges(m_Changes);
  if (rc == kListenerTookBatch) {
    m_Changes.clear();
    return;
  }
  warning("VrlWinNLMMonitor::ReportNLMChanges before OnChange [count:{}, 0x{:08X}]",
          m_Changes.size(), static_cast<std::uint32_t>(rc));
  // Each record is removed only after OnChange returns, in the order recorded.
  while (!m_Changes.empty()) {
    listener->OnChange(m_Changes.front());
    m_Changes.erase(m_Changes.begin());
  }
}

}  // namespace internal

// ---- VrlWinNLMMonitor -------------------------------------------------------------

using internal::hex;
using internal::last_error_hresult;
using internal::nlm_monitor_core;

// The listener is kept in m_Listener as well as in the core, so that StopMonitoring can build a
// fresh core for the same listener.
VrlWinNLMMonitor::VrlWinNLMMonitor(VrlWinNLMChangeListener* listener,
                                   std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "NLMMonitor"),
      core_(std::make_shared<nlm_monitor_core>(this, listener, this->logger())),
      m_Listener(listener) {}

VrlWinNLMMonitor::~VrlWinNLMMonitor() {
  // The owner should have stopped the thread; if not, it is told to end
  // and runs on without us.
  if (thread_.joinable()) {
    core_->m_StopRequested = true;
    platform::set_event(core_->m_StopEvent);
    core_->abandon();
    thread_.detach();
  }
  core_->CloseServiceHandles();
}

win::HRESULT VrlWinNLMMonitor::Initialize() {
  nlm_monitor_core& core = *core_;
  // A second call only warns about the events, but still opens any service handle that is missing.
  if (core.m_StopEvent) {
    warning("VrlWinNLMMonitor.Initialize.warn Multiple initialization");
  } else {
    try {
      core.m_StopEvent = platform::create_event(true, false);
      core.m_ChangeEvent = platform::create_event(true, false);
      core.m_StatusEvent = platform::create_event(true, false);
      core.exited = platform::create_event(true, false);
    } catch (const std::bad_alloc&) {
      warning("VrlWinNLMMonitor.Initialize.CreateEvent.fail [code:{:#x}]", hex(win::E_OUTOFMEMORY));
      // Every failure releases all events and handles, including those made by an earlier call.
      Uninitialize();
      return win::E_OUTOFMEMORY;
    }
  }
  if (!core.m_NLASvcHandle || !core.m_NetProFMSvcHandle) {
    if (const win::HRESULT hr = core.OpenServiceHandles(); hr != 0) {
      warning("VrlWinNLMMonitor.Initialize.OpenServiceHandles.fail [code:{:#x}]", hex(hr));
      Uninitialize();
      return hr;
    }
  }
  return 0;
}

// Releases the events and service handles without stopping a running thread.
win::HRESULT VrlWinNLMMonitor::Uninitialize() {
  nlm_monitor_core& core = *core_;
  core.CloseServiceHandles();
  core.m_StopEvent.reset();
  core.m_ChangeEvent.reset();
  core.m_StatusEvent.reset();
  core.exited.reset();
  return 0;
}

win::HRESULT VrlWinNLMMonitor::StartMonitoring(const std::vector<VrlWinNLMNetwork>* initial) {
  nlm_monitor_core& core = *core_;
  core.m_StopRequested = false;
  // Needs Initialize first. After StopMonitoring has replaced the core, the new core has no
  // events, so Initialize must run again before a start.
  if (!core.m_StopEvent || !core.m_ChangeEvent) return win::E_HANDLE;
  if (thread_.joinable()) {
    warning("VrlWinNLMMonitor.StartMonitoring.AlreadyRunning");
    return win::E_UNEXPECTED;
  }
  if (initial != nullptr) {
    // With a null `initial`, the pass compares against whatever lastKnownState the core already
    // holds.
    core.lastKnownState = *initial;
    write_format(log::level::debug, "StartMonitoring initialState [size:{}]", initial->size());
    for (const VrlWinNLMNetwork& n : *initial)
      write_format(log::level::debug, L" * [id:{}, name: {}, adapterId: {}]",
                   GuidToWString(n.m_NetID), n.m_Name, GuidToWString(n.m_AdapterID));
  }
  // A restart must not meet the last stop's signal.
  platform::reset_event(core.m_StopEvent);
  // exited is cleared so that StopMonitoring waits for this thread's end, not an earlier one's.
  platform::reset_event(core.exited);
  win::HRESULT result = 0;
  try {
    // The lambda holds its own shared_ptr to the core, and exited is set only after
    // RunThreadProcedure has returned.
    thread_ = platform::start_thread([core = core_] {
      core->RunThreadProcedure();
      platform::set_event(core->exited);
    });
  } catch (const std::system_error& e) {
    result = win::hresult_from_win32(platform::thread_start_code(e.code().value()));
    warning("VrlWinNLMMonitor.StartMonitoring.CreateThread.fail [rv:{:#x}]", hex(result));
  }
  debug("VrlWinNLMMonitor.StartMonitoring.success");
  return result;
}

win::HRESULT VrlWinNLMMonitor::StopMonitoring() {
  nlm_monitor_core& core = *core_;
  win::HRESULT result = 0;
  core.m_StopRequested = true;
  // The flag is set first, so the registration retry loops also stop. The stop event stays set
  // until the next StartMonitoring resets it.
  if (!platform::set_event(core.m_StopEvent)) {
    result = last_error_hresult();
    warning("VrlWinNLMMonitor.StopMonitoring.SetEvent.fail [code:{:#x}]", hex(result));
  }
  if (thread_.joinable()) {
    const auto bound = static_cast<std::uint32_t>(stop_bound_.count());
    // Waits at most stop_bound_ for the thread to set exited, then joins it.
    const win::DWORD rc = platform::wait_one(core.exited, bound);
    if (rc == win::WAIT_OBJECT_0) {
      thread_.join();
    } else {
      const win::DWORD err = rc == win::WAIT_TIMEOUT ? win::WAIT_TIMEOUT : win::get_last_error();
      warning("VrlWinNLMMonitor.StopMonitoring.Thread.fail [rc:{:#x}, err:{:#x}]", rc, err);
      result = win::hresult_from_win32(err);
      // No thread is killed: this one keeps its state and is cut off from
      // the listener and the monitor; a fresh state serves any later start.
      core_->abandon();
      thread_.detach();
      // The fresh core shares the service handles but has no events and an empty lastKnownState.
      auto fresh = std::make_shared<nlm_monitor_core>(this, m_Listener, logger());
      fresh->m_NLASvcHandle = core_->m_NLASvcHandle;
      fresh->m_NetProFMSvcHandle = core_->m_NetProFMSvcHandle;
      core_ = std::move(fresh);
      return result;
    }
  }
  // Cleared only after the thread has ended or there was none. An abandoned thread's core keeps
  // its flag set.
  core.m_StopRequested = false;
  debug("VrlWinNLMMonitor.StopMonitoring.success");
  return result;
}

win::HRESULT VrlWinNLMMonitor::UpdateNetworks() {
  debug("VrlWinNLMMonitor.UpdateNetworks.start");
  // Asks for one comparison pass.
  return SignalNLAEvent();
}

win::HRESULT VrlWinNLMMonitor::SignalNLAEvent() {
  const auto& event = core_->m_ChangeEvent;
  // E_HANDLE before Initialize, because there is no event to set.
  if (!event) return win::E_HANDLE;
  if (!platform::set_event(event)) {
    const win::HRESULT hr = internal::last_error_hresult();
    warning("VrlWinNLMMonitor.SignalNLAEvent.SetEvent.fail [code:{:#x}]", hex(hr));
    return hr;
  }
  return 0;
}

// Each sink handler ignores its ids and values beyond logging, signals a full comparison pass, and
// returns 0. It runs inside the sink's forward(), holding that sink's mutex.
int VrlWinNLMMonitor::OnNetworkConnectionPropertyChanged(win::GUID id, std::uint32_t flags) {
  write_format(log::level::debug,
               "VrlWinNLMMonitor.OnNetworkConnectionPropertyChanged Notified [connectionId:{}, "
               "flags:{:#x}]",
               guid_to_string(id), flags);
  SignalNLAEvent();
  return 0;
}

int VrlWinNLMMonitor::OnNetworkConnectionConnectivityChanged(win::GUID id,
                                                             std::uint32_t connectivity) {
  write_format(log::level::debug,
               "VrlWinNLMMonitor.OnNetworkConnectionConnectivityChanged Notified [connectionId:{}, "
               "newConnectivity:{:#x}]",
               guid_to_string(id), connectivity);
  SignalNLAEvent();
  return 0;
}

int VrlWinNLMMonitor::OnNetworkConnectivityChanged(win::GUID id, std::uint32_t connectivity) {
  write_format(log::level::debug,
               "VrlWinNLMMonitor.OnNetworkConnectivityChanged Notified [networkId:{}, "
               "newConnectivity:{:#x}]",
               guid_to_string(id), connectivity);
  SignalNLAEvent();
  return 0;
}

int VrlWinNLMMonitor::OnNetworkPropertyChanged(win::GUID id, std::uint32_t flags) {
  write_format(log::level::debug,
               "VrlWinNLMMonitor.OnNetworkPropertyChanged Notified [networkId:{}, flags:{:#x}]",
               guid_to_string(id), flags);
  SignalNLAEvent();
  return 0;
}

int VrlWinNLMMonitor::OnNetworkAdded(win::GUID id) {
  write_format(log::level::debug, "VrlWinNLMMonitor.OnNetworkAdded Notified [networkId:{}]",
               guid_to_string(id));
  SignalNLAEvent();
  return 0;
}

int VrlWinNLMMonitor::OnNetworkDeleted(win::GUID id) {
  write_format(log::level::debug, "VrlWinNLMMonitor.OnNetworkDeleted Notified [networkId:{}]",
               guid_to_string(id));
  SignalNLAEvent();
  return 0;
}

}  // namespace vrl::nevo
