#include "netenv/monitor/adapter_manager.h"

#include <set>

#include "core/exceptions.h"
#include "netenv/monitor/monitor_trace.h"

namespace vrl::nevo {

namespace {

constexpr trace_site kStart;
constexpr trace_site kStarted;
constexpr trace_site kRecord;
constexpr trace_site kRegisterFailed;
constexpr trace_site kInterfaceChange;
constexpr trace_site kAddressChange;
constexpr trace_site kCallbackError;
constexpr trace_site kCallbackFailure;
constexpr trace_site kAdded;
constexpr trace_site kRemoved;
constexpr trace_site kUnchanged;
constexpr trace_site kUnknown;
constexpr trace_site kMacAnswer;
constexpr trace_site kMacIgnored;

}  // namespace

std::unique_ptr<adapter_manager_intf> adapter_manager::factory::create(
    std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* channel, adapter_manager_options options) {
  return std::make_unique<adapter_manager>(std::move(resolver), std::move(logger), channel,
                                           std::move(options));
}

adapter_manager::adapter_manager(std::shared_ptr<mac_resolver_intf> resolver,
                                 std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                                 adapter_manager_options options)
    : logging_base(logger, "nevo"),
      channel_(channel),
      notifier_(logger, channel),
      resolver_(std::move(resolver)),
      vpn_(options.vpn ? *options.vpn : system_company_vpn_source()),
      recovery_(options.clock, channel) {
  wlan_ = create_wireless_lan_api_loader(logger, channel_, options.wireless_lan);
  ip_helper_ = create_ip_helper_api_loader(logger, channel_, options.ip_helper);
}

adapter_manager::~adapter_manager() {
  // Before the registrations go (the thread makes them); they go next, as
  // members declared last, outside the mutex: cancelling waits for a
  // callback, which may be waiting for the mutex.
  recovery_.stop();
}

void adapter_manager::register_notifications() {
  if (!interface_registration_) {
    interface_registration_ = ip_helper_->notify_ip_interface_change(
        kAfUnspec,
        [this](const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
          trace_at(channel_, kInterfaceChange, 5, row.InterfaceLuid, row.InterfaceIndex,
                static_cast<std::uint32_t>(type));
          universal_change_handler(row.InterfaceLuid);
        },
        false);
  }
  if (!address_registration_) {
    address_registration_ = ip_helper_->notify_unicast_ip_address_change(
        kAfUnspec,
        [this](const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type) {
          trace_at(channel_, kAddressChange, 5, row.InterfaceLuid, static_cast<std::uint32_t>(type));
          universal_change_handler(row.InterfaceLuid);
        },
        false);
  }
}

std::unique_lock<std::mutex> adapter_manager::start() {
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
  const adapters_buffer list = ip_helper_->get_adapters_addresses(std::nothrow);
  {
    std::unique_lock<recursive_shared_lock> writer(lock_);
    for (const auto& entry : list) {
      if (adapters_.count(entry.Luid) == 0) adapters_.emplace(entry.Luid, build(entry));
    }
  }
  trace_at(channel_, kStarted, 4);
  for (const auto& [luid, record] : adapters_) trace_at(channel_, kRecord, 5, luid, record.adapter_name);
  return held;
}

std::shared_ptr<void> adapter_manager::register_handler(adapter_change_handler& handler) {
  return notifier_.register_handler(handler);
}

locked_ptr<const adapter_record> adapter_manager::find_adapter_by_luid(NET_LUID luid) {
  return find_locked<const adapter_record>(lock_, [&]() -> const adapter_record* {
    const auto found = adapters_.find(luid);
    return found == adapters_.end() ? nullptr : &found->second;
  });
}

locked_ptr<const adapter_record> adapter_manager::find_adapter_by_guid(const win::GUID& guid) {
  return find_locked<const adapter_record>(lock_, [&]() -> const adapter_record* {
    for (const auto& [luid, record] : adapters_) {
      if (record.guid == guid) return &record;
    }
    return nullptr;
  });
}

adapter_record adapter_manager::build(const IP_ADAPTER_ADDRESSES& entry) {
  return build_adapter_record(entry, *resolver_, *wlan_, vpn_);
}

void adapter_manager::report_added(const adapter_record& record) {
  notifier_.notify([](adapter_change_handler& h, const adapter_record& r) { h.on_adapter_added(r); },
                   record);
}

void adapter_manager::report_removed(const adapter_record& record) {
  notifier_.notify(
      [](adapter_change_handler& h, const adapter_record& r) { h.on_adapter_removed(r); }, record);
}

void adapter_manager::report_changed(const adapter_record& old_record,
                                     const adapter_record& new_record) {
  notifier_.notify([](adapter_change_handler& h, const adapter_record& o,
                      const adapter_record& n) { h.on_adapter_changed(o, n); },
                   old_record, new_record);
}

void adapter_manager::universal_change_handler(NET_LUID luid) noexcept {
  try {
    std::lock_guard serial(mutex_);
    // Read under the mutex: a list read before it could be older than the
    // one a concurrent notification has already applied.
    const adapters_buffer list = ip_helper_->get_adapters_addresses();
    const IP_ADAPTER_ADDRESSES* entry = nullptr;
    for (const auto& e : list) {
      if (e.Luid == luid) entry = &e;
    }
    std::unique_lock<recursive_shared_lock> writer(lock_);
    std::optional<adapter_record> fresh;
    if (entry) fresh = build(*entry);
    const auto kept = adapters_.find(luid);
    if (kept == adapters_.end()) {
      if (!fresh) {
        trace_at(channel_, kUnknown, 5, luid);
        return;
      }
      trace_at(channel_, kAdded, 5, luid);
      const auto inserted = adapters_.emplace(luid, std::move(*fresh)).first;
      writer.unlock();
      report_added(inserted->second);
    } else if (!fresh) {
      trace_at(channel_, kRemoved, 5, luid);
      const adapter_record old = std::move(kept->second);
      adapters_.erase(kept);
      writer.unlock();
      report_removed(old);
    } else if (kept->second == *fresh) {
      trace_at(channel_, kUnchanged, 5, luid);
    } else {
      adapter_record old = std::move(kept->second);
      kept->second = std::move(*fresh);
      writer.unlock();
      report_changed(old, kept->second);
    }
  } catch (const exceptions::error& e) {
    trace_at(channel_, kCallbackError, 2, std::string(e.what()), e.code());
  } catch (const std::exception& e) {
    trace_at(channel_, kCallbackError, 2, std::string(e.what()));
  } catch (...) {
    trace_at(channel_, kCallbackFailure, 2);
  }
}

void adapter_manager::on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                                              const ip::macaddr_lite& mac) {
  trace_at(channel_, kMacAnswer, 5, luid);
  std::lock_guard serial(mutex_);
  std::unique_lock<recursive_shared_lock> writer(lock_);
  const auto kept = adapters_.find(luid);
  if (kept == adapters_.end()) {
    trace_at(channel_, kMacIgnored, 6, luid);
    return;
  }
  const auto gateway = kept->second.gateways.find(address);
  if (gateway == kept->second.gateways.end() || gateway->second == mac) {
    trace_at(channel_, kMacIgnored, 6, address.to_string());
    return;
  }
  const adapter_record old = kept->second;
  gateway->second = mac;
  writer.unlock();
  report_changed(old, kept->second);
}


