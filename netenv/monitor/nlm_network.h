// Snapshots of the Network List Manager (platform/network_list.h): one
// network with its connections, one change of a network, and the manager
// that lists them. Records are plain values, copied freely; nothing here
// keeps a Network List Manager object beyond one call, so records and the
// manager may be used from any thread (a record itself is not shared
// between threads without the caller's lock).
//
// Results are HRESULTs: negative is failure, anything else success (a
// listing's usual success is S_FALSE, the enumerator's end). Failures are
// logged as warnings; nothing here throws but std::bad_alloc.
//
// dump writes the text form that the network-list report and the
// notifier's traces print: keep its layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/log/logging_base.h"
#include "platform/network_list.h"
#include "platform/win32.h"

namespace vrl::nevo {

// NLM_NETWORK_CATEGORY, with 255 for "no category".
enum VrlWinNLMCategory : std::uint8_t {
  vwncPublic = 0,
  vwncPrivate = 1,
  vwncDomain = 2,
  vwncUndef = 255,
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::wstring GuidToWString(const win::GUID& guid);
// depth times three blanks, key, ": ", value, "\n".
void AppendKeyValue(std::wstring& out, std::wstring_view key, std::wstring_view value, int depth);

struct VrlWinNLMConnection {
  win::GUID m_AdapterID;
  win::GUID m_ConnectionID;
  std::uint32_t m_Connectivity = 0;
  std::int32_t m_DomainType = 0;
  win::GUID m_NetworkID;
  bool m_IsConnected = false;
  bool m_IsConnectedToInternet = false;

  // Fills every field; the first failing call's result. A connection whose
  // network or network id cannot be read fails.
  win::HRESULT InitFromInterface(platform::nlm::INetworkConnection* connection);
  void dump(std::wstring& out) const;
};

class VrlWinNLMNetwork : public log::logging_base {
 public:
  explicit VrlWinNLMNetwork(std::shared_ptr<log::ILogger> logger = nullptr);

  // Every field back to its constructed value; the logger stays.
  void Reset();
  // Fills the record from `network`. E_INVALIDARG for a null network (the
  // record stays empty). Fields filled before a failure keep their values,
  // except that a failing connection resets the whole record.
  win::HRESULT InitFromInterface(platform::nlm::INetwork* network);
  // Change the network m_NetID in the Network List Manager; the field
  // follows on success. RPC_E_INVALID_PARAMETER for category 255, a null
  // name or a zero m_NetID, with no call made.
  win::HRESULT SetNetworkCategory(std::uint8_t category);
  win::HRESULT SetNetName(const wchar_t* name);
  // Appends the text form.
  void dump(std::wstring& out) const;

  win::GUID m_NetID;
  std::wstring m_Name;
  std::wstring m_Description;
  std::int32_t m_DomainType = 0;
  std::int32_t m_NetworkClass = 1;
  std::uint32_t m_Connectivity = 0;
  std::uint8_t m_Category = vwncUndef;
  win::FILETIME m_TimeCreated;
  win::FILETIME m_TimeConnected;
  win::GUID m_AdapterID;
  std::vector<VrlWinNLMConnection> m_Connections;
  bool m_IsConnected = false;
  bool m_IsConnectedToInternet = false;
};

enum VrlWinNLMChangeType : std::int32_t {
  NameChange = 1,
  DescChange = 2,
  NetDomainTypeChange = 3,
  NetClassChange = 4,
  NetConnectivityChanged = 5,
  NetCategoryChange = 6,
  NetConnectivityDeleted = 16,
  NetConnectivityAdded = 17,
  ConnectionAdapterIDChanged = 257,
  ConnectionDomainTypeChanged = 258,
  ConnectionConnectivityChanged = 259,
  NetAdded = 513,
  NetDeleted = 514,
};

struct VrlWinNLMChangeData {
  std::int32_t m_ChangeType = 0;
  VrlWinNLMNetwork m_Network;
  win::GUID m_ConnectionID;  // zero unless a connection code
};

class VrlWinNLMManager : public log::logging_base {
 public:
  explicit VrlWinNLMManager(std::shared_ptr<log::ILogger> logger = nullptr);

  // Empties `out`, then lists the networks (only the connected ones when
  // `connected_only`). A failing network ends the listing with its code;
  // those before it stay in `out`.
  win::HRESULT ListNetworks(std::vector<VrlWinNLMNetwork>& out, bool connected_only);
  // Assigns `out` only on success; E_UNEXPECTED when no network has `id`.
  win::HRESULT GetNetwork(VrlWinNLMNetwork& out, const win::GUID& id);
};

}  // namespace vrl::nevo
