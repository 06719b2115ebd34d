/*
 * Wraps the IP Helper and Wi-Fi backends so that each operation returns a value or throws instead
 * of handing back a raw Win32 code. Every method makes one backend call, or a loop of calls, and
 * then sorts the code three ways: success, an expected miss that is traced and returned as false
 * or empty, or a failure that is traced and thrown as vrl::exceptions::error carrying the code.
 * The two first_* listings go through read_settling, which rereads while the backend reports
 * ERROR_BUFFER_OVERFLOW and checks the thread's cancel. The Wi-Fi loader also accepts a null
 * backend, and its calls then answer empty without asking.
 */
#include "netenv/monitor/ip_helper_api_loader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/exceptions.h"
#include "netenv/id_text.h"
#include "netenv/monitor/internal/start_cancel.h"
#include "netenv/trace_at.h"

namespace vrl::nevo {

namespace {

// read_adapters maps an adapter listing that succeeds with no entries to this code, and
// query_interface treats this code as an interface with nothing to report.
constexpr win::DWORD kNoData = 232;  // ERROR_NO_DATA

// Each site marks one distinct trace record point, and each is passed to trace_at by exactly one
// failure or miss path below, except kNetEntryFailed, which is shared by request_mac and
// resolve_ip_net_entry.
constexpr trace_site kRegisterFailed;
constexpr trace_site kAdaptersFailed;
constexpr trace_site kAdaptersUnsettled;
constexpr trace_site kForwardTableUnsettled;
constexpr trace_site kForwardEntryUnsettled;
constexpr trace_site kResolveMac;
constexpr trace_site kResolveMacFailed;
constexpr trace_site kNetEntryBadName;
constexpr trace_site kNetEntryNotFound;
constexpr trace_site kNetEntryFailed;
constexpr trace_site kForwardTableFailed;
constexpr trace_site kForwardEntryFailed;
constexpr trace_site kLuidToGuidFailed;
constexpr trace_site kInterfaceGuidsFailed;
constexpr trace_site kInterfaceTableFailed;
constexpr trace_site kInterfaceEntryNotFound;
constexpr trace_site kInterfaceEntryFailed;
constexpr trace_site kRequestMac;
constexpr trace_site kRequestMacFailed;
constexpr trace_site kWlanAbsent;
constexpr trace_site kWlanFailed;
constexpr trace_site kWlanNotActive;
constexpr trace_site kWlanOpenFailed;
constexpr trace_site kWlanQueryEmpty;
constexpr trace_site kWlanQueryFailed;
constexpr trace_site kWlanEnumFailed;
constexpr trace_site kWlanBssEmpty;
constexpr trace_site kWlanBssFailed;

// Reads again at once while `read` answers that the list kept changing,
// until `unsettled_bound` has passed; that last answer stands. On a thread
// whose cancel came, a pass that did not succeed (one the cancel cut short,
// or one to read again) ends the reading.
template <typename Read>
win::DWORD read_settling(std::chrono::milliseconds unsettled_bound, const Read& read) {
  // The deadline is fixed once, before the first pass, so the bound caps the total time spent
  // rereading, not the time of each pass.
  const auto settle_by = std::chrono::steady_clock::now() + unsettled_bound;
  for (;;) {
    const win::DWORD code = read();
    // The cancel check runs after every pass that returned nonzero, including an overflow pass
    // that would otherwise be reread, so a cancelled thread throws 995 there instead of looping
    // on.
    if (code != 0) internal::end_if_cancelled("A first reading");
    // For example, with a 200 ms bound, an overflow at 0 ms triggers another pass at once. If that
    // pass also overflows at 210 ms, the overflow code is returned and the caller keeps that
    // pass's data. Any other code, success included, returns on the first pass.
    if (code != win::ERROR_BUFFER_OVERFLOW || std::chrono::steady_clock::now() >= settle_by) {
      return code;
    }
  }
}

}  // namespace

std::unique_ptr<ip_helper_api_loader_intf>
ip_helper_api_loader::factory::create_ip_helper_api_loader(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
    std::shared_ptr<ip_helper_backend> backend) {
  // The constructor throws on a null backend, so that throw can only happen here if the Linux
  // backend itself comes back null.
  if (!backend) backend = make_linux_ip_helper_backend();
  return std::make_unique<ip_helper_api_loader>(std::move(logger), channel, std::move(backend));
}

ip_helper_api_loader::ip_helper_api_loader(std::shared_ptr<log::ILogger> logger,
                                           log::trace_channel* channel,
                                           std::shared_ptr<ip_helper_backend> backend)
    : logging_base(std::move(logger), "nevo"), channel_(channel), backend_(std::move(backend)) {
  // A null backend is refused at construction, so every method below can dereference backend_
  // without checking it.
  if (!backend_)
    throw exceptions::error(static_cast<int>(win::ERROR_MOD_NOT_FOUND),
                            "Failed to load ip helper api.");
}

namespace {

// Runs the backend registration once and returns the handle it filled in. A nonzero code is traced
// with that code and thrown, and any handle left behind is dropped.
template <typename Register>
std::shared_ptr<void> register_or_throw(log::trace_channel* const& channel, const char* message,
                                        Register&& call) {
  std::shared_ptr<void> registration;
  const win::DWORD code = call(registration);
  if (code != 0) {
    trace_at(channel, kRegisterFailed, 2, code);
    throw exceptions::error(static_cast<int>(code), message);
  }
  return registration;
}

}  // namespace

std::shared_ptr<void> ip_helper_api_loader::notify_unicast_ip_address_change(
    std::uint16_t family, ip_helper_backend::callback<MIB_UNICASTIPADDRESS_ROW> on_change,
    bool initial) {
  // The lambda captures on_change by reference and moves it out. This is sound because
  // register_or_throw calls the lambda exactly once before this function returns.
  return register_or_throw(
      channel_, "Failed to register for unicast ip address change notifications",
      [&](std::shared_ptr<void>& r) {
        return backend_->notify_unicast_ip_address_change(family, std::move(on_change), initial, r);
      });
}

std::shared_ptr<void> ip_helper_api_loader::notify_ip_interface_change(
    std::uint16_t family, ip_helper_backend::callback<MIB_IPINTERFACE_ROW> on_change,
    bool initial) {
  return register_or_throw(channel_, "Failed to register for ip interface change notifications",
                           [&](std::shared_ptr<void>& r) {
                             return backend_->notify_ip_interface_change(
                                 family, std::move(on_change), initial, r);
                           });
}

std::shared_ptr<void> ip_helper_api_loader::notify_route_change(
    std::uint16_t family, ip_helper_backend::callback<MIB_IPFORWARD_ROW2> on_change, bool initial) {
  return register_or_throw(
      channel_, "Failed to register for route change notifications", [&](std::shared_ptr<void>& r) {
        return backend_->notify_route_change(family, std::move(on_change), initial, r);
      });
}

std::shared_ptr<void> ip_helper_api_loader::notify_neighbour_change(
    ip_helper_backend::callback<MIB_IPNET_ROW2> on_change) {
  return register_or_throw(channel_, "Failed to register for neighbour change notifications",
                           [&](std::shared_ptr<void>& r) {
                             return backend_->notify_neighbour_change(std::move(on_change), r);
                           });
}

win::DWORD ip_helper_api_loader::read_adapters(adapters_buffer& out, bool keep_unsettled) {
  // Clearing first keeps entries from an earlier pass of read_settling out of this one.
  out.clear();
  win::DWORD code = backend_->get_adapters_addresses(out);
  if (code == 0 && out.empty()) code = kNoData;
  // With keep_unsettled, an overflow returns before the clear and the trace, so the partial pass
  // survives as the settled result.
  if (code == win::ERROR_BUFFER_OVERFLOW && keep_unsettled) return code;
  if (code != 0) {
    out.clear();
    trace_at(channel_, kAdaptersFailed, 2, code);
  }
  return code;
}

// The code is ignored here. On any failure read_adapters has already cleared out, so the caller
// sees an empty buffer.
adapters_buffer ip_helper_api_loader::get_adapters_addresses(std::nothrow_t) {
  adapters_buffer out;
  read_adapters(out);
  return out;
}

adapters_buffer ip_helper_api_loader::get_adapters_addresses() {
  adapters_buffer out;
  if (const win::DWORD code = read_adapters(out); code != 0)
    throw exceptions::error(static_cast<int>(code), "Failed to get adapters addresses");
  return out;
}

adapters_buffer ip_helper_api_loader::first_adapters_addresses(
    std::chrono::milliseconds unsettled_bound) {
  adapters_buffer out;
  const win::DWORD code = read_settling(unsettled_bound, [&] { return read_adapters(out, true); });
  // Only the unsettled end is traced here, with the number of entries kept. Other failures were
  // already traced and cleared inside read_adapters, so they return empty.
  if (code == win::ERROR_BUFFER_OVERFLOW) {
    trace_at(channel_, kAdaptersUnsettled, 3, static_cast<std::uint64_t>(out.size()));
  }
  return out;
}

mib_interface_table ip_helper_api_loader::get_ip_interface_table(std::uint16_t family) {
  mib_interface_table out;
  if (const win::DWORD code = backend_->get_ip_interface_table(family, out); code != 0) {
    trace_at(channel_, kInterfaceTableFailed, 2, code);
    throw exceptions::error(static_cast<int>(code), "Failed to get ip interface table");
  }
  return out;
}

void ip_helper_api_loader::initialize_ip_interface_entry(MIB_IPINTERFACE_ROW& row) {
  // Value-initialization zeroes every field, including Family and InterfaceLuid, which the caller
  // must then set before calling get_ip_interface_entry.
  row = MIB_IPINTERFACE_ROW{};
}

bool ip_helper_api_loader::get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) {
  const win::DWORD code = backend_->get_ip_interface_entry(row);
  if (code == 0) return true;
  // A missing interface is an expected answer, so it is traced with the LUID that was asked about
  // rather than thrown.
  if (code == win::ERROR_NOT_FOUND) {
    trace_at(channel_, kInterfaceEntryNotFound, 3, row.InterfaceLuid);
    return false;
  }
  trace_at(channel_, kInterfaceEntryFailed, 2, code);
  throw exceptions::error(static_cast<int>(code), "Failed to get ip interface entry");
}

