/*
 * Keeps a table of default routes per interface LUID, together with pointers to the best IPv4 and
 * IPv6 records, and reports changes to registered handlers. System callbacks and MAC answers only
 * post into news_; the manager's own thread runs work, which takes a batch, applies it under
 * mutex_ and the table's writer lock, and delivers the reports once both are released. start holds
 * mutex_ until its caller drops the returned lock, so no work runs before the first table is read.
 * If registration fails, start hands a retry to recovery_, whose successful reading arrives as a
 * recovered table. Readers reach entries through locked_ptr or locked_route_range, which keep the
 * reader lock held.
 */
#include "netenv/monitor/route_manager.h"

#include <shared_mutex>
#include <vector>

#include "core/exceptions.h"
#include "netenv/monitor/internal/start_cancel.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace {

constexpr trace_site kStart;
constexpr trace_site kStarted;
constexpr trace_site kRegisterFailed;
constexpr trace_site kRouteChange;
constexpr trace_site kNotChanged;
constexpr trace_site kHalfRouteGone;
constexpr trace_site kHalfRouteMetrics;
constexpr trace_site kNoBestRoute;
constexpr trace_site kBestRouteFailed;
constexpr trace_site kBestRouteChanged;
constexpr trace_site kAdapterChange;
constexpr trace_site kCallbackError;
constexpr trace_site kCallbackFailure;
constexpr trace_site kLookup;
constexpr trace_site kAskMac;
constexpr trace_site kMacAnswer;
constexpr trace_site kReportedGone;

// Prefix length 0 or 1 counts as a default route; make_default_record checks length-1 routes
// against the system once more.
bool is_default(const MIB_IPFORWARD_ROW2& row) { return row.DestinationPrefix.PrefixLength <= 1; }

template <typename Table>
auto find_same(Table& table, const MIB_IPFORWARD_ROW2& row) {
  const auto [begin, end] = table.equal_range(row.InterfaceLuid);
  for (auto it = begin; it != end; ++it) {
    if (same_route(it->second, row)) return it;
  }
  return table.end();
}

}  // namespace

std::unique_ptr<route_manager_intf> route_manager::factory::create(
    std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* channel, route_manager_options options) {
  return std::make_unique<route_manager>(std::move(resolver), std::move(logger), channel,
                                         std::move(options));
}

route_manager::route_manager(std::shared_ptr<mac_resolver_intf> resolver,
                             std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                             route_manager_options options)
    : logging_base(logger, "nevo"),
      channel_(channel),
      notifier_(logger, channel),
      resolver_(std::move(resolver)),
      unsettled_bound_(options.unsettled_bound),
      thread_([this] { work(); }),
      recovery_(options.clock, channel) {
  // Created in the body, after every member is initialised; start() and the lookups depend on
  // loader_.
  loader_ = create_ip_helper_api_loader(logger, channel_, options.ip_helper);
}

route_manager::~route_manager() {
  // The manager's thread first (it may be reporting), then the recovery
  // thread; the registrations go next, as members declared last: a
  // callback still running only leaves news nobody takes.
  thread_.stop();
  recovery_.stop();
}

