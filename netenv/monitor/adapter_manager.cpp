/*
 * Keeps a record per network adapter, keyed by LUID and also reachable by GUID, and turns system
 * notifications into added, removed and changed reports for the notifier. The interface, address
 * and MAC callbacks only post into `news_`. The manager's thread, in work(), takes each batch
 * under `mutex_`, rebuilds the affected records through build(), and updates `adapters_` under the
 * writer side of `lock_`. It then calls deliver() after both are released. start() must run first:
 * it registers the callbacks, reads the initial list and returns holding `mutex_`, so no batch is
 * handled until its caller unlocks.
 */
#include "netenv/monitor/adapter_manager.h"

#include <set>
#include <shared_mutex>

#include "core/exceptions.h"
#include "netenv/monitor/json_forms.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace {

// Trace points for the steps below; the levels passed with them run from 2 for failures to 6 for
// the detail of each handled batch.
constexpr trace_site kStart;
constexpr trace_site kStarted;
constexpr trace_site kRecord;
constexpr trace_site kRegisterFailed;
constexpr trace_site kInterfaceChange;
constexpr trace_site kAddressChange;
constexpr trace_site kListFailed;
constexpr trace_site kAdded;
constexpr trace_site kRemoved;
constexpr trace_site kUnchanged;
constexpr trace_site kUnknown;
constexpr trace_site kMacAnswer;
constexpr trace_site kMacIgnored;
constexpr trace_site kHandled;
constexpr trace_site kKept;
constexpr trace_site kRecovered;
constexpr trace_site kRecoveredRecord;
constexpr trace_site kWorkError;
constexpr trace_site kBuildFailed;
constexpr trace_site kWorkFailure;

// A reading of the list that failed (it kept changing under a storm, say)
// is tried again after this pause, with every adapter named meanwhile.
constexpr std::chrono::milliseconds kRetryPause{100};

}  // namespace

std::unique_ptr<adapter_manager_intf> adapter_manager::factory::create(
    std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
    log::trace_channel* channel, adapter_manager_options options) {
  return std::make_unique<adapter_manager>(std::move(resolver), std::move(logger), channel,
                                           std::move(options));
}

// `thread_` is built with work() as its body but runs only once start() calls thread_.start();
// `vpn_` falls back to the system source when the options give none. The loaders are made in the
// body from the options' backends.
adapter_manager::adapter_manager(std::shared_ptr<mac_resolver_intf> resolver,
                                 std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                                 adapter_manager_options options)
    : logging_base(logger, "nevo"),
      channel_(channel),
      notifier_(logger, channel),
      resolver_(std::move(resolver)),
      vpn_(options.vpn ? *options.vpn : system_company_vpn_source()),
      unsettled_bound_(options.unsettled_bound),
      thread_([this] { work(); }),
      recovery_(options.clock, channel) {
  wlan_ = create_wireless_lan_api_loader(logger, channel_, options.wireless_lan);
  ip_helper_ = create_ip_helper_api_loader(logger, channel_, options.ip_helper);
}

adapter_manager::~adapter_manager() {
  // The manager's thread first (it may be reporting), then the recovery
  // thread; the registrations go next, as members declared last: a
  // callback still running only leaves news nobody takes.
  thread_.stop();
  recovery_.stop();
}

// Only registrations still empty are attempted, so the recovery task can call this again after a
// partial failure without registering twice. Each callback traces the change and adds the row's
// LUID to the pending stale set; the kind of change is not kept, since the adapter is read again
// whole.
void adapter_manager::register_notifications() {
  if (!interface_registration_) {
    interface_registration_ = ip_helper_->notify_ip_interface_change(
        kAfUnspec,
        [this](const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
          trace_at(channel_, kInterfaceChange, 5, row.InterfaceLuid, row.InterfaceIndex,
                   static_cast<std::uint32_t>(type));
          news_.post([&](news& n) { n.stale.insert(row.InterfaceLuid); });
        },
        false);
  }
  if (!address_registration_) {
    address_registration_ = ip_helper_->notify_unicast_ip_address_change(
        kAfUnspec,
        [this](const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type) {
          trace_at(channel_, kAddressChange, 5, row.InterfaceLuid,
                   static_cast<std::uint32_t>(type));
          news_.post([&](news& n) { n.stale.insert(row.InterfaceLuid); });
        },
        false);
  }
}