neighbour_request ip_helper_api_loader::request_mac(const ip::addr& address, NET_LUID luid,
                                                    ip::macaddr_lite& mac) {
  trace_at(channel_, kRequestMac, 5, address.to_string());
  // An address with no family is refused before the backend is asked.
  if (address.family == ip::addr::kNone) return neighbour_request::failed;
  MIB_IPNET_ROW2 row;
  row.Address = address;
  row.InterfaceLuid = luid;
  const win::DWORD code = backend_->request_ip_net_entry(row);
  switch (code) {
    case 0:
      // A success that reports no physical address, or one longer than macaddr_lite can hold,
      // still counts as failed, so mac is only written on a usable answer.
      if (row.PhysicalAddressLength == 0 || row.PhysicalAddressLength > ip::macaddr_lite::kCapacity)
        return neighbour_request::failed;
      mac = ip::macaddr_lite(row.PhysicalAddress, row.PhysicalAddressLength);
      return neighbour_request::known;
    // The request has been sent but not answered yet, and mac is left untouched.
    case win::ERROR_IO_PENDING:
      return neighbour_request::asked;
    case win::ERROR_BAD_NET_NAME:
    case win::ERROR_INVALID_PARAMETER:
    case win::ERROR_NOT_FOUND:
      trace_at(channel_, kRequestMacFailed, 5, code);
      return neighbour_request::failed;
    default:
      trace_at(channel_, kNetEntryFailed, 2, code);
      throw exceptions::error(static_cast<int>(code), "Failed to get ip net entry");
  }
}

