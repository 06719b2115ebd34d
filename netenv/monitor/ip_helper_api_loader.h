// The monitors' way to the IP Helper and Wi-Fi operations: one loader per
// component, thin over a backend (ip_helper_backend.h), turning the
// backend's Win32 codes into results, trace records and
// vrl::exceptions::error with the code. The loaders keep no state of their
// own beyond the backend: any thread may call any operation at once.
//
// Registrations (notify_*) are shared handles: dropping the last copy ends
// the notifications and waits for a callback in progress, so it must not
// happen inside that callback. The callbacks run on the backend's reader
// threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/monitor/ip_helper_backend.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

using adapters_buffer = std::vector<IP_ADAPTER_ADDRESSES>;
using mib_table_ptr = std::vector<MIB_IPFORWARD_ROW2>;
using mib_interface_table = std::vector<MIB_IPINTERFACE_ROW>;
using interface_guids = std::map<NET_LUID, win::GUID>;

// What asking for a neighbour without waiting gave.
enum class neighbour_request {
  known,   // the physical address is known now
  asked,   // asked for: the outcome comes as a neighbour notification
  failed,  // cannot be asked for (no family, no link, not allowed)
};

class ip_helper_api_loader_intf {
 public:
  virtual ~ip_helper_api_loader_intf() = default;

  // Each throws vrl::exceptions::error with the code when the notifications
  // cannot be registered.
  virtual std::shared_ptr<void> notify_unicast_ip_address_change(
      std::uint16_t family, ip_helper_backend::callback<MIB_UNICASTIPADDRESS_ROW> on_change,
      bool initial) = 0;
  virtual std::shared_ptr<void> notify_ip_interface_change(
      std::uint16_t family, ip_helper_backend::callback<MIB_IPINTERFACE_ROW> on_change,
      bool initial) = 0;
  virtual std::shared_ptr<void> notify_route_change(
      std::uint16_t family, ip_helper_backend::callback<MIB_IPFORWARD_ROW2> on_change,
      bool initial) = 0;
  // Empty on failure.
  virtual adapters_buffer get_adapters_addresses(std::nothrow_t) = 0;
  // Throws on failure ("Failed to get adapters addresses").
  virtual adapters_buffer get_adapters_addresses() = 0;
  // A manager's first listing: a list that keeps changing while it is read
  // (a storm of flapping links can interrupt every pass) is read again at
  // once for at most `unsettled_bound`; then its last pass stands, and the
  // notifications that follow correct it. Empty on other failures. The
  // calling thread's cancel (platform/thread_cancel.h) ends the passes with
  // vrl::exceptions::error 995.
  virtual adapters_buffer first_adapters_addresses(std::chrono::milliseconds unsettled_bound) = 0;
  // The interfaces of the family (kAfUnspec: both); throws on failure
  // ("Failed to get ip interface table").
  virtual mib_interface_table get_ip_interface_table(std::uint16_t family) = 0;
  // Every field of the row at its default, ready for get_ip_interface_entry.
  virtual void initialize_ip_interface_entry(MIB_IPINTERFACE_ROW& row) = 0;
  // True on success; false for 67, 87 and 1168; throws for other codes.
  virtual bool resolve_ip_net_entry(MIB_IPNET_ROW2& row) = 0;
  // Fills the row of the interface its Family and InterfaceLuid name;
  // false (traced) when there is none; throws for other failures ("Failed
  // to get ip interface entry").
  virtual bool get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) = 0;
  virtual mib_table_ptr get_ip_forward_table(std::uint16_t family) = 0;
  // The same as a first listing, settled (and cancelled) as
  // first_adapters_addresses; throws on other failures.
  virtual mib_table_ptr first_ip_forward_table(std::uint16_t family,
                                               std::chrono::milliseconds unsettled_bound) = 0;
  // False when the route is not found, or not found in a table that kept
  // changing while it was read (the caller keeps the row it has: the
  // changes come as notifications of their own); throws for other failures.
  virtual bool get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) = 0;
  // The neighbour's physical address through resolve_ip_net_entry; empty for
  // an address of no family, a failed resolution or one over 32 bytes.
  virtual ip::macaddr_lite resolve_mac(const ip::addr& address, NET_LUID luid) = 0;
  // The all-zero GUID when the LUID names no link.
  virtual win::GUID convert_interface_luid_to_guid(NET_LUID luid) = 0;
  // Every link's GUID by its LUID, from one listing of the links, for a
  // pass over many; empty (traced) when the links cannot be listed.
  virtual interface_guids get_interface_guids() = 0;

  // Beyond the operating system's set: the neighbour table's changes, and
  // asking for a neighbour without waiting (an address over 32 bytes counts
  // as failed; unexpected codes throw "Failed to get ip net entry").
  virtual std::shared_ptr<void> notify_neighbour_change(
      ip_helper_backend::callback<MIB_IPNET_ROW2> on_change) = 0;
  virtual neighbour_request request_mac(const ip::addr& address, NET_LUID luid,
                                        ip::macaddr_lite& mac) = 0;
  // GetBestRoute2 toward the unspecified address of the family: 0 with the
  // row, else the code (1168 when there is no default route).
  virtual win::DWORD get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) = 0;
};