void route_manager::register_notifications() {
  // Each registration is made only while it is not held, so the recovery attempt can call this
  // again and retry only the ones that failed.
  if (!route_registration_) {
    route_registration_ = loader_->notify_route_change(
        kAfUnspec,
        [this](const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type) {
          guarded_callback("route_manager.route_change_handle.exception STL",
                           "route_manager.route_change_handler.exception unknown", [&] {
                             // Non-default routes are dropped in the callback, before any news is
                             // posted.
                             if (!is_default(row)) return;
                             trace_at(channel_, kRouteChange, 5, row.InterfaceLuid,
                                      static_cast<std::uint32_t>(type));
                             // The callback only queues a copy of the row; the table is changed on
                             // the manager's thread.
                             news_.post([&](news& n) { n.routes.push_back({row, type}); });
                           });
        },
        false);
  }
  if (!interface_registration_) {
    interface_registration_ = loader_->notify_ip_interface_change(
        kAfUnspec,
        [this](const MIB_IPINTERFACE_ROW&, MIB_NOTIFICATION_TYPE) {
          guarded_callback("route_manager.ip_interface_change_handler.exception STL",
                           "route_manager.ip_interface_change_handler.exception unknown", [&] {
                             trace_at(channel_, kAdapterChange, 4);
                             // Interface and address changes carry no route; they only mark the
                             // best routes to be asked for again.
                             news_.post([](news& n) { n.best_stale = true; });
                           });
        },
        false);
  }
  if (!address_registration_) {
    address_registration_ = loader_->notify_unicast_ip_address_change(
        kAfUnspec,
        [this](const MIB_UNICASTIPADDRESS_ROW&, MIB_NOTIFICATION_TYPE) {
          guarded_callback("route_manager.unicast_ip_address_change_handler.exception STL",
                           "route_manager.unicast_ip_address_change_handler.exception: unknown",
                           [&] {
                             trace_at(channel_, kAdapterChange, 4);
                             news_.post([](news& n) { n.best_stale = true; });
                           });
        },
        false);
  }
}

std::unique_lock<std::mutex> route_manager::start() {
  trace_at(channel_, kStart, 4);
  // Taken before the worker starts and returned to the caller, so the first work blocks on mutex_
  // until the caller releases it.
  std::unique_lock<std::mutex> held(mutex_);
  mac_registration_ = resolver_->register_mac_resolution_handler(*this);
  thread_.start();  // its first work waits for `held`
  try {
    register_notifications();
  } catch (const exceptions::error& e) {
    trace_at(channel_, kRegisterFailed, 3, e.code(), e);
    // The attempt runs on the recovery thread with mutex_ held, so it excludes work; a thrown vrl
    // error retries it an interval later.
    recovery_.start(mutex_, [this] {
      register_notifications();
      // Read here, so that a failed reading keeps the table and is tried
      // again a minute later; the manager's thread swaps and reports.
      auto fresh = std::make_shared<route_record_table>(read_route_table());
      news_.post([&](news& n) { n.recovered = std::move(fresh); });
    });
  }
  // Read even when registration failed; first=true reads through first_ip_forward_table with
  // unsettled_bound_.
  route_record_table fresh = read_route_table(true);
  {
    std::unique_lock<recursive_shared_lock> writer(lock_);
    table_.swap(fresh);
  }
  refresh_best_routes();
  trace_at(channel_, kStarted, 4);
  // Returned still locked; the caller's release is what lets queued work run.
  return held;
}

std::shared_ptr<void> route_manager::register_handler(route_change_event_handler& handler) {
  return notifier_.register_handler(handler);
}

route_record_table route_manager::read_route_table(bool first) {
  // The interfaces' GUIDs from one listing of the links for the whole
  // table (listed first, so that the table's rows are named from it too).
  const interface_guids guids = loader_->get_interface_guids();
  const mib_table_ptr rows = first ? loader_->first_ip_forward_table(kAfUnspec, unsettled_bound_)
                                   : loader_->get_ip_forward_table(kAfUnspec);
  // Every gateway is asked for first, without waiting; then each record
  // waits for what is left of one shared wait.
  const auto asked = std::chrono::steady_clock::now();
  for (const auto& row : rows) {
    // Every default gateway is asked before any wait, and the deadline counts from the asking, so
    // three gateways share one kMacAnswerWait instead of waiting in turn.
    if (is_default(row)) ask_mac_for_ip(*resolver_, row.NextHop, row.InterfaceLuid);
  }
  const auto deadline = asked + kMacAnswerWait;
  route_record_table table;
  for (const auto& row : rows) {
    internal::end_if_cancelled("The routes' reading");
    // Rows that are not default routes, or that duplicate one already in the table, yield no
    // record.
    if (auto record = make_default_record(table, row, deadline, &guids)) {
      table.emplace(record->luid, std::move(*record));
    }
  }
  return table;
}