bool ip_helper_api_loader::resolve_ip_net_entry(MIB_IPNET_ROW2& row) {
  const win::DWORD code = backend_->resolve_ip_net_entry(row);
  switch (code) {
    case 0:
      return true;
    // Both false branches return the same result but trace at different sites, which keeps a bad
    // network name apart from a missing entry in the trace.
    case win::ERROR_BAD_NET_NAME:
      trace_at(channel_, kNetEntryBadName, 5, code);
      return false;
    case win::ERROR_INVALID_PARAMETER:
    case win::ERROR_NOT_FOUND:
      trace_at(channel_, kNetEntryNotFound, 5, code);
      return false;
    default:
      trace_at(channel_, kNetEntryFailed, 2, code);
      throw exceptions::error(static_cast<int>(code), "Failed to get ip net entry");
  }
}

mib_table_ptr ip_helper_api_loader::get_ip_forward_table(std::uint16_t family) {
  mib_table_ptr out;
  if (const win::DWORD code = backend_->get_ip_forward_table(family, out); code != 0) {
    trace_at(channel_, kForwardTableFailed, 2, code);
    throw exceptions::error(static_cast<int>(code), "Failed to get ip forward table");
  }
  return out;
}

mib_table_ptr ip_helper_api_loader::first_ip_forward_table(
    std::uint16_t family, std::chrono::milliseconds unsettled_bound) {
  mib_table_ptr out;
  // Each pass clears the table so that a reread never appends to the rows of the previous pass.
  const win::DWORD code = read_settling(unsettled_bound, [&] {
    out.clear();
    return backend_->get_ip_forward_table(family, out);
  });
  // Unlike first_adapters_addresses, a failure other than overflow throws here instead of
  // returning empty.
  if (code == win::ERROR_BUFFER_OVERFLOW) {
    trace_at(channel_, kForwardTableUnsettled, 3, static_cast<std::uint64_t>(out.size()));
  } else if (code != 0) {
    trace_at(channel_, kForwardTableFailed, 2, code);
    throw exceptions::error(static_cast<int>(code), "Failed to get ip forward table");
  }
  return out;
}

