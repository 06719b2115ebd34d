// Keeps one adapter_record per adapter (by LUID) and reports every adapter
// added, removed or changed to its one handler, the notifier. It learns of
// changes from the interface and address notifications, from the MAC
// resolver's late answers about gateways and, when the notifications could
// not be registered at start, from a recovery thread that registers them a
// minute later (and every minute until it can) and compares the whole list.
//
// Locks: `mutex` serialises every change and every report; the writer side
// of `lock` is held only while the set changes, so the handler may look
// records up (reader side) during a report, and reports never overlap.
// start() returns with the mutex held: nothing is processed before its
// caller lets go. The notifications run on the backend's reader threads.
// Destruction stops and waits for the recovery thread, then cancels the
// notifications (waiting for a callback in progress).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/monitor_trace.h"
#include "netenv/monitor/adapter_record.h"
#include "netenv/monitor/locked_ptr.h"
#include "netenv/monitor/recovery_clock.h"
#include "netenv/monitor/recursive_shared_lock.h"
#include "netenv/monitor/simple_notifier.h"

namespace vrl::nevo {

class adapter_change_handler {
 public:
  virtual void on_adapter_changed(const adapter_record& old_record,
                                  const adapter_record& new_record) = 0;
  virtual void on_adapter_added(const adapter_record& record) = 0;
  virtual void on_adapter_removed(const adapter_record& record) = 0;

 protected:
  ~adapter_change_handler() = default;
};

class adapter_manager_intf {
 public:
  virtual ~adapter_manager_intf() = default;
  // Once. The returned lock holds the manager's mutex.
  virtual std::unique_lock<std::mutex> start() = 0;
  virtual std::shared_ptr<void> register_handler(adapter_change_handler& handler) = 0;
  // Empty (holding no lock) when there is no such adapter.
  virtual locked_ptr<const adapter_record> find_adapter_by_luid(NET_LUID luid) = 0;
  virtual locked_ptr<const adapter_record> find_adapter_by_guid(const win::GUID& guid) = 0;
};

// What the manager stands on; every member null means the system's.
struct adapter_manager_options {
  std::shared_ptr<ip_helper_backend> ip_helper;
  std::shared_ptr<wireless_lan_backend> wireless_lan;
  std::shared_ptr<recovery_clock> clock;
  std::optional<company_vpn_source> vpn;
};

class adapter_manager : public adapter_manager_intf,
                        public mac_resolution_handler,
                        public ip_helper_api_loader::factory,
                        public wireless_lan_api_loader::factory,
                        public log::logging_base {
 public:
  class factory {
   public:
    // Constructed with both loaders; a loader that cannot be made throws.
    std::unique_ptr<adapter_manager_intf> create(std::shared_ptr<mac_resolver_intf> resolver,
                                                 std::shared_ptr<log::ILogger> logger,
                                                 log::trace_channel* channel,
                                                 adapter_manager_options options = {});

   protected:
    ~factory() = default;
  };

  adapter_manager(std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
                  log::trace_channel* channel, adapter_manager_options options);
  ~adapter_manager() override;
  adapter_manager(const adapter_manager&) = delete;
  adapter_manager& operator=(const adapter_manager&) = delete;

  std::unique_lock<std::mutex> start() override;
  std::shared_ptr<void> register_handler(adapter_change_handler& handler) override;
  locked_ptr<const adapter_record> find_adapter_by_luid(NET_LUID luid) override;
  locked_ptr<const adapter_record> find_adapter_by_guid(const win::GUID& guid) override;

  void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                               const ip::macaddr_lite& mac) override;

 private:
  // Registers the notifications not registered yet; the caller holds the
  // mutex. Throws vrl::exceptions::error when one cannot be registered.
  void register_notifications();
  void universal_change_handler(NET_LUID luid) noexcept;
  void detect_changes_after_recovery();
  adapter_record build(const IP_ADAPTER_ADDRESSES& entry);
  void report_added(const adapter_record& record);
  void report_removed(const adapter_record& record);
  void report_changed(const adapter_record& old_record, const adapter_record& new_record);

  const trace_channel_reference channel_;
  std::mutex mutex_;
  recursive_shared_lock lock_;
  std::map<NET_LUID, adapter_record> adapters_;  // guarded by lock_ (writers also hold mutex_)
  simple_notifier<adapter_change_handler> notifier_;
  const std::shared_ptr<mac_resolver_intf> resolver_;
  const company_vpn_source vpn_;
  std::unique_ptr<wireless_lan_api_loader_intf> wlan_;
  std::unique_ptr<ip_helper_api_loader_intf> ip_helper_;
  recovery_thread recovery_;  // before the registrations: it registers them
  std::shared_ptr<registrator_intf> mac_registration_;
  std::shared_ptr<void> interface_registration_;  // guarded by mutex_
  std::shared_ptr<void> address_registration_;    // guarded by mutex_
};

}  // namespace vrl::nevo
