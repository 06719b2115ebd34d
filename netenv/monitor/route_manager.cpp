#include "netenv/monitor/route_manager.h"

#include <vector>

#include "core/exceptions.h"
#include "netenv/monitor/monitor_trace.h"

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

bool is_default(const MIB_IPFORWARD_ROW2& row) { return row.DestinationPrefix.PrefixLength <= 1; }

route_record_table::iterator find_same(route_record_table& table, const MIB_IPFORWARD_ROW2& row) {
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
      recovery_(options.clock, channel) {
  loader_ = create_ip_helper_api_loader(logger, channel_, options.ip_helper);
}

route_manager::~route_manager() {
  // Before the registrations go (the thread makes them); they go next, as
  // members declared last, outside the mutex: cancelling waits for a
  // callback, which may be waiting for the mutex.
  recovery_.stop();
}

void route_manager::register_notifications() {
  if (!route_registration_) {
    route_registration_ = loader_->notify_route_change(
        kAfUnspec,
        [this](const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type) {
          guarded_callback("route_manager.route_change_handle.exception STL",
                           "route_manager.route_change_handler.exception unknown",
                           [&] { route_change_handler(row, type); });
        },
        false);
  }
  if (!interface_registration_) {
    interface_registration_ = loader_->notify_ip_interface_change(
        kAfUnspec,
        [this](const MIB_IPINTERFACE_ROW&, MIB_NOTIFICATION_TYPE) {
          guarded_callback("route_manager.ip_interface_change_handler.exception STL",
                           "route_manager.ip_interface_change_handler.exception unknown",
                           [&] { ip_adapter_change_handler(); });
        },
        false);
  }
  if (!address_registration_) {
    address_registration_ = loader_->notify_unicast_ip_address_change(
        kAfUnspec,
        [this](const MIB_UNICASTIPADDRESS_ROW&, MIB_NOTIFICATION_TYPE) {
          guarded_callback("route_manager.unicast_ip_address_change_handler.exception STL",
                           "route_manager.unicast_ip_address_change_handler.exception: unknown",
                           [&] { ip_adapter_change_handler(); });
        },
        false);
  }
}

std::unique_lock<std::mutex> route_manager::start() {
  trace_at(channel_, kStart, 4);
  std::unique_lock<std::mutex> held(mutex_);
  mac_registration_ = resolver_->register_mac_resolution_handler(*this);
  try {
    register_notifications();
  } catch (const exceptions::error& e) {
    trace_at(channel_, kRegisterFailed, 3, e.code(), std::string(e.what()));
    recovery_.start(mutex_, [this] {
      register_notifications();
      detect_changes_after_recovery();
    });
  }
  std::unique_lock<recursive_shared_lock> writer(lock_);
  read_route_table(table_, best_v4_, best_v6_);
  writer.unlock();
  trace_at(channel_, kStarted, 4);
  return held;
}

std::shared_ptr<void> route_manager::register_handler(route_change_event_handler& handler) {
  return notifier_.register_handler(handler);
}

void route_manager::read_route_table(route_record_table& into, const route_record*& best_v4,
                                     const route_record*& best_v6) {
  for (const auto& row : loader_->get_ip_forward_table(kAfUnspec)) insert_route(into, row);
  best_v4 = find_best_default_route(into, kAfInet);
  best_v6 = find_best_default_route(into, kAfInet6);
}

const route_record* route_manager::insert_route(route_record_table& table,
                                               const MIB_IPFORWARD_ROW2& row) {
  if (!is_default(row) || find_same(table, row) != table.end()) return nullptr;
  route_record record = make_route_record(row, *loader_, *resolver_);
  if (row.DestinationPrefix.PrefixLength == 1) {
    MIB_IPFORWARD_ROW2 reread = row;
    if (!loader_->get_ip_forward_entry(reread)) {
      trace_at(channel_, kHalfRouteGone, 2, row.NextHop.to_string());
      return nullptr;
    }
    if (reread.Metric != row.Metric) {
      trace_at(channel_, kHalfRouteMetrics, 3, row.Metric, reread.Metric,
               row.DestinationPrefix.Prefix.to_string());
      record.m_metric = std::min(row.Metric, reread.Metric);
    }
  }
  return &table.emplace(record.luid, std::move(record))->second;
}

const route_record* route_manager::find_best_default_route(const route_record_table& table,
                                                           std::uint16_t family) {
  MIB_IPFORWARD_ROW2 row;
  const win::DWORD code = loader_->get_best_route(family, row);
  if (code != 0) {
    trace_at(channel_, code == win::ERROR_NOT_FOUND ? kNoBestRoute : kBestRouteFailed,
             code == win::ERROR_NOT_FOUND ? 5 : 3, family, code);
    return nullptr;
  }
  const auto [begin, end] = table.equal_range(row.InterfaceLuid);
  for (auto it = begin; it != end; ++it) {
    if (same_route(it->second, row)) return &it->second;
  }
  return nullptr;
}

route_manager::best_routes route_manager::copy_best_routes() const {
  best_routes out;
  if (best_v4_) out.v4 = *best_v4_;
  if (best_v6_) out.v6 = *best_v6_;
  return out;
}

void route_manager::report_best_routes(const best_routes& before) {
  const auto report = [&](const std::optional<route_record>& old, const route_record* now,
                          std::uint16_t family) {
    const bool changed = old.has_value() != (now != nullptr) ||
                         (old && now && route_changed(*old, *now));
    if (!changed) return;
    const route_record fresh = now ? *now : route_record{};
    trace_at(channel_, kBestRouteChanged, 5, now ? now->m_next_hop.to_string() : std::string(),
             family);
    notifier_.notify([](route_change_event_handler& h, const route_record& r,
                        std::uint16_t f) { h.on_best_default_route_changed(r, f); },
                     fresh, family);
  };
  report(before.v4, best_v4_, kAfInet);
  report(before.v6, best_v6_, kAfInet6);
}

template <typename Body>
void route_manager::guarded_callback(const char* stl_text, const char* unknown_text,
                                     Body&& body) noexcept {
  try {
    body();
  } catch (const exceptions::error& e) {
    if (channel_) {
      trace_at(channel_, kCallbackError, 2, std::string(e.what()), e.code());
    } else {
      error("{}", e.what());
    }
  } catch (const std::exception& e) {
    if (channel_) {
      trace_at(channel_, kCallbackError, 2, std::string(e.what()));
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

void route_manager::route_change_handler(const MIB_IPFORWARD_ROW2& row,
                                         MIB_NOTIFICATION_TYPE type) {
  if (!is_default(row)) return;
  trace_at(channel_, kRouteChange, 5, row.InterfaceLuid, static_cast<std::uint32_t>(type));
  std::lock_guard serial(mutex_);
  std::unique_lock<recursive_shared_lock> writer(lock_);
  const best_routes before = copy_best_routes();
  std::optional<route_record> old_record, new_record;
  switch (type) {
    case MibParameterNotification: {
      MIB_IPFORWARD_ROW2 reread = row;
      if (!loader_->get_ip_forward_entry(reread)) break;
      route_record fresh = make_route_record(reread, *loader_, *resolver_);
      const auto kept = find_same(table_, reread);
      if (kept == table_.end() || !route_changed(kept->second, fresh)) {
        trace_at(channel_, kNotChanged, 5);
        break;
      }
      if (fresh.m_router_mac.size() == 0) fresh.m_router_mac = kept->second.m_router_mac;
      old_record = kept->second;
      kept->second = fresh;  // in place: the record keeps its position
      new_record = std::move(fresh);
      break;
    }
    case MibAddInstance: {
      MIB_IPFORWARD_ROW2 reread = row;
      if (!loader_->get_ip_forward_entry(reread)) break;
      if (const route_record* inserted = insert_route(table_, reread)) new_record = *inserted;
      break;
    }
    case MibDeleteInstance: {
      const auto kept = find_same(table_, row);
      if (kept == table_.end()) break;
      old_record = kept->second;
      if (best_v4_ == &kept->second) best_v4_ = nullptr;
      if (best_v6_ == &kept->second) best_v6_ = nullptr;
      table_.erase(kept);
      break;
    }
    default:
      break;
  }
  best_v4_ = find_best_default_route(table_, kAfInet);
  best_v6_ = find_best_default_route(table_, kAfInet6);
  writer.unlock();
  if (old_record && new_record) {
    notifier_.notify([](route_change_event_handler& h, const route_record& o,
                        const route_record& n) { h.on_route_record_changed(o, n); },
                     *old_record, *new_record);
  } else if (new_record) {
    notifier_.notify(
        [](route_change_event_handler& h, const route_record& r) { h.on_route_record_added(r); },
        *new_record);
  } else if (old_record) {
    notifier_.notify(
        [](route_change_event_handler& h, const route_record& r) { h.on_route_record_deleted(r); },
        *old_record);
  }
  report_best_routes(before);
}

void route_manager::ip_adapter_change_handler() {
  trace_at(channel_, kAdapterChange, 4);
  std::lock_guard serial(mutex_);
  std::unique_lock<recursive_shared_lock> writer(lock_);
  const best_routes before = copy_best_routes();
  best_v4_ = find_best_default_route(table_, kAfInet);
  best_v6_ = find_best_default_route(table_, kAfInet6);
  writer.unlock();
  report_best_routes(before);
}

locked_route_range route_manager::find_routes_by_luid(const NET_LUID& luid) {
  trace_at(channel_, kLookup, 5, luid);
  // Not when the calling thread holds a reader lock of ours: the writer
  // lock would wait for itself.
  if (lock_.try_lock()) {
    try {
      for (auto& [key, record] : table_) {
        if (record.m_router_mac.size() != 0) continue;
        trace_at(channel_, kAskMac, 5, record.m_next_hop.to_string());
        record.m_router_mac = resolver_->find_mac_for_ip(record.m_next_hop, record.luid);
      }
    } catch (...) {
      lock_.unlock();
      throw;
    }
    lock_.unlock();
  }
  lock_.lock_shared();
  const auto [begin, end] = table_.equal_range(luid);
  return locked_route_range(begin, end, lock_);
}

locked_ptr<const route_record> route_manager::get_best_default_route_v4(bool) {
  return find_locked<const route_record>(lock_, [&] { return best_v4_; });
}

locked_ptr<const route_record> route_manager::get_best_default_route_v6(bool) {
  return find_locked<const route_record>(lock_, [&] { return best_v6_; });
}

locked_ptr<const route_record> route_manager::get_best_default_route(std::uint16_t family) {
  return family == kAfInet6 ? get_best_default_route_v6(false) : get_best_default_route_v4(false);
}

void route_manager::on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                                            const ip::macaddr_lite& mac) {
  trace_at(channel_, kMacAnswer, 5, luid);
  std::lock_guard serial(mutex_);
  std::unique_lock<recursive_shared_lock> writer(lock_);
  const auto [begin, end] = table_.equal_range(luid);
  for (auto it = begin; it != end; ++it) {
    route_record& record = it->second;
    if (record.m_next_hop.compare(address) != 0) continue;
    // Only a physical address that differs is news.
    if (record.m_router_mac == mac) return;
    const route_record old = record;
    record.m_router_mac = mac;
    writer.unlock();
    notifier_.notify([](route_change_event_handler& h, const route_record& o,
                        const route_record& n) { h.on_route_record_changed(o, n); },
                     old, record);
    return;
  }
}


void route_manager::detect_changes_after_recovery() {
  // Read into a table of its own: a failed reading leaves the kept table and
  // its best routes as they were.
  route_record_table fresh;
  const route_record* fresh_v4 = nullptr;
  const route_record* fresh_v6 = nullptr;
  read_route_table(fresh, fresh_v4, fresh_v6);
  std::unique_lock<recursive_shared_lock> writer(lock_);
  route_record_table old;
  old.swap(table_);
  table_.swap(fresh);
  best_v4_ = fresh_v4;
  best_v6_ = fresh_v6;
  writer.unlock();

  for (const auto& [luid, record] : old) {
    const auto [begin, end] = table_.equal_range(luid);
    for (auto it = begin; it != end; ++it) {
      if (!same_route(it->second, record)) continue;
      if (route_changed(record, it->second)) {
        notifier_.notify([](route_change_event_handler& h, const route_record& o,
                            const route_record& n) { h.on_route_record_changed(o, n); },
                         record, it->second);
      }
      break;
    }
  }
  // Counted per LUID: the surplus of old records is deleted, of new ones added.
  std::vector<const route_record*> deleted, added;
  for (auto it = old.begin(); it != old.end();) {
    const auto luid = it->first;
    std::size_t kept = table_.count(luid);
    for (; it != old.end() && it->first == luid; ++it) {
      if (kept > 0) {
        --kept;
      } else {
        deleted.push_back(&it->second);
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
        added.push_back(&it->second);
      }
    }
  }
  for (const route_record* r : deleted) {
    notifier_.notify(
        [](route_change_event_handler& h, const route_record& x) { h.on_route_record_deleted(x); },
        *r);
  }
  for (const route_record* r : added) {
    notifier_.notify(
        [](route_change_event_handler& h, const route_record& x) { h.on_route_record_added(x); },
        *r);
  }
}

}  // namespace vrl::nevo