bool ip_helper_api_loader::get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) {
  const win::DWORD code = backend_->get_ip_forward_entry(row);
  if (code == 0) return true;
  // A missing route returns false without a trace, while an overflow returns false traced with the
  // next hop.
  if (code == win::ERROR_NOT_FOUND) return false;
  if (code == win::ERROR_BUFFER_OVERFLOW) {
    trace_at(channel_, kForwardEntryUnsettled, 3, row.NextHop.to_string());
    return false;
  }
  trace_at(channel_, kForwardEntryFailed, 2, code);
  throw exceptions::error(static_cast<int>(code), "Failed to get ip forward entry");
}

ip::macaddr_lite ip_helper_api_loader::resolve_mac(const ip::addr& address, NET_LUID luid) {
  // The address text is built once and reused by both trace records.
  const std::string text = address.to_string();
  trace_at(channel_, kResolveMac, 5, text);
  if (address.family == ip::addr::kNone) return {};
  MIB_IPNET_ROW2 row;
  row.Address = address;
  row.InterfaceLuid = luid;
  if (!resolve_ip_net_entry(row)) {
    trace_at(channel_, kResolveMacFailed, 5, text);
    return {};
  }
  // Unlike request_mac, a zero-length answer is not refused here and yields an empty address.
  if (row.PhysicalAddressLength > ip::macaddr_lite::kCapacity) return {};
  return ip::macaddr_lite(row.PhysicalAddress, row.PhysicalAddressLength);
}

win::GUID ip_helper_api_loader::convert_interface_luid_to_guid(NET_LUID luid) {
  win::GUID guid{};
  // A failure does not throw: the LUID is traced and a value-initialized GUID is returned,
  // whatever the backend left in guid.
  if (backend_->convert_interface_luid_to_guid(luid, guid) != 0) {
    trace_at(channel_, kLuidToGuidFailed, 2, luid);
    return win::GUID{};
  }
  return guid;
}

interface_guids ip_helper_api_loader::get_interface_guids() {
  std::vector<std::pair<NET_LUID, win::GUID>> listed;
  if (const win::DWORD code = backend_->get_interface_guids(listed); code != 0) {
    trace_at(channel_, kInterfaceGuidsFailed, 2, code);
    return {};
  }
  // std::map keeps the first pair for a LUID that is listed twice, because inserting an existing
  // key does not overwrite it.
  return interface_guids(listed.begin(), listed.end());
}

win::DWORD ip_helper_api_loader::get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) {
  // The code passes straight through with no trace and no exception, so each caller decides what a
  // missing route means.
  return backend_->get_best_route(family, out);
}

std::unique_ptr<wireless_lan_api_loader_intf>
wireless_lan_api_loader::factory::create_wireless_lan_api_loader(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
    std::shared_ptr<wireless_lan_backend> backend) {
  if (!backend) {
    const win::DWORD code = make_linux_wireless_lan_backend(backend);
    // A missing module is traced and not thrown, so construction continues with whatever backend
    // the call left behind.
    if (code == win::ERROR_MOD_NOT_FOUND) {
      trace_at(channel, kWlanAbsent, 3, code);
    } else if (code != 0) {
      trace_at(channel, kWlanFailed, 2, std::string("nl80211"), code);
      throw exceptions::error(static_cast<int>(code), "Failed to wireless lan api.");
    }
  }
  return std::make_unique<wireless_lan_api_loader>(std::move(logger), channel, std::move(backend));
}