std::optional<route_record> route_manager::make_default_record(
    const route_record_table& table, const MIB_IPFORWARD_ROW2& row,
    std::optional<std::chrono::steady_clock::time_point> mac_deadline,
    const interface_guids* guids) {
  if (!is_default(row) || find_same(table, row) != table.end()) return std::nullopt;
  route_record record = make_route_record(row, *loader_, *resolver_, mac_deadline, guids);
  // A /1 route is read again; if its metric moved since it was reported, the lower is kept, so 25
  // reported and 35 re-read keeps 25.
  if (row.DestinationPrefix.PrefixLength == 1) {
    MIB_IPFORWARD_ROW2 reread = row;
    if (!loader_->get_ip_forward_entry(reread)) {
      // Gone since it was reported: its removal is reported on its own.
      trace_at(channel_, kHalfRouteGone, 2, row.NextHop.to_string());
      return record;
    }
    if (reread.Metric != row.Metric) {
      trace_at(channel_, kHalfRouteMetrics, 3, row.Metric, reread.Metric,
               row.DestinationPrefix.Prefix.to_string());
      record.m_metric = std::min(row.Metric, reread.Metric);
    }
  }
  return record;
}

// Any non-zero code gives nullopt; not-found is traced at level 5, other failures at level 3.
std::optional<MIB_IPFORWARD_ROW2> route_manager::best_row(std::uint16_t family) {
  MIB_IPFORWARD_ROW2 row;
  const win::DWORD code = loader_->get_best_route(family, row);
  if (code != 0) {
    trace_at(channel_, code == win::ERROR_NOT_FOUND ? kNoBestRoute : kBestRouteFailed,
             code == win::ERROR_NOT_FOUND ? 5 : 3, family, code);
    return std::nullopt;
  }
  return row;
}

const route_record* route_manager::match(const route_record_table& table,
                                         const std::optional<MIB_IPFORWARD_ROW2>& row) {
  if (!row) return nullptr;
  const auto found = find_same(table, *row);
  return found == table.end() ? nullptr : &found->second;
}

void route_manager::refresh_best_routes() {
  // The system is asked outside the table's lock.
  const auto v4 = best_row(kAfInet);
  const auto v6 = best_row(kAfInet6);
  std::unique_lock<recursive_shared_lock> writer(lock_);
  // The best pointers point into table_, so every erase or swap of the table has to clear or
  // refresh them.
  best_v4_ = match(table_, v4);
  best_v6_ = match(table_, v6);
}

// Copies the records rather than the pointers, so the comparison in report_best_routes is
// unaffected by later table changes.
route_manager::best_routes route_manager::copy_best_routes() {
  std::shared_lock<recursive_shared_lock> reader(lock_);
  best_routes out;
  if (best_v4_) out.v4 = *best_v4_;
  if (best_v6_) out.v6 = *best_v6_;
  return out;
}

void route_manager::report_best_routes(const best_routes& before, std::vector<report>& reports) {
  const best_routes now = copy_best_routes();
  const auto compare = [&](const std::optional<route_record>& old,
                           const std::optional<route_record>& fresh, std::uint16_t family) {
    // Changed means a best route appeared or vanished, or route_changed reports a difference; a
    // vanished route is reported as an empty route_record.
    const bool changed =
        old.has_value() != fresh.has_value() || (old && fresh && route_changed(*old, *fresh));
    if (!changed) return;
    trace_at(channel_, kBestRouteChanged, 5, fresh ? fresh->m_next_hop.to_string() : std::string(),
             family);
    reports.push_back({report::best, fresh ? *fresh : route_record{}, {}, family});
  };
  compare(before.v4, now.v4, kAfInet);
  compare(before.v6, now.v6, kAfInet6);
}

