// The network library's component for the Network List Manager: lists and
// looks up networks (VrlWinNLMManager), follows changes (VrlWinNLMMonitor)
// and hands each batch of changes to its one handler.
//
// The notifier calls list_networks once, then start with the result, and
// holds the returned lock while it builds its picture; changes wait for it.
// A first listing that fails is not an error: the list is empty and one
// retry thread lists again every second until a listing succeeds, then
// asks the monitor for a pass, so every network arrives as NetAdded.
//
// Threads: the owner's thread (start, list_networks, register_handler,
// setters, destructor), the monitor thread (OnNLMChanges, OnChange) and the
// retry thread. The component's mutex is held by the lock start returns
// and by the retry thread except while it waits; a change delivery waits
// for it but calls the handler without it, so the handler may hold its own
// lock while it starts this component. Lookups and setters take no lock.
// The handler's registration handle must be dropped before the component
// is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/nlm_monitor.h"
#include "netenv/monitor/nlm_network.h"
#include "netenv/simple_notifier.h"

namespace vrl::nevo {

class network_list_change_handler {
 public:
  virtual ~network_list_change_handler() = default;
  // One record; used only when a monitor hands records one by one.
  virtual void on_network_change(const VrlWinNLMChangeData&) {}
  // One batch of one comparison pass, in the monitor's order.
  virtual void on_network_changes(const std::vector<VrlWinNLMChangeData>&) {}
};

class network_list_manager_intf {
 public:
  virtual ~network_list_manager_intf() = default;
  // Starts following changes; the returned lock holds the component's
  // mutex. Throws vrl::exceptions::error ("Failed to start nlm monitor.").
  virtual std::unique_lock<std::mutex> start(const std::vector<VrlWinNLMNetwork>& initial) = 0;
  // Replaces any handler registered before; dropping the handle clears it.
  virtual std::shared_ptr<void> register_handler(network_list_change_handler& handler) = 0;
  // Never throws for a failed listing: empty, and the retry thread runs.
  // `unused` is not read (callers pass false).
  virtual std::vector<VrlWinNLMNetwork> list_networks(bool unused, bool connected_only) = 0;
  virtual std::vector<VrlWinNLMNetwork> list_networks_or_throw(bool connected_only) = 0;
  // The empty record when no network has the id.
  virtual VrlWinNLMNetwork get_network(const win::GUID& id) = 0;
  // std::out_of_range when no network has the id; vrl::exceptions::error
  // for any other failure.
  virtual void set_network_category(const win::GUID& id, std::uint32_t category) = 0;
  virtual void set_network_name(const win::GUID& id, const std::wstring& name) = 0;
};

class network_list_manager final : public network_list_manager_intf,
                                   public VrlWinNLMChangeListener,
                                   public log::logging_base {
 public:
  class factory {
   public:
    virtual ~factory() = default;
    virtual std::unique_ptr<network_list_manager> create_network_list_manager(
        std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) = 0;
  };

  // Throws vrl::exceptions::error ("Failed to initialize nlm monitor.").
  network_list_manager(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);
  // Ends the retry thread (at once while it waits, after its listing while
  // it lists) and the monitor.
  ~network_list_manager() override;
  network_list_manager(const network_list_manager&) = delete;
  network_list_manager& operator=(const network_list_manager&) = delete;

  std::unique_lock<std::mutex> start(const std::vector<VrlWinNLMNetwork>& initial) override;
  std::shared_ptr<void> register_handler(network_list_change_handler& handler) override;
  std::vector<VrlWinNLMNetwork> list_networks(bool unused, bool connected_only) override;
  std::vector<VrlWinNLMNetwork> list_networks_or_throw(bool connected_only) override;
  VrlWinNLMNetwork get_network(const win::GUID& id) override;
  void set_network_category(const win::GUID& id, std::uint32_t category) override;
  void set_network_name(const win::GUID& id, const std::wstring& name) override;

  // VrlWinNLMChangeListener, on the monitor thread.
  int OnNLMChanges(const std::vector<VrlWinNLMChangeData>& changes) override;
  int OnChange(const VrlWinNLMChangeData& change) override;

  // The pause between retry listings (1 s); set before the first listing.
  void set_retry_interval_ForTesting(std::chrono::milliseconds interval) {
    retry_interval_ = interval;
  }
  VrlWinNLMMonitor& monitor_ForTesting() { return *monitor_; }

 private:
  // Strictly: an unknown id throws std::out_of_range.
  VrlWinNLMNetwork find_network(const win::GUID& id);
  VrlWinNLMNetwork lookup(const win::GUID& id, bool strict);
  void start_retry();
  void retry_list_networks();

  log::trace_channel* channel_;
  std::mutex mutex_;
  std::atomic<bool> started_{false};
  simple_notifier<network_list_change_handler> notifier_;
  // Guards the retry bookkeeping; never held while listing or waiting.
  std::mutex retry_mutex_;
  bool retry_running_ = false;
  // Ready when no retry thread runs.
  std::shared_future<int> retry_done_;
  bool stopping_ = false;  // guarded by mutex_
  std::condition_variable wake_up_;
  std::chrono::milliseconds retry_interval_{std::chrono::seconds(1)};
  std::unique_ptr<VrlWinNLMMonitor> monitor_;
  std::unique_ptr<VrlWinNLMManager> manager_;
};

}  // namespace vrl::nevo
