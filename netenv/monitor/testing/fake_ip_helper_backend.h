// Test helper: an IP Helper backend whose state and answers the test sets,
// and whose notifications the test fires on a thread of its choice (as the
// backend's reader would). Thread-safe; answers are read under one mutex,
// callbacks run outside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "netenv/id_text.h"
#include "netenv/monitor/ip_helper_backend.h"

namespace vrl::nevo::testing {

// Test setters store state under mutex_, and each override answers from it. The notify_* overrides
// keep one callback per notification kind through enroll, and the fire_* methods call that
// callback. Hooks, resolvers and callbacks are copied under the lock and run after it is released,
// so they may call back into the fake without deadlocking.
class FakeIpHelperBackend final : public ip_helper_backend {
 public:
  // What resolve_ip_net_entry answers; runs on the resolving thread.
  using resolver = std::function<win::DWORD(MIB_IPNET_ROW2& row)>;

  // ---- State the test sets ----
  void set_adapters(std::vector<IP_ADAPTER_ADDRESSES> adapters, win::DWORD code = 0) {
    std::lock_guard lock(mutex_);
    adapters_ = std::move(adapters);
    // A nonzero code makes get_adapters_addresses return it and leave out untouched. The list
    // stays stored and is answered once a later call sets code 0.
    adapters_code_ = code;
  }
  void set_routes(std::vector<MIB_IPFORWARD_ROW2> routes, win::DWORD code = 0) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
    // table_code_ is shared with fail_table_reads. get_ip_forward_table returns it only while
    // failing_table_reads_ is above zero.
    table_code_ = code;
  }
  // The next `count` reads of the route table fail with `code`, giving
  // `last_pass` (a table that kept changing gives what it last read).
  void fail_table_reads(int count, win::DWORD code,
                        std::vector<MIB_IPFORWARD_ROW2> last_pass = {}) {
    std::lock_guard lock(mutex_);
    // Only a count above zero fails reads. Unlike keep_adapters_changing, -1 here fails nothing.
    failing_table_reads_ = count;
    table_code_ = code;
    table_last_pass_ = std::move(last_pass);
  }
  // Every read of a route entry fails with `code` (0: none).
  void fail_entry_reads(win::DWORD code) {
    std::lock_guard lock(mutex_);
    // This affects get_ip_forward_entry only. get_ip_forward_table ignores it.
    entry_code_ = code;
  }
  // The next `count` reads of the adapter list (every one for -1) answer
  // that it kept changing (ERROR_BUFFER_OVERFLOW), giving `last_pass`.
  void keep_adapters_changing(int count, std::vector<IP_ADAPTER_ADDRESSES> last_pass) {
    std::lock_guard lock(mutex_);
    // A negative count never reaches zero, because only positive counts are decremented. For
    // example, with count 2, reads one and two answer overflow and read three answers adapters_ or
    // adapters_code_.
    changing_adapter_reads_ = count;
    adapters_last_pass_ = std::move(last_pass);
  }
  void set_best_route(std::uint16_t family, std::optional<MIB_IPFORWARD_ROW2> row,
                      win::DWORD failure = win::ERROR_NOT_FOUND) {
    std::lock_guard lock(mutex_);
    // A nullopt row makes get_best_route return `failure`. A family never set here always gets
    // ERROR_NOT_FOUND.
    best_[family] = {std::move(row), failure};
  }
  void set_interfaces(std::vector<MIB_IPINTERFACE_ROW> rows, win::DWORD code = 0) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(rows);
    // One code fails both get_ip_interface_table and get_ip_interface_entry.
    interfaces_code_ = code;
  }
  void set_resolver(resolver r) {
    std::lock_guard lock(mutex_);
    // get_ip_net_entry copies the resolver under the lock and calls it outside, so it may call
    // fire_neighbour or the setters.
    resolver_ = std::move(r);
  }
  void set_guid(NET_LUID luid, const win::GUID& guid) {
    std::lock_guard lock(mutex_);
    guids_[luid] = guid;
  }
  // The next `count` registrations fail with `code`.
  void fail_registrations(int count, win::DWORD code) {
    std::lock_guard lock(mutex_);
    failing_registrations_ = count;
    // A count of zero or less fails no registration.
    registration_code_ = code;
  }

  // Runs at the start of every reading of the adapter list, outside the
  // fake's lock (a test holds a reading there).
  void on_adapter_read(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // The hook is copied and run unlocked, so it can block a reading or change state. The reading
    // then sees whatever state exists after the hook returns.
    adapter_read_hook_ = std::move(hook);
  }

  // These counters are atomics, readable from any thread without the mutex.
  int resolve_calls() const { return resolve_calls_.load(); }
  int adapter_reads() const { return adapter_reads_.load(); }
  int table_reads() const { return table_reads_.load(); }
  // The questions about one link's GUID, and the listings of all.
  int guid_conversions() const { return guid_conversions_.load(); }
  int guid_listings() const { return guid_listings_.load(); }

  // ---- Notifications the test fires ----
  bool fire_interface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
    // Returns false when no handler of this kind is registered, and otherwise runs it on the
    // calling thread.
    return fire(interface_, row, type);
  }
  bool fire_address(const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type) {
    return fire(address_, row, type);
  }
  bool fire_route(const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type) {
    return fire(route_, row, type);
  }
  bool fire_neighbour(const MIB_IPNET_ROW2& row, MIB_NOTIFICATION_TYPE type) {
    return fire(neighbour_, row, type);
  }
  bool route_registered() {
    std::lock_guard lock(mutex_);
    // True from enroll until the current registration handle is released.
    return static_cast<bool>(route_);
  }
  bool neighbour_registered() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(neighbour_);
  }

  // ---- ip_helper_backend ----
  win::DWORD notify_ip_interface_change(std::uint16_t, callback<MIB_IPINTERFACE_ROW> on_change,
                                        bool, std::shared_ptr<void>& registration) override {
    // The family and bool arguments are ignored. Every registration of a kind shares one slot, so
    // a later one replaces the earlier callback.
    return enroll(interface_, std::move(on_change), registration);
  }
  win::DWORD notify_unicast_ip_address_change(std::uint16_t,
                                              callback<MIB_UNICASTIPADDRESS_ROW> on_change, bool,
                                              std::shared_ptr<void>& registration) override {
    return enroll(address_, std::move(on_change), registration);
  }
  win::DWORD notify_route_change(std::uint16_t, callback<MIB_IPFORWARD_ROW2> on_change, bool,
                                 std::shared_ptr<void>& registration) override {
    return enroll(route_, std::move(on_change), registration);
  }
  win::DWORD notify_neighbour_change(callback<MIB_IPNET_ROW2> on_change,
                                     std::shared_ptr<void>& registration) override {
    return enroll(neighbour_, std::move(on_change), registration);
  }

  win::DWORD get_adapters_addresses(std::vector<IP_ADAPTER_ADDRESSES>& out) override {
    // The counter rises before the hook runs, so a test held inside the hook already sees this
    // read counted.
    ++adapter_reads_;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = adapter_read_hook_;
    }
    if (hook) hook();
    // The lock is taken again after the hook, so the answer reflects any change the hook made.
    std::lock_guard lock(mutex_);
    if (changing_adapter_reads_ != 0) {
      if (changing_adapter_reads_ > 0) --changing_adapter_reads_;
      out = adapters_last_pass_;
      return win::ERROR_BUFFER_OVERFLOW;
    }
    // On failure out keeps whatever the caller passed in.
    if (adapters_code_ == 0) out = adapters_;
    return adapters_code_;
  }
  win::DWORD get_ip_forward_table(std::uint16_t family,
                                  std::vector<MIB_IPFORWARD_ROW2>& out) override {
    // Rows are appended, not assigned, except on the failing path. kAfUnspec passes every row, and
    // other families are matched on NextHop.family.
    ++table_reads_;
    std::lock_guard lock(mutex_);
    if (failing_table_reads_ > 0) {
      --failing_table_reads_;
      out = table_last_pass_;
      return table_code_;
    }
    for (const auto& r : routes_) {
      if (family == kAfUnspec || r.NextHop.family == family) out.push_back(r);
    }
    return 0;
  }
  win::DWORD get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) override {
    std::lock_guard lock(mutex_);
    if (entry_code_ != 0) return entry_code_;
    for (const auto& r : routes_) {
      // The key is LUID, prefix length, prefix and next hop. The first stored match is copied
      // whole into row, filling the other fields.
      if (r.InterfaceLuid == row.InterfaceLuid &&
          r.DestinationPrefix.PrefixLength == row.DestinationPrefix.PrefixLength &&
          r.DestinationPrefix.Prefix == row.DestinationPrefix.Prefix && r.NextHop == row.NextHop) {
        row = r;
        return 0;
      }
    }
    return win::ERROR_NOT_FOUND;
  }
  win::DWORD resolve_ip_net_entry(MIB_IPNET_ROW2& row) override {
    ++resolve_calls_;
    resolver r;
    {
      std::lock_guard lock(mutex_);
      r = resolver_;
    }
    // With no resolver, every resolution answers ERROR_BAD_NET_NAME.
    return r ? r(row) : win::ERROR_BAD_NET_NAME;
  }
  // Asked without waiting, the same function answers (ERROR_IO_PENDING for
  // a neighbour the test answers later through fire_neighbour).
  win::DWORD request_ip_net_entry(MIB_IPNET_ROW2& row) override {
    // This shares resolve_calls_ with resolve_ip_net_entry, so the counter counts both kinds of
    // asking.
    return resolve_ip_net_entry(row);
  }
  win::DWORD get_ip_interface_table(std::uint16_t family,
                                    std::vector<MIB_IPINTERFACE_ROW>& out) override {
    std::lock_guard lock(mutex_);
    if (interfaces_code_ != 0) return interfaces_code_;
    // Appends rows of the asked family, or all rows for kAfUnspec.
    for (const auto& r : interfaces_) {
      if (family == kAfUnspec || r.Family == family) out.push_back(r);
    }
    return 0;
  }
  win::DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) override {
    std::lock_guard lock(mutex_);
    if (interfaces_code_ != 0) return interfaces_code_;
    for (const auto& r : interfaces_) {
      // Only Family and InterfaceLuid of the input are matched. The rest of row is overwritten by
      // the stored entry.
      if (r.Family == row.Family && r.InterfaceLuid == row.InterfaceLuid) {
        row = r;
        return 0;
      }
    }
    return win::ERROR_NOT_FOUND;
  }
  win::DWORD get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) override {
    std::lock_guard lock(mutex_);
    const auto found = best_.find(family);
    if (found == best_.end()) return win::ERROR_NOT_FOUND;
    // A family set with nullopt answers its stored failure code and leaves out unchanged.
    if (!found->second.first) return found->second.second;
    out = *found->second.first;
    return 0;
  }
  win::DWORD convert_interface_luid_to_guid(NET_LUID luid, win::GUID& out) override {
    // Counted even when the LUID is unknown.
    ++guid_conversions_;
    std::lock_guard lock(mutex_);
    const auto found = guids_.find(luid);
    if (found == guids_.end()) return win::ERROR_NOT_FOUND;
    out = found->second;
    return 0;
  }
  win::DWORD get_interface_guids(std::vector<std::pair<NET_LUID, win::GUID>>& out) override {
    ++guid_listings_;
    std::lock_guard lock(mutex_);
    // Replaces out with every stored pair in map key order.
    out.assign(guids_.begin(), guids_.end());
    return 0;
  }

 private:
  // Each successful enrollment takes a fresh generation from one counter shared by all slots. The
  // handle's deleter clears the slot only if no later enrollment replaced it. For example, A
  // enrolls at generation 1 and B at 2 into the same slot; dropping A finds 2 and keeps B. The
  // deleter captures this, so handles must be released before the fake is destroyed.
  template <typename Row>
  win::DWORD enroll(callback<Row>& slot, callback<Row> on_change,
                    std::shared_ptr<void>& registration) {
    std::lock_guard lock(mutex_);
    if (failing_registrations_ > 0) {
      --failing_registrations_;
      return registration_code_;
    }
    slot = std::move(on_change);
    const auto generation = ++generation_;
    generations_[&slot] = generation;
    // A shared_ptr holding nullptr still runs its deleter when the last copy goes, so the handle
    // needs no real object.
    registration = std::shared_ptr<void>(nullptr, [this, &slot, generation](void*) {
      std::lock_guard relock(mutex_);
      if (generations_[&slot] == generation) slot = nullptr;
    });
    return 0;
  }

  template <typename Row>
  bool fire(callback<Row>& slot, const Row& row, MIB_NOTIFICATION_TYPE type) {
    // The callback runs unlocked, so it may release its own registration or re-enroll. Releasing
    // it does not stop a call already started.
    callback<Row> copy;
    {
      std::lock_guard lock(mutex_);
      copy = slot;
    }
    if (!copy) return false;
    copy(row, type);
    return true;
  }

  std::mutex mutex_;
  std::vector<IP_ADAPTER_ADDRESSES> adapters_, adapters_last_pass_;
  win::DWORD adapters_code_ = 0;
  int changing_adapter_reads_ = 0;
  std::vector<MIB_IPFORWARD_ROW2> routes_, table_last_pass_;
  win::DWORD table_code_ = 0, entry_code_ = 0;
  int failing_table_reads_ = 0;
  // Maps family to the best route it answers, or to the failure code used when there is none.
  std::map<std::uint16_t, std::pair<std::optional<MIB_IPFORWARD_ROW2>, win::DWORD>> best_;
  resolver resolver_;
  std::vector<MIB_IPINTERFACE_ROW> interfaces_;
  win::DWORD interfaces_code_ = 0;
  std::map<NET_LUID, win::GUID> guids_;
  int failing_registrations_ = 0;
  win::DWORD registration_code_ = 0;
  std::uint64_t generation_ = 0;
  // Maps a slot's address to the generation of its current enrollment.
  std::map<const void*, std::uint64_t> generations_;
  callback<MIB_IPINTERFACE_ROW> interface_;
  callback<MIB_UNICASTIPADDRESS_ROW> address_;
  callback<MIB_IPFORWARD_ROW2> route_;
  callback<MIB_IPNET_ROW2> neighbour_;
  std::function<void()> adapter_read_hook_;
  std::atomic<int> resolve_calls_{0};
  std::atomic<int> adapter_reads_{0};
  std::atomic<int> table_reads_{0};
  std::atomic<int> guid_conversions_{0};
  std::atomic<int> guid_listings_{0};
};