// `held` is taken before the thread starts, so its first work() blocks on `mutex_` until the
// caller unlocks; notifications arriving meanwhile only queue news. The initial list is
// deduplicated by LUID, keeping the first entry: for adapters 1, 2 and a second entry of 1,
// records are built for the first 1 and for 2. Building with rethrow makes any record failure fail
// start.
std::unique_lock<std::mutex> adapter_manager::start() {
  trace_at(channel_, kStart, 4);
  std::unique_lock<std::mutex> held(mutex_);
  mac_registration_ = resolver_->register_mac_resolution_handler(*this);
  thread_.start();  // its first work waits for `held`
  try {
    register_notifications();
  } catch (const exceptions::error& e) {
    trace_at(channel_, kRegisterFailed, 3, e.code(), e);
    // The recovery thread is handed `mutex_` and retries registration; its posted list makes the
    // manager's thread compare every adapter, not just stale ones.
    recovery_.start(mutex_, [this] {
      register_notifications();
      // Read here, so that a failed reading is tried again a minute later;
      // the manager's thread compares and reports.
      adapters_buffer list = ip_helper_->get_adapters_addresses();
      news_.post([&](news& n) { n.recovered = std::move(list); });
    });
  }
  const adapters_buffer list = ip_helper_->first_adapters_addresses(unsettled_bound_);
  std::vector<const IP_ADAPTER_ADDRESSES*> entries;
  std::set<NET_LUID> seen;
  for (const auto& entry : list) {
    if (seen.insert(entry.Luid).second) entries.push_back(&entry);
  }
  auto built = build(entries, true);
  {
    std::unique_lock<recursive_shared_lock> writer(lock_);
    // The initial records replace the set wholesale and are not reported, so handlers hear only
    // later differences.
    adapters_.assign(std::move(built.records));
  }
  trace_at(channel_, kStarted, 4);
  trace_records(kRecord, 5);
  return held;
}

std::shared_ptr<void> adapter_manager::register_handler(adapter_change_handler& handler) {
  return notifier_.register_handler(handler);
}

locked_ptr<const adapter_record> adapter_manager::find_adapter_by_luid(NET_LUID luid) {
  return find_locked<const adapter_record>(lock_, [&] { return adapters_.find(luid); });
}

locked_ptr<const adapter_record> adapter_manager::find_adapter_by_guid(const win::GUID& guid) {
  return find_locked<const adapter_record>(lock_, [&] { return adapters_.find(guid); });
}

adapter_record* adapter_manager::record_set::find(NET_LUID luid) {
  const auto found = by_luid_.find(luid);
  return found == by_luid_.end() ? nullptr : &found->second;
}

const adapter_record* adapter_manager::record_set::find(const win::GUID& guid) const {
  const auto found = by_guid_.find(guid);
  // GUID sets are ordered, so begin() gives the lowest LUID of that GUID; every LUID indexed by
  // GUID is also in `by_luid_`, which at() relies on.
  return found == by_guid_.end() ? nullptr : &by_luid_.at(*found->second.begin());
}

void adapter_manager::record_set::put(const adapter_record& record) {
  // Replacing goes through take() so the old record's GUID entry is dropped; without it, a record
  // whose GUID changed, as after a rename, would stay findable under the old GUID.
  if (by_luid_.count(record.luid) != 0) take(record.luid);
  by_luid_.emplace(record.luid, record);
  by_guid_[record.guid].insert(record.luid);
}

// Each caller here passes only a kept LUID. A GUID's LUID set is erased once empty, so find(guid)
// never meets an empty set.
adapter_record adapter_manager::record_set::take(NET_LUID luid) {
  auto node = by_luid_.extract(luid);
  const auto of_guid = by_guid_.find(node.mapped().guid);
  of_guid->second.erase(luid);
  if (of_guid->second.empty()) by_guid_.erase(of_guid);
  return std::move(node.mapped());
}

// The GUID index is rebuilt from scratch so both maps agree.
void adapter_manager::record_set::assign(std::map<NET_LUID, adapter_record> records) {
  by_luid_ = std::move(records);
  by_guid_.clear();
  for (const auto& [luid, record] : by_luid_) by_guid_[record.guid].insert(luid);
}

