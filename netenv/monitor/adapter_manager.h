// Keeps one adapter_record per adapter (by LUID) and reports every adapter
// added, removed or changed to its one handler, the notifier. It learns of
// changes from the interface and address notifications, from the MAC
// resolver's late answers about gateways and, when the notifications could
// not be registered at start, from a recovery thread that registers them a
// minute later (and every minute until it can) and compares the whole list.
//
// The notifications only leave the adapter's LUID for the manager's own
// thread and return, so a reader thread never waits for the manager. The
// thread takes what arrived together in one go: one reading of the adapter
// list serves every adapter named since the last one, and only adapters
// whose record differs are reported.
//
// Locks: `mutex` serialises the changes of the set (the manager's thread,
// start, recovery); the writer side of `lock` is held only while the set
// changes. Reports are made on the manager's thread after both are
// released, in the order of the changes, so the handler may take its own
// locks and look records up, and a caller holding its own lock may wait
// for this mutex. start() returns with the mutex held: nothing is processed
// before its caller lets go. Destruction ends the manager's thread (after
// the report it is in) and the recovery thread, then cancels the
// notifications.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/id_text.h"
#include "netenv/monitor/adapter_record.h"
#include "netenv/monitor/internal/manager_thread.h"
#include "netenv/monitor/locked_ptr.h"
#include "netenv/monitor/recovery_clock.h"
#include "netenv/monitor/recursive_shared_lock.h"
#include "netenv/simple_notifier.h"
#include "netenv/trace_at.h"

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
  // Once. The returned lock holds the manager's mutex. The calling
  // thread's cancel (platform/thread_cancel.h) ends a first listing that
  // keeps changing with vrl::exceptions::error 995.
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
  // How long a first listing that the kernel's changes keep interrupting
  // is read again (a storm of flapping links can interrupt every pass);
  // then its last pass stands and the notifications that follow correct it.
  std::chrono::milliseconds unsettled_bound{3000};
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

  // Left for the manager's thread, like the notifications.
  void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                               const ip::macaddr_lite& mac) override;

  // Waits until everything that reached the manager before the call has
  // been handled and reported.
  void flush_ForTesting() { thread_.flush_ForTesting(); }

 private:
  struct report {
    enum { added, removed, changed } what;
    adapter_record old_record, new_record;
  };
  struct mac_answer {
    ip::addr address;
    NET_LUID luid;
    ip::macaddr_lite mac;
  };
  // What the callbacks leave for the manager's thread.
  struct news {
    std::set<NET_LUID> stale;  // adapters to read again
    std::vector<mac_answer> answers;
    std::optional<adapters_buffer> recovered;  // the whole list after recovery
  };

  // Registers the notifications not registered yet; the caller holds the
  // mutex. Throws vrl::exceptions::error when one cannot be registered.
  void register_notifications();
  // The manager's thread.
  void work();
  // Reads the adapters of `stale` again (those whose interface or address
  // notifications came) and sets the kept records by them: added, removed,
  // changed or left, each reported. The list that cannot be read keeps them
  // stale for a retry.
  void universal_change_handler(const std::set<NET_LUID>& stale, std::vector<report>& reports);
  void take_answer(const mac_answer& answer, std::vector<report>& reports);
  void compare_all(const adapters_buffer& list, std::vector<report>& reports);
  void deliver(const std::vector<report>& reports);
  struct built_records {
    std::map<NET_LUID, adapter_record> records;
    std::set<NET_LUID> unbuilt;  // their building failed (traced)
  };
  // The records of `entries`, their gateways asked for together so that
  // the wait for their physical addresses is one. A record whose building
  // throws is left out and named in `unbuilt`, or with `rethrow` ends it.
  built_records build(const std::vector<const IP_ADAPTER_ADDRESSES*>& entries, bool rethrow);
  void trace_records(const trace_site& site, std::uint32_t level);

  // The kept records by LUID, and their LUIDs by GUID: the notifier looks
  // an adapter up by GUID once per network, and a scan of every record per
  // lookup made a walk of many networks cost the square of the adapters.
  class record_set {
   public:
    const std::map<NET_LUID, adapter_record>& by_luid() const { return by_luid_; }
    adapter_record* find(NET_LUID luid);
    // The first record of the GUID in LUID order.
    const adapter_record* find(const win::GUID& guid) const;
    // Adds the record of its LUID or replaces the one kept.
    void put(const adapter_record& record);
    // The record of the LUID, no longer kept.
    adapter_record take(NET_LUID luid);
    void assign(std::map<NET_LUID, adapter_record> records);

   private:
    std::map<NET_LUID, adapter_record> by_luid_;
    std::map<win::GUID, std::set<NET_LUID>, guid_less_t> by_guid_;
  };

  const trace_channel_reference channel_;
  std::mutex mutex_;
  recursive_shared_lock lock_;
  record_set adapters_;  // guarded by lock_ (writers also hold mutex_)
  simple_notifier<adapter_change_handler> notifier_;
  const std::shared_ptr<mac_resolver_intf> resolver_;
  const company_vpn_source vpn_;
  const std::chrono::milliseconds unsettled_bound_;
  std::unique_ptr<wireless_lan_api_loader_intf> wlan_;
  std::unique_ptr<ip_helper_api_loader_intf> ip_helper_;
  internal::manager_thread thread_;
  internal::news_queue<news> news_{thread_};
  recovery_thread recovery_;  // before the registrations: it registers them
  std::shared_ptr<registrator_intf> mac_registration_;
  std::shared_ptr<void> interface_registration_;  // guarded by mutex_
  std::shared_ptr<void> address_registration_;    // guarded by mutex_
};

}  // namespace vrl::nevo
