// The Network List Manager and its two services, as abstract interfaces.
//
// Linux has no Network List Manager. The network libraries talk to these
// classes of our own, which carry the methods and result codes of the
// system's interfaces: a backend (network_list_backend) answers them. The
// process has at most one backend; without one, creating the manager fails
// with REGDB_E_CLASSNOTREG and opening a service with
// ERROR_SERVICE_DOES_NOT_EXIST, which callers treat as "no Network List
// Manager here" (empty lists). Tests install a scripted fake.
//
// Objects are shared through std::shared_ptr instead of reference counts;
// an out pointer is left empty on failure. Results are HRESULTs (negative:
// failure; S_FALSE from an enumerator's Next means "fewer than asked"),
// except the service calls, which answer Win32 codes as the system's do.
//
// Threads: every object may be called from any thread. Event sinks and
// service status callbacks are called on the backend's own threads and must
// not block for long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32.h"

namespace vrl::platform::nlm {

using win::DWORD;
using win::GUID;
using win::HRESULT;

// 16-bit truth values of the interfaces: only VARIANT_TRUE means true.
using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// NLM_ENUM_NETWORK
inline constexpr std::int32_t NLM_ENUM_NETWORK_CONNECTED = 1;
inline constexpr std::int32_t NLM_ENUM_NETWORK_DISCONNECTED = 2;
inline constexpr std::int32_t NLM_ENUM_NETWORK_ALL = 3;

// NLM_CONNECTIVITY bits
inline constexpr std::uint32_t NLM_CONNECTIVITY_DISCONNECTED = 0;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV4_SUBNET = 0x10;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV4_INTERNET = 0x40;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV6_SUBNET = 0x100;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200;
inline constexpr std::uint32_t NLM_CONNECTIVITY_IPV6_INTERNET = 0x400;

// NLM_NETWORK_CATEGORY
inline constexpr std::int32_t NLM_NETWORK_CATEGORY_PUBLIC = 0;
inline constexpr std::int32_t NLM_NETWORK_CATEGORY_PRIVATE = 1;
inline constexpr std::int32_t NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED = 2;

// NLM_NETWORK_PROPERTY_CHANGE flags of NetworkPropertyChanged.
inline constexpr std::uint32_t NLM_NETWORK_PROPERTY_CHANGE_CONNECTION = 0x01;
inline constexpr std::uint32_t NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION = 0x02;
inline constexpr std::uint32_t NLM_NETWORK_PROPERTY_CHANGE_NAME = 0x04;
inline constexpr std::uint32_t NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE = 0x10;

// The property a network's bag carries: 1 identifying, 2 identified,
// 3 unidentified.
inline constexpr wchar_t kNetworkClassProperty[] = L"NA_NetworkClass";

// Interface ids of the two event interfaces, as the connection points are
// found by them.
inline constexpr GUID IID_INetworkEvents{
    0xDCB00004, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr GUID IID_INetworkConnectionEvents{
    0xDCB00007, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};

class INetwork;

class INetworkConnection {
 public:
  virtual ~INetworkConnection() = default;
  virtual HRESULT GetAdapterId(GUID* id) = 0;
  virtual HRESULT GetConnectionId(GUID* id) = 0;
  virtual HRESULT GetConnectivity(std::uint32_t* connectivity) = 0;
  virtual HRESULT GetDomainType(std::int32_t* domain_type) = 0;
  virtual HRESULT get_IsConnected(VARIANT_BOOL* connected) = 0;
  virtual HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
  virtual HRESULT GetNetwork(std::shared_ptr<INetwork>* network) = 0;
};

class IEnumNetworkConnections {
 public:
  virtual ~IEnumNetworkConnections() = default;
  // Fills up to `count` elements; S_FALSE when fewer than `count` came.
  virtual HRESULT Next(std::uint32_t count, std::shared_ptr<INetworkConnection>* elements,
                       std::uint32_t* fetched) = 0;
};

// The typed part of IPropertyBag that callers use: an unsigned value.
class IPropertyBag {
 public:
  virtual ~IPropertyBag() = default;
  virtual HRESULT ReadUInt(const wchar_t* name, std::uint32_t* value) = 0;
};

class INetwork {
 public:
  virtual ~INetwork() = default;
  virtual HRESULT GetNetworkId(GUID* id) = 0;
  virtual HRESULT GetName(std::wstring* name) = 0;
  virtual HRESULT GetDescription(std::wstring* description) = 0;
  virtual HRESULT GetDomainType(std::int32_t* domain_type) = 0;
  // The stand-in for QueryInterface(IID_IPropertyBag).
  virtual HRESULT QueryPropertyBag(std::shared_ptr<IPropertyBag>* bag) = 0;
  virtual HRESULT GetConnectivity(std::uint32_t* connectivity) = 0;
  virtual HRESULT GetCategory(std::int32_t* category) = 0;
  virtual HRESULT get_IsConnected(VARIANT_BOOL* connected) = 0;
  virtual HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
  virtual HRESULT GetNetworkConnections(std::shared_ptr<IEnumNetworkConnections>* connections) = 0;
  // Local-time FILETIMEs, each as low and high half.
  virtual HRESULT GetTimeCreatedAndConnected(DWORD* created_low, DWORD* created_high,
                                             DWORD* connected_low, DWORD* connected_high) = 0;
  virtual HRESULT SetName(const wchar_t* name) = 0;
  virtual HRESULT SetCategory(std::int32_t category) = 0;
};

class IEnumNetworks {
 public:
  virtual ~IEnumNetworks() = default;
  virtual HRESULT Next(std::uint32_t count, std::shared_ptr<INetwork>* elements,
                       std::uint32_t* fetched) = 0;
};

// Event sinks. A connection point takes the sink of its own interface.
class IEventSink {
 public:
  virtual ~IEventSink() = default;
};

class INetworkEvents : public IEventSink {
 public:
  virtual HRESULT NetworkAdded(GUID network_id) = 0;
  virtual HRESULT NetworkDeleted(GUID network_id) = 0;
  virtual HRESULT NetworkConnectivityChanged(GUID network_id, std::uint32_t connectivity) = 0;
  virtual HRESULT NetworkPropertyChanged(GUID network_id, std::uint32_t flags) = 0;
};

class INetworkConnectionEvents : public IEventSink {
 public:
  virtual HRESULT NetworkConnectionConnectivityChanged(GUID connection_id,
                                                       std::uint32_t connectivity) = 0;
  virtual HRESULT NetworkConnectionPropertyChanged(GUID connection_id, std::uint32_t flags) = 0;
};

class IConnectionPoint {
 public:
  virtual ~IConnectionPoint() = default;
  // Holds `sink` until Unadvise; win::CONNECT_E_CANNOTCONNECT for a sink of
  // another interface.
  virtual HRESULT Advise(std::shared_ptr<IEventSink> sink, DWORD* cookie) = 0;
  // Drops the sink; after it returns no call of that sink starts.
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

class IConnectionPointContainer {
 public:
  virtual ~IConnectionPointContainer() = default;
  virtual HRESULT FindConnectionPoint(const GUID& iid,
                                      std::shared_ptr<IConnectionPoint>* point) = 0;
};

class INetworkListManager {
 public:
  virtual ~INetworkListManager() = default;
  virtual HRESULT GetNetworks(std::int32_t flags, std::shared_ptr<IEnumNetworks>* networks) = 0;
  virtual HRESULT GetNetwork(GUID id, std::shared_ptr<INetwork>* network) = 0;
  // The stand-in for QueryInterface(IID_IConnectionPointContainer).
  virtual HRESULT QueryConnectionPointContainer(
      std::shared_ptr<IConnectionPointContainer>* container) = 0;
};

// ---- The two services ------------------------------------------------------------

inline constexpr wchar_t kNlaServiceName[] = L"NlaSvc";
inline constexpr wchar_t kNetProfMServiceName[] = L"netprofm";

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_NOTIFY_STOPPED = 0x1;
inline constexpr DWORD SERVICE_NOTIFY_STOP_PENDING = 0x4;
inline constexpr DWORD SERVICE_NOTIFY_RUNNING = 0x8;

class IService {
 public:
  // One status notification: the notification status (0 when the state
  // was read) and the service's current state.
  using status_callback = std::function<void(DWORD status, DWORD current_state)>;

  virtual ~IService() = default;
  // Arms one notification for the states in `mask` (SERVICE_NOTIFY_*). It
  // is delivered once, on a thread of the backend (possibly the arming
  // one, before this returns), when the service is in such a state other
  // than the one this handle delivered last; then it must be armed again.
  // Arming again replaces a notification not yet delivered. Win32 code.
  virtual DWORD NotifyServiceStatusChange(DWORD mask, status_callback callback) = 0;
  // Starts the service again; ERROR_SERVICE_ALREADY_RUNNING when it runs.
  virtual DWORD StartService() = 0;
};

// ---- The backend ------------------------------------------------------------------

class network_list_backend {
 public:
  virtual ~network_list_backend() = default;
  virtual HRESULT CreateNetworkListManager(std::shared_ptr<INetworkListManager>* manager) = 0;
  // kNlaServiceName or kNetProfMServiceName; Win32 code.
  virtual DWORD OpenService(const std::wstring& name, std::shared_ptr<IService>* service) = 0;
};

// The process's Network List Manager: REGDB_E_CLASSNOTREG without a
// backend, else the backend's answer.
HRESULT create_network_list_manager(std::shared_ptr<INetworkListManager>* manager);
// ERROR_SERVICE_DOES_NOT_EXIST without a backend.
DWORD open_service(const std::wstring& name, std::shared_ptr<IService>* service);

// Installs `backend` (null removes it) and returns the one it replaced.
// Objects made by the old backend stay usable while they are held.
std::shared_ptr<network_list_backend> set_network_list_backend(
    std::shared_ptr<network_list_backend> backend);

}  // namespace vrl::platform::nlm