// A Wi-Fi backend with one answer per interface (by GUID text).
class FakeWirelessLanBackend final : public wireless_lan_backend {
 public:
  // One answer per interface, keyed by guid_to_string text. Fields are plain and unguarded apart
  // from the two counters, so tests set them before use.
  struct answer {
    win::DWORD code = 0;  // of the current connection
    WLAN_CONNECTION_ATTRIBUTES connection;
    win::DWORD bss_code = 0;
    std::vector<WLAN_BSS_ENTRY> bss;
  };
  win::DWORD open_code = 0;
  win::DWORD enum_code = 0;
  std::vector<WLAN_INTERFACE_INFO> interfaces;
  std::map<std::string, answer> answers;
  std::atomic<int> queries{0};
  std::atomic<int> bss_queries{0};
  // The filter of the last BSS list asked for.
  std::optional<std::string> last_ssid;
  DOT11_BSS_TYPE last_type = dot11_BSS_type_any;
  bool last_security = false;

  win::DWORD open_session(std::shared_ptr<void>& session) override {
    if (open_code != 0) return open_code;
    // Any nonzero open_code refuses the session and leaves `session` untouched.
    session = std::make_shared<int>(0);
    return 0;
  }
  win::DWORD enum_interfaces(void*, std::vector<WLAN_INTERFACE_INFO>& out) override {
    if (enum_code == 0) out = interfaces;
    return enum_code;
  }
  win::DWORD query_current_connection(void*, const win::GUID& guid,
                                      WLAN_CONNECTION_ATTRIBUTES& out) override {
    ++queries;
    // For a known GUID, `connection` is copied out even when `code` is nonzero.
    const auto found = answers.find(guid_to_string(guid));
    if (found == answers.end()) return win::ERROR_NOT_FOUND;
    out = found->second.connection;
    return found->second.code;
  }
  win::DWORD get_network_bss_list(void*, const win::GUID& guid, const DOT11_SSID* ssid,
                                  DOT11_BSS_TYPE type, bool security_enabled,
                                  std::vector<WLAN_BSS_ENTRY>& out) override {
    ++bss_queries;
    // The filter is recorded before the GUID lookup, so an unknown interface still updates
    // last_ssid, last_type and last_security. A null ssid records nullopt, and otherwise
    // uSSIDLength bytes are copied.
    last_ssid = ssid ? std::optional<std::string>(
                           std::string(ssid->ucSSID, ssid->ucSSID + ssid->uSSIDLength))
                     : std::nullopt;
    last_type = type;
    last_security = security_enabled;
    const auto found = answers.find(guid_to_string(guid));
    if (found == answers.end()) return win::ERROR_NOT_FOUND;
    // A nonzero bss_code leaves out untouched.
    if (found->second.bss_code == 0) out = found->second.bss;
    return found->second.bss_code;
  }
};

}  // namespace vrl::nevo::testing