template <typename Body>
void route_manager::guarded_callback(const char* stl_text, const char* unknown_text,
                                     Body&& body) noexcept {
  try {
    body();
  } catch (const exceptions::error& e) {
    if (channel_) {
      trace_at(channel_, kCallbackError, 2, e, e.code());
    } else {
      error("{}", e.what());
    }
  } catch (const std::exception& e) {
    if (channel_) {
      trace_at(channel_, kCallbackError, 2, e);
    } else {
      error("{}: {}", stl_text, e.what());
    }
  } catch (...) {
    if (channel_) {
      trace_at(channel_, kCallbackFailure, 2);
    } else {
      error("{}", unknown_text);
    }
  }
}

void route_manager::work() {
  // Taken before mutex_ is locked.
  news batch = news_.take();
  std::vector<report> reports;
  // What throws ends this piece of work only; the changes made before it
  // are reported (the route steps are guarded one by one).
  guarded_callback("route_manager.work.exception STL", "route_manager.work.exception unknown", [&] {
    std::lock_guard serial(mutex_);
    // Checked under the mutex, so a stopping manager leaves the table untouched.
    if (thread_.stopping()) return;
    // The best routes before any change, compared after the refresh below.
    const best_routes before = copy_best_routes();
    for (const auto& change : batch.routes) {
      if (thread_.stopping()) return;
      // Each change is guarded alone, so one failing route does not drop the others.
      guarded_callback("route_manager.route_change_handle.exception STL",
                       "route_manager.route_change_handler.exception unknown",
                       [&] { take_route(change, reports); });
    }
    for (const auto& answer : batch.answers) take_answer(answer, reports);
    if (batch.recovered) take_recovered(std::move(*batch.recovered), reports);
    // Best routes are asked again only when something could have moved them.
    if (!batch.routes.empty() || batch.best_stale || batch.recovered) {
      guarded_callback("route_manager.ip_interface_change_handler.exception STL",
                       "route_manager.ip_interface_change_handler.exception unknown",
                       [&] { refresh_best_routes(); });
      // Recovery reports no best route of its own, as at start.
      if (!batch.recovered || !batch.routes.empty() || batch.best_stale) {
        report_best_routes(before, reports);
      }
    }
  });
  // Handlers run with neither mutex_ nor the table's lock held, so they may query the manager.
  deliver(reports);
}

void route_manager::read_again(MIB_IPFORWARD_ROW2& row) {
  // A route gone since it was reported keeps the row as reported: the
  // system reports its removal on its own, and a route that came back
  // meanwhile unchanged is reported no more, so dropping the row here would
  // lose it for good.
  MIB_IPFORWARD_ROW2 reread = row;
  if (loader_->get_ip_forward_entry(reread)) {
    row = reread;
  } else {
    trace_at(channel_, kReportedGone, 5, row.NextHop.to_string());
  }
}

