// The high-level service of the network library, about the networks the
// notifier knows:
//
//   VPN state     is the network reached through a VPN: a classification of
//                 the adapter carrying its preferred routes, remembered per
//                 adapter as the common storage's "IsVPN" mark;
//   adapter types which interface types a network has been seen with
//                 ("AdaptersTypes" per network in the internal storage);
//   geo           where the machine is: the geo lookup's answer, cached per
//                 network and router MAC in the internal storage ("geo")
//                 and, for the current network, as the common storage's last
//                 known location.
//
// It listens to the notifier to keep the adapter types current and to
// notice a change of the current network, after which the next geo request
// for it fetches again.
//
// Threads: every operation from any thread; the callbacks run on the
// notifier's threads. A geo lookup (network I/O) runs on the calling
// thread. Failures: get_geo answers errors in its "result" members instead
// of throwing; the VPN and adapter-type operations let storage write
// failures through.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/geo_check.h"
#include "netenv/id_text.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/storage/app_storage.h"

namespace vrl::exceptions::nevo {

class all : public vrl::exceptions::error {
 protected:
  all(std::uintptr_t raise_address, int code, std::string message)
      : error(raise_address, code, std::move(message)) {}
};

class network_is_offline : public all {
 public:
  [[gnu::noinline]] network_is_offline()
      : all(VRL_RAISE_ADDRESS(), 2250, "Not connected to internet") {}
};

class network_doesnt_exist : public all {
 public:
  [[gnu::noinline]] network_doesnt_exist()
      : all(VRL_RAISE_ADDRESS(), 1168, "Network with requested ID doesn't exist") {}
};

class network_no_ips : public all {
 public:
  [[gnu::noinline]] network_no_ips()
      : all(VRL_RAISE_ADDRESS(), 487, "Network without source IPs") {}
};

class no_geo_found : public all {
 public:
  [[gnu::noinline]] no_geo_found() : all(VRL_RAISE_ADDRESS(), 4306, "No geo found") {}
};

}  // namespace vrl::exceptions::nevo

namespace vrl::nevo {

// VPN states.
inline constexpr int kVpnUndetermined = 0;    // notifier not started, or no preferred route
inline constexpr int kVpnNo = 1;              // not through a VPN
inline constexpr int kVpnUndecidable = 2;     // virtual adapter, not decidable
inline constexpr int kVpnVirtualUnnamed = 3;  // virtual adapter without "VPN" in its name
inline constexpr int kVpnYes = 4;             // through a VPN

class helper_api_intf {
 public:
  virtual ~helper_api_intf() = default;
  virtual int get_network_vpn_state(const win::GUID& network_id) = 0;
  virtual int get_profile_vpn_state(const network_profile& profile) = 0;
  virtual std::vector<int> get_adapters_types(const win::GUID& network_id) = 0;
  // Always an array.
  virtual Json::Value get_adapters_types_json(const win::GUID& network_id) = 0;
  // The all-zero id asks for the current network. An object with "result"
  // (0 or an error code), "result-msg" with an error, "geo",
  // "last-known-location" and "last-refresh-timestamp" (100-ns units since
  // 1970: decimal text from a given network's cache, a number otherwise).
  virtual Json::Value get_geo(const win::GUID& network_id, bool force) = 0;
};

class helper_api : public helper_api_intf,
                   public adapter_network_change_handler,
                   public geo_check::factory,
                   public log::logging_base {
 public:
  class factory {
   public:
    virtual ~factory() = default;
    virtual std::unique_ptr<helper_api_intf> create_helper_api(
        std::shared_ptr<adapter_network_event_notifier_intf> notifier,
        std::shared_ptr<common_storage_intf> common, std::unique_ptr<app_storage_intf> internal,
        std::shared_ptr<log::ILogger> logger, log::trace_channel* trace);
  };

  // A geo cache keeps at least this many entries; beyond it, entries older
  // than kGeoCacheAge are dropped at the next write.
  static constexpr std::size_t kGeoCacheKeep = 10;
  static constexpr std::int64_t kGeoCacheAge = 720LL * 3600 * 10'000'000;  // 30 days, 100 ns

  // None of the pointers may be null. Registers with the notifier and
  // records the adapter types of the networks it already knows.
  helper_api(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
             std::shared_ptr<common_storage_intf> common,
             std::unique_ptr<app_storage_intf> internal, std::shared_ptr<log::ILogger> logger,
             log::trace_channel* trace);
  ~helper_api() override;
  helper_api(const helper_api&) = delete;
  helper_api& operator=(const helper_api&) = delete;

  int get_network_vpn_state(const win::GUID& network_id) override;
  int get_profile_vpn_state(const network_profile& profile) override;
  std::vector<int> get_adapters_types(const win::GUID& network_id) override;
  Json::Value get_adapters_types_json(const win::GUID& network_id) override;
  Json::Value get_geo(const win::GUID& network_id, bool force) override;

  // Notifier callbacks.
  void on_started() override;
  void on_network_added(const network_profile& profile) override;
  void on_network_changed_from(const network_profile_snapshot& before,
                               const network_profile& profile, std::uint32_t flags,
                               const win::GUID& adapter) override;
  void on_internet_connectivity_changed(const connectivity_pair& pair) override;
  void on_preferred_ipv4_network_changed(const network_profile* profile) override;
  void on_preferred_ipv6_network_changed(const network_profile* profile) override;

 protected:
  // The system clock in 100-ns units since 1970.
  virtual std::int64_t now() const;

 private:
  struct geo_target {
    connectivity_e ipv4 = connectivity_e::NONE;
    connectivity_e ipv6 = connectivity_e::NONE;
    std::string router_mac;
    win::GUID id{};
  };

  void initialize_adapters_types() noexcept;
  void update_adapters_types(const network_profile& profile);
  void request_geo_refresh();
  geo_target resolve_geo_target(const win::GUID& network_id);
  std::string fetch_geo(const win::GUID& target);
  Json::Value read_geo_cache(const win::GUID& target);
  void write_geo_cache(const win::GUID& target, Json::Value& cache);
  // The last known location of the current network, or null.
  Json::Value last_known_location() noexcept;

  log::trace_channel* trace_;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::shared_ptr<common_storage_intf> common_;
  std::unique_ptr<app_storage_intf> internal_;
  std::mutex geo_mutex_;
  std::map<win::GUID, int, guid_less_t> geo_generations_;  // guarded by geo_mutex_
  std::atomic<int> geo_generation_{0};
  // What request_geo_refresh saw last; it runs on the notifier's threads.
  std::mutex refresh_mutex_;
  std::string last_router_mac_;
  connectivity_pair last_ipv4_pair_;
  connectivity_pair last_ipv6_pair_;
  std::shared_ptr<void> registration_;
};

}  // namespace vrl::nevo