adapter_manager::built_records adapter_manager::build(
    const std::vector<const IP_ADAPTER_ADDRESSES*>& entries, bool rethrow) {
  // Every gateway is asked for first, without waiting; then each record
  // waits for what is left of one shared wait.
  const auto asked = std::chrono::steady_clock::now();
  for (const auto* entry : entries) {
    // Only adapters that are up have their gateways asked for; the others are still built.
    if (entry->OperStatus != IfOperStatusUp) continue;
    for (const auto& gateway : entry->FirstGatewayAddress)
      ask_mac_for_ip(*resolver_, gateway, entry->Luid);
  }
  const auto deadline = asked + kMacAnswerWait;
  // The VPN source is read once per build and shared by all its records, and not at all for an
  // empty batch.
  const company_vpn_source vpn = entries.empty() ? vpn_ : read_company_vpn_once(vpn_);
  built_records out;
  for (const auto* entry : entries) {
    // Stopping ends the build early; callers check stopping() again before using the partial
    // result.
    if (thread_.stopping()) break;
    try {
      out.records.emplace(entry->Luid,
                          build_adapter_record(*entry, *resolver_, *wlan_, vpn, deadline));
    } catch (const std::exception& e) {
      // A resolution or Wi-Fi failure: this adapter keeps what the set
      // holds of it, the others go on.
      if (rethrow) throw;
      trace_at(channel_, kBuildFailed, 2, entry->Luid, e);
      out.unbuilt.insert(entry->Luid);
    }
  }
  return out;
}

// Returns before taking the reader lock when the level is off; trace_lazy builds each JSON form
// only if it is written.
void adapter_manager::trace_records(const trace_site& site, std::uint32_t level) {
  if (!trace_enabled(channel_, level)) return;
  std::shared_lock<recursive_shared_lock> reader(lock_);
  for (const auto& entry : adapters_.by_luid())
    trace_lazy(channel_, site, level, [&] { return adapter_record_to_json(entry.second); });
}

// The batch is taken before `mutex_`, so callbacks arriving during handling go to the next batch.
// Recovery is compared first, then stale adapters, then MAC answers, so an answer applies to the
// freshest record. An exception skips the rest of the batch, but the reports gathered so far are
// still delivered, outside `mutex_`.
void adapter_manager::work() {
  const news batch = news_.take();
  std::vector<report> reports;
  try {
    std::lock_guard serial(mutex_);
    if (thread_.stopping()) return;
    if (batch.recovered) compare_all(*batch.recovered, reports);
    if (!batch.stale.empty()) universal_change_handler(batch.stale, reports);
    for (const auto& answer : batch.answers) take_answer(answer, reports);
    trace_at(channel_, kHandled, 6, static_cast<std::uint64_t>(reports.size()));
    trace_records(kKept, 6);
  } catch (const exceptions::error& e) {
    // A record that could not be built (a resolution or Wi-Fi failure):
    // the set keeps what was changed before it, and the changes are
    // reported; the adapter is read again at its next notification.
    trace_at(channel_, kWorkError, 2, e, e.code());
  } catch (const std::exception& e) {
    trace_at(channel_, kWorkError, 2, e);
  } catch (...) {
    trace_at(channel_, kWorkFailure, 2);
  }
  deliver(reports);
}

// Example: stale {1, 2, 7}, a list holding 1 and 3, and a set keeping 1 and 2. Adapter 1 is built
// and compared, 2 is reported removed, 7 is traced as unknown, and 3 is untouched because it was
// not named.
void adapter_manager::universal_change_handler(const std::set<NET_LUID>& stale,
                                               std::vector<report>& reports) {
  adapters_buffer list;
  try {
    list = ip_helper_->get_adapters_addresses();
  } catch (const exceptions::error& e) {
    trace_at(channel_, kListFailed, 2, e, e.code());
    // The LUIDs go back into the pending news and the thread wakes after kRetryPause, so a failed
    // reading loses no adapter.
    news_.keep([&](news& n) { n.stale.insert(stale.begin(), stale.end()); });
    thread_.wake_after(kRetryPause);
    return;
  }
  // The list found by LUID once, not searched once per stale adapter.
  std::map<NET_LUID, const IP_ADAPTER_ADDRESSES*> listed;
  for (const auto& e : list) listed.emplace(e.Luid, &e);
  std::vector<const IP_ADAPTER_ADDRESSES*> entries;
  for (const NET_LUID luid : stale) {
    if (const auto found = listed.find(luid); found != listed.end())
      entries.push_back(found->second);
  }
  // With rethrow false, an adapter that fails is named in `unbuilt` and its kept record stays as
  // it was.
  auto built = build(entries, false);
  if (thread_.stopping()) return;
  for (const NET_LUID luid : stale) {
    if (built.unbuilt.count(luid) != 0) continue;
    const auto now = built.records.find(luid);
    // The writer lock is taken per LUID, so readers can look records up between changes.
    std::unique_lock<recursive_shared_lock> writer(lock_);
    adapter_record* const kept = adapters_.find(luid);
    if (!kept) {
      if (now == built.records.end()) {
        trace_at(channel_, kUnknown, 5, luid);
        continue;
      }
      trace_at(channel_, kAdded, 5, luid);
      adapters_.put(now->second);
      reports.push_back({report::added, {}, std::move(now->second)});
    } else if (now == built.records.end()) {
      trace_at(channel_, kRemoved, 5, luid);
      reports.push_back({report::removed, adapters_.take(luid), {}});
    } else if (*kept == now->second) {
      trace_at(channel_, kUnchanged, 5, luid);
    } else {
      adapter_record old = adapters_.take(luid);
      adapters_.put(now->second);
      reports.push_back({report::changed, std::move(old), std::move(now->second)});
    }
  }
}