void route_manager::take_route(const route_news& change, std::vector<report>& reports) {
  const MIB_IPFORWARD_ROW2& row = change.row;
  switch (change.type) {
    case MibParameterNotification: {
      MIB_IPFORWARD_ROW2 reread = row;
      read_again(reread);
      // Built (and the gateway waited for) before the table is locked.
      route_record fresh = make_route_record(reread, *loader_, *resolver_);
      std::unique_lock<recursive_shared_lock> writer(lock_);
      // Looked up by the re-read row; a route missing from the table, or unchanged, gives no
      // report.
      const auto kept = find_same(table_, reread);
      if (kept == table_.end() || !route_changed(kept->second, fresh)) {
        trace_at(channel_, kNotChanged, 5);
        break;
      }
      // A fresh record without a gateway MAC keeps the one already known.
      if (fresh.m_router_mac.size() == 0) fresh.m_router_mac = kept->second.m_router_mac;
      route_record old = kept->second;
      kept->second = fresh;  // in place: the record keeps its position
      reports.push_back({report::changed, std::move(old), std::move(fresh)});
      break;
    }
    case MibAddInstance: {
      MIB_IPFORWARD_ROW2 reread = row;
      read_again(reread);
      // Only this thread and start() write, both under the mutex: the
      // table read here does not change until the writer lock below.
      auto record = make_default_record(table_, reread);
      if (!record) break;
      std::unique_lock<recursive_shared_lock> writer(lock_);
      // Copied, because the same record is moved into the report next.
      table_.emplace(record->luid, *record);
      reports.push_back({report::added, std::move(*record), {}});
      break;
    }
    case MibDeleteInstance: {
      std::unique_lock<recursive_shared_lock> writer(lock_);
      const auto kept = find_same(table_, row);
      if (kept == table_.end()) break;
      route_record old = kept->second;
      // Best pointers to the erased record are cleared first, so they do not dangle until work
      // refreshes them.
      if (best_v4_ == &kept->second) best_v4_ = nullptr;
      if (best_v6_ == &kept->second) best_v6_ = nullptr;
      table_.erase(kept);
      reports.push_back({report::deleted, std::move(old), {}});
      break;
    }
    default:
      break;
  }
}

locked_route_range route_manager::find_routes_by_luid(const NET_LUID& luid) {
  trace_at(channel_, kLookup, 5, luid);
  // Only the gateways of the routes asked for: another link's gateway that
  // has not answered yet is none of this caller's business.
  std::vector<ip::addr> missing;
  {
    std::shared_lock<recursive_shared_lock> reader(lock_);
    const auto [begin, end] = table_.equal_range(luid);
    for (auto it = begin; it != end; ++it) {
      // Collected under the reader lock, which is dropped before the wait for answers.
      if (it->second.m_router_mac.size() == 0) missing.push_back(it->second.m_next_hop);
    }
  }
  if (!missing.empty()) {
    // Asked together, then one short wait for all, without the table's lock.
    const auto asked = std::chrono::steady_clock::now();
    for (const auto& hop : missing) ask_mac_for_ip(*resolver_, hop, luid);
    const auto deadline = asked + kMacAnswerWait;
    std::vector<ip::macaddr_lite> answers;
    for (const auto& hop : missing) {
      trace_at(channel_, kAskMac, 5, hop.to_string());
      answers.push_back(resolver_->find_mac_for_ip_until(hop, luid, deadline));
    }
    // Not when the calling thread holds a reader lock of ours: the writer
    // lock would wait for itself.
    if (lock_.try_lock()) {
      const auto [begin, end] = table_.equal_range(luid);
      for (std::size_t i = 0; i < missing.size(); ++i) {
        // Unanswered gateways are skipped, and only records still lacking a MAC are filled, so a
        // MAC set meanwhile by take_answer stays.
        if (answers[i].size() == 0) continue;
        for (auto it = begin; it != end; ++it) {
          if (it->second.m_router_mac.size() == 0 && it->second.m_next_hop.compare(missing[i]) == 0)
            it->second.m_router_mac = answers[i];
        }
      }
      lock_.unlock();
    }
  }
  // The returned range owns this reader lock; since the lock is recursive, a caller that already
  // reads can nest.
  lock_.lock_shared();
  const auto [begin, end] = table_.equal_range(luid);
  return locked_route_range(begin, end, lock_);
}

locked_ptr<const route_record> route_manager::get_best_default_route_v4(bool) {
  // find_locked holds the reader lock only when best_v4_ is non-null.
  return find_locked<const route_record>(lock_, [&] { return best_v4_; });
}

locked_ptr<const route_record> route_manager::get_best_default_route_v6(bool) {
  return find_locked<const route_record>(lock_, [&] { return best_v6_; });
}

locked_ptr<const route_record> route_manager::get_best_default_route(std::uint16_t family) {
  // Every family other than kAfInet6 gets the IPv4 route.
  return family == kAfInet6 ? get_best_default_route_v6(false) : get_best_default_route_v4(false);
}