wireless_lan_api_loader::wireless_lan_api_loader(std::shared_ptr<log::ILogger> logger,
                                                 log::trace_channel* channel,
                                                 std::shared_ptr<wireless_lan_backend> backend)
    : logging_base(std::move(logger), "nevo"), channel_(channel), backend_(std::move(backend)) {}

wlan_handle wireless_lan_api_loader::open_handle(std::uint32_t client_version,
                                                 std::uint32_t* negotiated) {
  // An empty loader answers with an empty handle without asking anything, the same result as an
  // inactive service.
  if (!backend_) return {};
  std::shared_ptr<void> session;
  const win::DWORD code = backend_->open_session(session);
  if (code == win::ERROR_SERVICE_NOT_ACTIVE) {
    trace_at(channel_, kWlanNotActive, 3, code);
    return {};
  }
  if (code != 0) {
    trace_at(channel_, kWlanOpenFailed, 2, code);
    throw exceptions::error(static_cast<int>(code), "Failed to open wlan handle");
  }
  // The reported version is the smaller of what the client asked for and kWlanClientVersion, so a
  // client asking below that constant gets its own version back.
  if (negotiated) *negotiated = std::min<std::uint32_t>(client_version, kWlanClientVersion);
  return wlan_handle(std::move(session));
}

std::vector<WLAN_INTERFACE_INFO> wireless_lan_api_loader::enum_interfaces(
    const wlan_handle& handle) {
  std::vector<WLAN_INTERFACE_INFO> out;
  // An empty loader or an empty handle is mapped to ERROR_INVALID_HANDLE, so it throws through the
  // same path as a backend failure.
  const win::DWORD code = !backend_ || !handle ? win::ERROR_INVALID_HANDLE
                                               : backend_->enum_interfaces(handle.get(), out);
  if (code != 0) {
    trace_at(channel_, kWlanEnumFailed, 2, code);
    throw exceptions::error(static_cast<int>(code), "Failed to enum wlan interfaces");
  }
  return out;
}

std::optional<WLAN_CONNECTION_ATTRIBUTES> wireless_lan_api_loader::query_interface(
    const wlan_handle& handle, const win::GUID& interface_guid, std::uint32_t opcode) {
  if (!backend_ || !handle) return std::nullopt;
  WLAN_CONNECTION_ATTRIBUTES attributes;
  // Only the current-connection opcode reaches the backend. Any other opcode becomes
  // ERROR_NOT_SUPPORTED, which lands in the failure trace and returns nothing.
  const win::DWORD code =
      opcode == wlan_intf_opcode_current_connection
          ? backend_->query_current_connection(handle.get(), interface_guid, attributes)
          : win::ERROR_NOT_SUPPORTED;
  if (code == 0) return attributes;
  // These codes mean the interface has nothing to report, so they are traced with its GUID rather
  // than with the code.
  if (code == kNoData || code == win::ERROR_NOT_FOUND || code == win::ERROR_INVALID_STATE) {
    trace_at(channel_, kWlanQueryEmpty, 5, guid_to_string(interface_guid));
  } else {
    trace_at(channel_, kWlanQueryFailed, 2, code);
  }
  return std::nullopt;
}

std::vector<WLAN_BSS_ENTRY> wireless_lan_api_loader::get_network_bss_list(
    const wlan_handle& handle, const win::GUID& interface_guid, const DOT11_SSID* ssid,
    const DOT11_BSS_TYPE* type, bool security_enabled) {
  std::vector<WLAN_BSS_ENTRY> out;
  if (!backend_ || !handle) return out;
  const win::DWORD code = backend_->get_network_bss_list(
      handle.get(), interface_guid, ssid, type ? *type : dot11_BSS_type_any, security_enabled, out);
  if (code == 0) return out;
  // Clearing after a failure keeps rows the backend may have written from reaching the caller.
  out.clear();
  if (code == win::ERROR_NOT_FOUND || code == win::ERROR_INVALID_PARAMETER) {
    trace_at(channel_, kWlanBssEmpty, 5, guid_to_string(interface_guid));
  } else {
    trace_at(channel_, kWlanBssFailed, 2, code);
  }
  return out;
}

}  // namespace vrl::nevo