void adapter_manager::detect_changes_after_recovery() {
  std::unique_lock<recursive_shared_lock> writer(lock_);
  const adapters_buffer list = ip_helper_->get_adapters_addresses();
  std::map<NET_LUID, const IP_ADAPTER_ADDRESSES*> entries;
  for (const auto& e : list) entries.emplace(e.Luid, &e);
  std::set<NET_LUID> luids;
  for (const auto& [luid, e] : entries) luids.insert(luid);
  for (const auto& [luid, r] : adapters_) luids.insert(luid);
  for (const NET_LUID luid : luids) {
    const auto entry = entries.find(luid);
    const auto kept = adapters_.find(luid);
    std::optional<adapter_record> fresh;
    if (entry != entries.end()) fresh = build(*entry->second);
    if (fresh && kept != adapters_.end()) {
      if (kept->second == *fresh) continue;
      adapter_record old = std::move(kept->second);
      kept->second = std::move(*fresh);
      writer.unlock();
      report_changed(old, kept->second);
    } else if (kept != adapters_.end()) {
      const adapter_record old = std::move(kept->second);
      adapters_.erase(kept);
      writer.unlock();
      report_removed(old);
    } else {
      const auto inserted = adapters_.emplace(luid, std::move(*fresh)).first;
      writer.unlock();
      report_added(inserted->second);
    }
    writer.lock();
  }
}

}  // namespace vrl::nevo