void route_manager::on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                                            const ip::macaddr_lite& mac) {
  trace_at(channel_, kMacAnswer, 5, luid);
  // Only posted; take_answer changes the table on the manager's thread.
  news_.post([&](news& n) { n.answers.push_back({address, luid, mac}); });
}

void route_manager::take_answer(const mac_answer& answer, std::vector<report>& reports) {
  std::unique_lock<recursive_shared_lock> writer(lock_);
  const auto [begin, end] = table_.equal_range(answer.luid);
  // Only the first record on that LUID with the answered gateway is considered.
  for (auto it = begin; it != end; ++it) {
    route_record& record = it->second;
    if (record.m_next_hop.compare(answer.address) != 0) continue;
    // Only a physical address that differs is news.
    if (record.m_router_mac == answer.mac) return;
    route_record old = record;
    record.m_router_mac = answer.mac;
    reports.push_back({report::changed, std::move(old), record});
    return;
  }
}

void route_manager::take_recovered(route_record_table fresh, std::vector<report>& reports) {
  // Swaps the fresh table in under the writer lock, then compares the old and new tables under the
  // reader lock to build the reports.
  route_record_table old;
  {
    std::unique_lock<recursive_shared_lock> writer(lock_);
    old.swap(table_);
    table_.swap(fresh);
    best_v4_ = nullptr;  // into the old table: asked for again by the caller
    best_v6_ = nullptr;
  }
  std::shared_lock<recursive_shared_lock> reader(lock_);
  // Each old record is matched with the first new record that same_route deems the same; only a
  // difference found by route_changed gives a changed report.
  for (const auto& [luid, record] : old) {
    const auto [begin, end] = table_.equal_range(luid);
    for (auto it = begin; it != end; ++it) {
      if (!same_route(it->second, record)) continue;
      if (route_changed(record, it->second)) {
        reports.push_back({report::changed, record, it->second});
      }
      break;
    }
  }
  // Counted per LUID: the surplus of old records is deleted, of new ones added.
  for (auto it = old.begin(); it != old.end();) {
    const auto luid = it->first;
    // For example, three old records and one new on a LUID: the first old record uses up the one
    // kept slot and the other two are reported deleted; the loop below does the reverse for
    // additions.
    std::size_t kept = table_.count(luid);
    for (; it != old.end() && it->first == luid; ++it) {
      if (kept > 0) {
        --kept;
      } else {
        reports.push_back({report::deleted, it->second, {}});
      }
    }
  }
  for (auto it = table_.begin(); it != table_.end();) {
    const auto luid = it->first;
    std::size_t known = old.count(luid);
    for (; it != table_.end() && it->first == luid; ++it) {
      if (known > 0) {
        --known;
      } else {
        reports.push_back({report::added, it->second, {}});
      }
    }
  }
}

void route_manager::deliver(const std::vector<report>& reports) {
  for (const auto& r : reports) {
    // Once the thread is stopping, the remaining reports are dropped.
    if (thread_.stopping()) return;
    switch (r.what) {
      case report::changed:
        // notify passes each handler the report's records as arguments.
        notifier_.notify([](route_change_event_handler& h, const route_record& o,
                            const route_record& n) { h.on_route_record_changed(o, n); },
                         r.first, r.second);
        break;
      case report::added:
        notifier_.notify([](route_change_event_handler& h,
                            const route_record& x) { h.on_route_record_added(x); },
                         r.first);
        break;
      case report::deleted:
        notifier_.notify([](route_change_event_handler& h,
                            const route_record& x) { h.on_route_record_deleted(x); },
                         r.first);
        break;
      case report::best:
        notifier_.notify([](route_change_event_handler& h, const route_record& x,
                            std::uint16_t f) { h.on_best_default_route_changed(x, f); },
                         r.first, r.family);
        break;
    }
  }
}

}  // namespace vrl::nevo
