// Follows the default routes of both families and the best one of each (the
// route the system would take toward anywhere), and reports every route
// added, deleted or changed and every change of a best default route to its
// one handler, the notifier. Route notifications update the table;
// interface and address notifications only ask for the best routes again.
// When the notifications cannot be registered at start, a recovery thread
// registers the missing ones a minute later (and every minute until it
// can), reads the whole table into a new one and, once the reading
// succeeded, has it swapped in and the differences reported.
//
// The manager also hears the MAC resolver's late answers and reports a
// route whose gateway's physical address changed.
//
// The notifications only leave their news for the manager's own thread
// and return, so a reader thread never waits for the manager. The thread
// applies what arrived together in order, then asks for the best routes
// once for all of it.
//
// Locks: `mutex` serialises every change of the table (the manager's
// thread, start, recovery); the writer side of `lock` is held only while
// the table changes, never while a gateway's physical address is waited
// for. Reports are made on the manager's thread after both are released,
// in the order of the changes. start() returns with the mutex held. Records
// handed to the handler are copies, valid during the call. Destruction ends
// the manager's thread (after the report it is in) and the recovery
// thread, then cancels the notifications.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/internal/manager_thread.h"
#include "netenv/monitor/locked_ptr.h"
#include "netenv/monitor/mac_resolver.h"
#include "netenv/monitor/recovery_clock.h"
#include "netenv/monitor/recursive_shared_lock.h"
#include "netenv/monitor/route_record.h"
#include "netenv/simple_notifier.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

class route_change_event_handler {
 public:
  virtual void on_route_record_changed(const route_record& old_record,
                                       const route_record& new_record) = 0;
  virtual void on_route_record_added(const route_record& record) = 0;
  virtual void on_route_record_deleted(const route_record& record) = 0;
  // `record` is the empty record (metric 0xFFFFFFFF) when the family has
  // no best default route any more.
  virtual void on_best_default_route_changed(const route_record& record, std::uint16_t family) = 0;

 protected:
  ~route_change_event_handler() = default;
};

using route_record_table = std::multimap<NET_LUID, route_record>;

// The records of one LUID with one reader lock on the table, released when
// the range goes. Move-only; drop it on the thread that made it.
class locked_route_range {
 public:
  locked_route_range(route_record_table::const_iterator begin,
                     route_record_table::const_iterator end, recursive_shared_lock& lock) noexcept
      : begin_(begin), end_(end), lock_(&lock) {}
  locked_route_range(locked_route_range&& other) noexcept
      : begin_(other.begin_), end_(other.end_), lock_(std::exchange(other.lock_, nullptr)) {}
  locked_route_range& operator=(locked_route_range&&) = delete;
  ~locked_route_range() {
    if (lock_) lock_->unlock_shared();
  }
  route_record_table::const_iterator begin() const noexcept { return begin_; }
  route_record_table::const_iterator end() const noexcept { return end_; }
  bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  route_record_table::const_iterator begin_, end_;
  recursive_shared_lock* lock_;
};

class route_manager_intf {
 public:
  virtual ~route_manager_intf() = default;
  // Once. The returned lock holds the manager's mutex. The calling
  // thread's cancel (platform/thread_cancel.h) ends the first reading with
  // vrl::exceptions::error 995.
  virtual std::unique_lock<std::mutex> start() = 0;
  virtual std::shared_ptr<void> register_handler(route_change_event_handler& handler) = 0;
  // Asks the resolver for the gateways of these routes still without a
  // physical address first, together and for one short wait, outside the
  // table's lock; the answers are kept unless the calling thread holds a
  // lock of the table.
  virtual locked_route_range find_routes_by_luid(const NET_LUID& luid) = 0;
  virtual locked_ptr<const route_record> get_best_default_route_v6(bool) = 0;
  virtual locked_ptr<const route_record> get_best_default_route_v4(bool) = 0;
  // 23: the IPv6 one; anything else the IPv4 one.
  virtual locked_ptr<const route_record> get_best_default_route(std::uint16_t family) = 0;
};

struct route_manager_options {
  std::shared_ptr<ip_helper_backend> ip_helper;  // null: the system's
  std::shared_ptr<recovery_clock> clock;         // null: the steady clock
  // How long a first listing that the kernel's changes keep interrupting
  // is read again (a storm of flapping links can interrupt every pass);
  // then its last pass stands and the notifications that follow correct it.
  std::chrono::milliseconds unsettled_bound{3000};
};