// Runs on the resolver's side and only posts the answer for the manager's thread.
void adapter_manager::on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                                              const ip::macaddr_lite& mac) {
  trace_at(channel_, kMacAnswer, 5, luid);
  news_.post([&](news& n) { n.answers.push_back({address, luid, mac}); });
}

// The record is edited in place and the old copy reported. An unknown LUID, a gateway the record
// does not list, or a MAC equal to the kept one reports nothing.
void adapter_manager::take_answer(const mac_answer& answer, std::vector<report>& reports) {
  std::unique_lock<recursive_shared_lock> writer(lock_);
  // Only a gateway's physical address changes in place: the GUID stays.
  adapter_record* const kept = adapters_.find(answer.luid);
  if (!kept) {
    trace_at(channel_, kMacIgnored, 6, answer.luid);
    return;
  }
  const auto gateway = kept->gateways.find(answer.address);
  if (gateway == kept->gateways.end() || gateway->second == answer.mac) {
    trace_at(channel_, kMacIgnored, 6, answer.address.to_string());
    return;
  }
  adapter_record old = *kept;
  gateway->second = answer.mac;
  reports.push_back({report::changed, std::move(old), *kept});
}

// Entries are keyed by LUID, so a duplicate LUID keeps its first entry, and records are built and
// reported in LUID order. The LUIDs compared are the union of listed and kept ones, so a kept LUID
// missing from the list is reported removed. Collecting the kept LUIDs under the reader lock
// suffices because only holders of `mutex_`, as this thread is, change the set.
void adapter_manager::compare_all(const adapters_buffer& list, std::vector<report>& reports) {
  std::map<NET_LUID, const IP_ADAPTER_ADDRESSES*> entries;
  for (const auto& e : list) entries.emplace(e.Luid, &e);
  std::vector<const IP_ADAPTER_ADDRESSES*> ordered;
  for (const auto& [luid, e] : entries) ordered.push_back(e);
  auto built = build(ordered, false);
  if (thread_.stopping()) return;
  std::set<NET_LUID> luids;
  for (const auto& [luid, e] : entries) luids.insert(luid);
  {
    std::shared_lock<recursive_shared_lock> reader(lock_);
    for (const auto& [luid, r] : adapters_.by_luid()) luids.insert(luid);
  }
  std::unique_lock<recursive_shared_lock> writer(lock_);
  for (const NET_LUID luid : luids) {
    if (built.unbuilt.count(luid) != 0) continue;
    const auto now = built.records.find(luid);
    const adapter_record* const kept = adapters_.find(luid);
    if (now != built.records.end() && kept) {
      if (*kept == now->second) continue;
      adapter_record old = adapters_.take(luid);
      adapters_.put(now->second);
      reports.push_back({report::changed, std::move(old), std::move(now->second)});
    } else if (kept) {
      reports.push_back({report::removed, adapters_.take(luid), {}});
    } else if (now != built.records.end()) {
      adapters_.put(now->second);
      reports.push_back({report::added, {}, std::move(now->second)});
    }
  }
  // Released before tracing, so the records are traced with no writer held.
  writer.unlock();
  trace_at(channel_, kRecovered, 4);
  trace_records(kRecoveredRecord, 5);
}

// Reports go out in the order they were made; a stop between two of them drops the rest.
void adapter_manager::deliver(const std::vector<report>& reports) {
  for (const auto& r : reports) {
    if (thread_.stopping()) return;
    switch (r.what) {
      case report::added:
        notifier_.notify(
            [](adapter_change_handler& h, const adapter_record& n) { h.on_adapter_added(n); },
            r.new_record);
        break;
      case report::removed:
        notifier_.notify(
            [](adapter_change_handler& h, const adapter_record& o) { h.on_adapter_removed(o); },
            r.old_record);
        break;
      case report::changed:
        notifier_.notify([](adapter_change_handler& h, const adapter_record& o,
                            const adapter_record& n) { h.on_adapter_changed(o, n); },
                         r.old_record, r.new_record);
        break;
    }
  }
}

}  // namespace vrl::nevo
