// What the IP Helper and Wi-Fi loaders stand on: the operating system's
// side of each operation, answering with the Win32 codes the loaders turn
// into results, traces and exceptions. The Linux backends read rtnetlink and
// nl80211 (ip_helper_backend_linux.cpp); tests give the loaders fakes.
//
// Registrations: a notify_* call that answers 0 has started a reader that
// calls the callback on a thread of its own, one call at a time. Dropping the
// last copy of the registration stops it and waits for a running call, so
// never drop it from inside its own callback. Any thread may call any
// operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "netenv/monitor/ip_helper_types.h"
#include "netenv/monitor/wlan_types.h"
#include "platform/resolv_conf.h"

namespace vrl::nevo {

class ip_helper_backend {
 public:
  template <typename Row>
  using callback = std::function<void(const Row&, MIB_NOTIFICATION_TYPE)>;

  virtual ~ip_helper_backend() = default;

  virtual win::DWORD notify_ip_interface_change(std::uint16_t family,
                                                callback<MIB_IPINTERFACE_ROW> on_change,
                                                bool initial,
                                                std::shared_ptr<void>& registration) = 0;
  virtual win::DWORD notify_unicast_ip_address_change(std::uint16_t family,
                                                      callback<MIB_UNICASTIPADDRESS_ROW> on_change,
                                                      bool initial,
                                                      std::shared_ptr<void>& registration) = 0;
  // Unicast routes of every table but the local one, one row per next hop.
  virtual win::DWORD notify_route_change(std::uint16_t family,
                                         callback<MIB_IPFORWARD_ROW2> on_change, bool initial,
                                         std::shared_ptr<void>& registration) = 0;
  // Neighbours that become known, change or go (deleted: MibDeleteInstance).
  virtual win::DWORD notify_neighbour_change(callback<MIB_IPNET_ROW2> on_change,
                                             std::shared_ptr<void>& registration) = 0;

  // ERROR_BUFFER_OVERFLOW (111) when the list kept changing while it was
  // read: `out` then holds the last pass, which may miss or repeat what
  // changed meanwhile. The same for the route table. The calling thread's
  // cancel (platform/thread_cancel.h) ends a reading at its next step with
  // ERROR_OPERATION_ABORTED.
  virtual win::DWORD get_adapters_addresses(std::vector<IP_ADAPTER_ADDRESSES>& out) = 0;
  virtual win::DWORD get_ip_forward_table(std::uint16_t family,
                                          std::vector<MIB_IPFORWARD_ROW2>& out) = 0;
  // Fills the row of the route named by its interface, destination and next
  // hop; ERROR_NOT_FOUND when there is none, ERROR_BUFFER_OVERFLOW when the
  // table kept changing and its last pass had none.
  virtual win::DWORD get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) = 0;
  // Fills the physical address of the row's neighbour, asking for it when
  // unknown (bounded wait); 67 when it does not answer.
  virtual win::DWORD resolve_ip_net_entry(MIB_IPNET_ROW2& row) = 0;
  // The same without waiting: 0 with the address when the system knows it;
  // otherwise asks for it and answers ERROR_IO_PENDING (997), and the
  // outcome comes as a neighbour notification (the address, or the state
  // NlnsUnreachable). 67 when it cannot be asked for.
  virtual win::DWORD request_ip_net_entry(MIB_IPNET_ROW2& row) = 0;
  // The interfaces of `family` (kAfUnspec: both), one row per interface
  // and family that is enabled on it.
  virtual win::DWORD get_ip_interface_table(std::uint16_t family,
                                            std::vector<MIB_IPINTERFACE_ROW>& out) = 0;
  // Fills the row of the interface named by its Family and InterfaceLuid
  // (or InterfaceIndex when the LUID is 0); ERROR_NOT_FOUND when there is
  // no such interface or the family is off on it.
  virtual win::DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) = 0;
  // The route toward the unspecified destination of `family`.
  virtual win::DWORD get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) = 0;
  // Asks about the one link the LUID names, not for the list of all:
  // ERROR_NOT_FOUND when there is none.
  virtual win::DWORD convert_interface_luid_to_guid(NET_LUID luid, win::GUID& out) = 0;
  // Every link's LUID and GUID, from one listing of the links: what a pass
  // over many of them asks instead of converting each.
  virtual win::DWORD get_interface_guids(std::vector<std::pair<NET_LUID, win::GUID>>& out) = 0;
};

// A Wi-Fi client session as the Native Wi-Fi handle stands for it.
// Interfaces are named by their adapter GUIDs.
class wireless_lan_backend {
 public:
  virtual ~wireless_lan_backend() = default;
  // ERROR_SERVICE_NOT_ACTIVE (1062) when Wi-Fi cannot be asked now.
  virtual win::DWORD open_session(std::shared_ptr<void>& session) = 0;
  virtual win::DWORD enum_interfaces(void* session, std::vector<WLAN_INTERFACE_INFO>& out) = 0;
  // The interface's current connection: ERROR_NOT_FOUND for an interface
  // without Wi-Fi, ERROR_INVALID_STATE (5023) when it is not associated.
  virtual win::DWORD query_current_connection(void* session, const win::GUID& interface_guid,
                                              WLAN_CONNECTION_ATTRIBUTES& out) = 0;
  // The BSSs in range of the interface: of `ssid` (null: any), of `type`,
  // and with an SSID given, with security as `security_enabled`; the one
  // the interface is associated with first. ERROR_NOT_FOUND as above.
  virtual win::DWORD get_network_bss_list(void* session, const win::GUID& interface_guid,
                                          const DOT11_SSID* ssid, DOT11_BSS_TYPE type,
                                          bool security_enabled,
                                          std::vector<WLAN_BSS_ENTRY>& out) = 0;
};

// Where the Linux backend reads from beyond the host's /sys, /run/udev and
// /proc (platform/host_paths.h); tests point them at fixtures.
struct linux_backend_options {
  std::string machine_id_path;  // "" is /etc/machine-id
  // The machine's DNS servers and suffix, given to every link with a
  // default route.
  platform::resolv_conf_paths resolv_conf;
  // How long an unknown neighbour is awaited once asked for.
  std::chrono::milliseconds neighbour_wait{3000};
  // SO_RCVBUF of the notifications' sockets, 0 for the system's; tests make
  // it small to force lost events.
  int receive_buffer = 0;
};

// The rtnetlink backend; nothing is opened until an operation needs it.
std::shared_ptr<ip_helper_backend> make_linux_ip_helper_backend(
    const linux_backend_options& options = {});

// The nl80211 backend: 0 with it, ERROR_MOD_NOT_FOUND (126) when the kernel
// has no nl80211 family (no cfg80211), another code when netlink fails.
win::DWORD make_linux_wireless_lan_backend(std::shared_ptr<wireless_lan_backend>& out,
                                           const linux_backend_options& options = {});

}  // namespace vrl::nevo