class route_manager : public route_manager_intf,
                      public mac_resolution_handler,
                      public ip_helper_api_loader::factory,
                      public mac_resolver::factory,
                      public log::logging_base {
 public:
  class factory {
   public:
    std::unique_ptr<route_manager_intf> create(std::shared_ptr<mac_resolver_intf> resolver,
                                               std::shared_ptr<log::ILogger> logger,
                                               log::trace_channel* channel,
                                               route_manager_options options = {});

   protected:
    ~factory() = default;
  };

  route_manager(std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
                log::trace_channel* channel, route_manager_options options);
  ~route_manager() override;
  route_manager(const route_manager&) = delete;
  route_manager& operator=(const route_manager&) = delete;

  std::unique_lock<std::mutex> start() override;
  std::shared_ptr<void> register_handler(route_change_event_handler& handler) override;
  locked_route_range find_routes_by_luid(const NET_LUID& luid) override;
  locked_ptr<const route_record> get_best_default_route_v6(bool) override;
  locked_ptr<const route_record> get_best_default_route_v4(bool) override;
  locked_ptr<const route_record> get_best_default_route(std::uint16_t family) override;

  // Left for the manager's thread, like the notifications.
  void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                               const ip::macaddr_lite& mac) override;

  // Waits until everything that reached the manager before the call has
  // been handled and reported.
  void flush_ForTesting() { thread_.flush_ForTesting(); }

 private:
  struct best_routes {
    std::optional<route_record> v4, v6;
  };
  struct report {
    enum { changed, added, deleted, best } what;
    route_record first, second;  // changed: old and new; best: the record
    std::uint16_t family = 0;
  };
  struct route_news {
    MIB_IPFORWARD_ROW2 row;
    MIB_NOTIFICATION_TYPE type;
  };
  struct mac_answer {
    ip::addr address;
    NET_LUID luid;
    ip::macaddr_lite mac;
  };
  // What the callbacks leave for the manager's thread.
  struct news {
    std::vector<route_news> routes;  // in order
    bool best_stale = false;         // an interface or address changed
    std::vector<mac_answer> answers;
    std::shared_ptr<route_record_table> recovered;  // the whole table after recovery
  };

  void register_notifications();
  // Reads the system's table into a table of its own; throws what the
  // loader throws. The `first` reading is settled as unsettled_bound says.
  route_record_table read_route_table(bool first = false);
  // The record of a default route that `table` does not hold yet, with its
  // gateway's physical address waited for until `mac_deadline`; none for
  // another route or one the system no longer has.
  std::optional<route_record> make_default_record(
      const route_record_table& table, const MIB_IPFORWARD_ROW2& row,
      std::optional<std::chrono::steady_clock::time_point> mac_deadline = std::nullopt,
      const interface_guids* guids = nullptr);
  // The kernel's best default route of the family, as a row.
  std::optional<MIB_IPFORWARD_ROW2> best_row(std::uint16_t family);
  static const route_record* match(const route_record_table& table,
                                   const std::optional<MIB_IPFORWARD_ROW2>& row);
  // Asks for both best routes and points at them; the caller holds the mutex.
  void refresh_best_routes();
  best_routes copy_best_routes();
  void report_best_routes(const best_routes& before, std::vector<report>& reports);
  // The manager's thread.
  void work();
  void take_route(const route_news& change, std::vector<report>& reports);
  // The row as the system has it now, or as reported when it is gone.
  void read_again(MIB_IPFORWARD_ROW2& row);
  void take_answer(const mac_answer& answer, std::vector<report>& reports);
  void take_recovered(route_record_table fresh, std::vector<report>& reports);
  void deliver(const std::vector<report>& reports);
  template <typename Body>
  // Runs a callback's body; what it throws is traced, or written as a text
  // line when the manager has no trace channel.
  void guarded_callback(const char* stl_text, const char* unknown_text, Body&& body) noexcept;

  const trace_channel_reference channel_;
  std::mutex mutex_;
  mutable recursive_shared_lock lock_;
  route_record_table table_;               // guarded by lock_ (writers also hold mutex_)
  const route_record* best_v4_ = nullptr;  // into table_; guarded like it
  const route_record* best_v6_ = nullptr;
  simple_notifier<route_change_event_handler> notifier_;
  const std::shared_ptr<mac_resolver_intf> resolver_;
  const std::chrono::milliseconds unsettled_bound_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  internal::manager_thread thread_;
  internal::news_queue<news> news_{thread_};
  recovery_thread recovery_;  // before the registrations: it registers them
  std::shared_ptr<registrator_intf> mac_registration_;
  std::shared_ptr<void> route_registration_;      // guarded by mutex_
  std::shared_ptr<void> interface_registration_;  // guarded by mutex_
  std::shared_ptr<void> address_registration_;    // guarded by mutex_
};

}  // namespace vrl::nevo