class ip_helper_api_loader : public ip_helper_api_loader_intf, public log::logging_base {
 public:
  class factory {
   public:
    // `backend` null: the Linux backend. Throws vrl::exceptions::error when
    // that cannot be made.
    std::unique_ptr<ip_helper_api_loader_intf> create_ip_helper_api_loader(
        std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
        std::shared_ptr<ip_helper_backend> backend = nullptr);

   protected:
    ~factory() = default;
  };

  ip_helper_api_loader(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                       std::shared_ptr<ip_helper_backend> backend);
  ip_helper_api_loader(const ip_helper_api_loader&) = delete;
  ip_helper_api_loader& operator=(const ip_helper_api_loader&) = delete;

  std::shared_ptr<void> notify_unicast_ip_address_change(
      std::uint16_t family, ip_helper_backend::callback<MIB_UNICASTIPADDRESS_ROW> on_change,
      bool initial) override;
  std::shared_ptr<void> notify_ip_interface_change(
      std::uint16_t family, ip_helper_backend::callback<MIB_IPINTERFACE_ROW> on_change,
      bool initial) override;
  std::shared_ptr<void> notify_route_change(
      std::uint16_t family, ip_helper_backend::callback<MIB_IPFORWARD_ROW2> on_change,
      bool initial) override;
  adapters_buffer get_adapters_addresses(std::nothrow_t) override;
  adapters_buffer get_adapters_addresses() override;
  adapters_buffer first_adapters_addresses(std::chrono::milliseconds unsettled_bound) override;
  mib_interface_table get_ip_interface_table(std::uint16_t family) override;
  void initialize_ip_interface_entry(MIB_IPINTERFACE_ROW& row) override;
  bool resolve_ip_net_entry(MIB_IPNET_ROW2& row) override;
  bool get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) override;
  mib_table_ptr get_ip_forward_table(std::uint16_t family) override;
  mib_table_ptr first_ip_forward_table(std::uint16_t family,
                                       std::chrono::milliseconds unsettled_bound) override;
  bool get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) override;
  ip::macaddr_lite resolve_mac(const ip::addr& address, NET_LUID luid) override;
  win::GUID convert_interface_luid_to_guid(NET_LUID luid) override;
  interface_guids get_interface_guids() override;
  std::shared_ptr<void> notify_neighbour_change(
      ip_helper_backend::callback<MIB_IPNET_ROW2> on_change) override;
  neighbour_request request_mac(const ip::addr& address, NET_LUID luid,
                                ip::macaddr_lite& mac) override;
  win::DWORD get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) override;

 private:
  // A list still changing keeps its last pass with `keep_unsettled`.
  win::DWORD read_adapters(adapters_buffer& out, bool keep_unsettled = false);

  const trace_channel_reference channel_;
  const std::shared_ptr<ip_helper_backend> backend_;
};

// A Wi-Fi client handle: the backend's session, or none (the service is
// not active, or the loader is empty). Move-only; closes the session when
// it goes.
class wlan_handle {
 public:
  wlan_handle() = default;
  explicit wlan_handle(std::shared_ptr<void> session) : session_(std::move(session)) {}
  explicit operator bool() const noexcept { return session_ != nullptr; }
  void* get() const noexcept { return session_.get(); }

 private:
  std::shared_ptr<void> session_;
};

class wireless_lan_api_loader_intf {
 public:
  virtual ~wireless_lan_api_loader_intf() = default;
  // False when the system has no Wi-Fi interface to ask (no nl80211).
  virtual bool is_loaded() const = 0;
  // A session of `client_version` (the negotiated version goes to
  // `negotiated` when given); an empty handle when the service is not
  // active; throws for other failures ("Failed to open wlan handle").
  virtual wlan_handle open_handle(std::uint32_t client_version, std::uint32_t* negotiated) = 0;
  // The Wi-Fi interfaces; throws on failure, an empty handle included
  // ("Failed to enum wlan interfaces").
  virtual std::vector<WLAN_INTERFACE_INFO> enum_interfaces(const wlan_handle& handle) = 0;
  // The interface's data for `opcode`: its current connection
  // (wlan_intf_opcode_current_connection), the one Linux answers. Nothing
  // for an empty handle (without asking), an unknown interface or opcode,
  // or no association; no exception.
  virtual std::optional<WLAN_CONNECTION_ATTRIBUTES> query_interface(const wlan_handle& handle,
                                                                    const win::GUID& interface_guid,
                                                                    std::uint32_t opcode) = 0;
  // The BSSs in range of the interface, filtered by SSID (null: any), by
  // the type `type` points at, and with an SSID by `security_enabled`.
  // Empty for an empty handle (without asking) and on failure; no exception.
  virtual std::vector<WLAN_BSS_ENTRY> get_network_bss_list(const wlan_handle& handle,
                                                           const win::GUID& interface_guid,
                                                           const DOT11_SSID* ssid,
                                                           const DOT11_BSS_TYPE* type,
                                                           bool security_enabled) = 0;
};

class wireless_lan_api_loader : public wireless_lan_api_loader_intf, public log::logging_base {
 public:
  class factory {
   public:
    // `backend` null: the Linux backend; a system without nl80211 gives an
    // empty loader. Other failures throw vrl::exceptions::error.
    std::unique_ptr<wireless_lan_api_loader_intf> create_wireless_lan_api_loader(
        std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
        std::shared_ptr<wireless_lan_backend> backend = nullptr);

   protected:
    ~factory() = default;
  };

  // `backend` null: an empty loader.
  wireless_lan_api_loader(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                          std::shared_ptr<wireless_lan_backend> backend);
  wireless_lan_api_loader(const wireless_lan_api_loader&) = delete;
  wireless_lan_api_loader& operator=(const wireless_lan_api_loader&) = delete;

  bool is_loaded() const override { return backend_ != nullptr; }
  wlan_handle open_handle(std::uint32_t client_version, std::uint32_t* negotiated) override;
  std::vector<WLAN_INTERFACE_INFO> enum_interfaces(const wlan_handle& handle) override;
  std::optional<WLAN_CONNECTION_ATTRIBUTES> query_interface(const wlan_handle& handle,
                                                            const win::GUID& interface_guid,
                                                            std::uint32_t opcode) override;
  std::vector<WLAN_BSS_ENTRY> get_network_bss_list(const wlan_handle& handle,
                                                   const win::GUID& interface_guid,
                                                   const DOT11_SSID* ssid,
                                                   const DOT11_BSS_TYPE* type,
                                                   bool security_enabled) override;

 private:
  const trace_channel_reference channel_;
  const std::shared_ptr<wireless_lan_backend> backend_;
};

}  // namespace vrl::nevo
