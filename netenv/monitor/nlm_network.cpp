/*
 * Reads the Network List Manager's networks and connections into plain records, and writes a name
 * or category back. VrlWinNLMManager lists all or only connected networks, or finds one by id. It
 * turns each COM network into a VrlWinNLMNetwork, which fills one VrlWinNLMConnection per
 * connection. Every operation opens its own COM apartment and manager through open_nlm and
 * releases both at scope end, so the records hold no interface pointers. The setters look the
 * network up again by its stored id. The dump methods render records as indented key: value text.
 */
#include "netenv/monitor/nlm_network.h"

#include <array>
#include <exception>
#include <utility>

#include "core/text/text.h"
#include "netenv/id_text.h"
#include "platform/com.h"

namespace vrl::nevo {

namespace nlm = platform::nlm;

namespace {

// One indent unit; depth n writes it n times.
constexpr std::wstring_view kIndent = L"   ";

// Reinterprets the HRESULT bits as unsigned, so {:#x} prints E_OUTOFMEMORY as 0x8007000e rather
// than a negative number.
std::uint32_t hex(win::HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// The apartment and the manager object of one operation; both are given
// back when it ends.
class open_nlm {
 public:
  // RPC_E_CHANGED_MODE means the thread already has COM in another apartment mode, which is still
  // usable. In that case the manager is created, but no uninitialize is owed. Only a succeeded
  // init, S_OK or S_FALSE, is balanced in the destructor.
  open_nlm() {
    const win::HRESULT init = platform::co_initialize_ex(win::COINIT_MULTITHREADED);
    if (init != win::RPC_E_CHANGED_MODE && win::failed(init)) {
      result_ = init;
      return;
    }
    uninitialize_ = win::succeeded(init);
    result_ = nlm::create_network_list_manager(&manager_);
  }
  // The manager is released before the apartment is left, because the interface must not outlive
  // it.
  ~open_nlm() {
    manager_.reset();
    if (uninitialize_) platform::co_uninitialize();
  }
  open_nlm(const open_nlm&) = delete;
  open_nlm& operator=(const open_nlm&) = delete;

  win::HRESULT result() const { return result_; }
  // Null when creation failed, so callers check result() before using it.
  nlm::INetworkListManager* operator->() const { return manager_.get(); }

 private:
  win::HRESULT result_ = win::S_OK;
  bool uninitialize_ = false;
  std::shared_ptr<nlm::INetworkListManager> manager_;
};

// Opens `manager` and looks the network `id` up; failures are logged as
// "<prefix>.OpenNLM.fail" and "<prefix>.GetNetwork.fail".
win::HRESULT find_in_manager(const log::logging_base& log, open_nlm& manager, const win::GUID& id,
                             std::string_view prefix, std::shared_ptr<nlm::INetwork>& network) {
  // A manager that failed to open reports its own creation error. A successful GetNetwork that
  // yields null becomes E_POINTER, so callers may dereference network on success.
  if (win::failed(manager.result())) {
    log.warning(std::string(prefix) + ".OpenNLM.fail [hr:{:#x}]", hex(manager.result()));
    return manager.result();
  }
  win::HRESULT hr = manager->GetNetwork(id, &network);
  if (win::succeeded(hr) && !network) hr = win::E_POINTER;
  if (win::failed(hr)) log.warning(std::string(prefix) + ".GetNetwork.fail [hr:{:#x}]", hex(hr));
  return hr;
}

void append_indent(std::wstring& out, int depth) {
  for (int i = 0; i < depth; ++i) out += kIndent;
}

void append_domain_type(std::wstring& out, std::int32_t domain_type, int depth) {
  static constexpr std::array<const wchar_t*, 3> kNames{L"NoDomain", L"DomainNotAuthenticated",
                                                        L"AuthenticatedDomain"};
  // Values outside the three names write nothing at all, rather than a placeholder.
  if (domain_type < 0 || domain_type >= static_cast<std::int32_t>(kNames.size())) return;
  AppendKeyValue(out, L"DomainType", kNames[static_cast<std::size_t>(domain_type)], depth);
}

// Collects one line per set flag at depth+1, with 0 producing the single word "None". Exactly one
// word is passed to AppendKeyValue as the key's value; otherwise a "Connectivity:" header is
// followed by the lines. Bits not in kFlags are ignored, so a value made only of such bits gives a
// header with no lines.
void append_connectivity(std::wstring& out, std::uint32_t connectivity, int depth) {
  static constexpr std::pair<std::uint32_t, const wchar_t*> kFlags[] = {
      {nlm::NLM_CONNECTIVITY_IPV4_NOTRAFFIC, L"NoIPv4Traffic"},
      {nlm::NLM_CONNECTIVITY_IPV6_NOTRAFFIC, L"NoIPv6Traffic"},
      {nlm::NLM_CONNECTIVITY_IPV4_SUBNET, L"HasIPv4Subnet"},
      {nlm::NLM_CONNECTIVITY_IPV4_LOCALNETWORK, L"IPv4LocalNet"},
      {nlm::NLM_CONNECTIVITY_IPV4_INTERNET, L"IPv4Internet"},
      {nlm::NLM_CONNECTIVITY_IPV6_SUBNET, L"HasIPv6Subnet"},
      {nlm::NLM_CONNECTIVITY_IPV6_LOCALNETWORK, L"IPv6LocalNet"},
      {nlm::NLM_CONNECTIVITY_IPV6_INTERNET, L"IPv6Internet"},
  };
  std::wstring lines;
  int count = 0;
  const auto add = [&](const wchar_t* word) {
    append_indent(lines, depth + 1);
    lines += word;
    lines += L'\n';
    ++count;
  };
  if (connectivity == 0) add(L"None");
  for (const auto& [bit, word] : kFlags)
    if ((connectivity & bit) != 0) add(word);
  if (count == 1) {
    AppendKeyValue(out, L"Connectivity", lines, depth);
    return;
  }
  append_indent(out, depth);
  out += L"Connectivity:\n";
  out += lines;
}

const wchar_t* bool_text(bool b) { return b ? L"1" : L"0"; }

}  // namespace

std::wstring GuidToWString(const win::GUID& guid) { return to_wide_utf8(guid_to_string(guid)); }

void AppendKeyValue(std::wstring& out, std::wstring_view key, std::wstring_view value, int depth) {
  append_indent(out, depth);
  out += key;
  out += L": ";
  out += value;
  out += L'\n';
}

// ---- VrlWinNLMConnection ----------------------------------------------------------

win::HRESULT VrlWinNLMConnection::InitFromInterface(nlm::INetworkConnection* connection) {
  // The getters stop at the first failure, leaving fields already read in place. The two flags are
  // stored only once all six getters succeeded.
  if (connection == nullptr) return win::E_INVALIDARG;
  nlm::VARIANT_BOOL connected = nlm::VARIANT_FALSE;
  nlm::VARIANT_BOOL internet = nlm::VARIANT_FALSE;
  win::HRESULT hr = connection->GetAdapterId(&m_AdapterID);
  if (win::succeeded(hr)) hr = connection->GetConnectionId(&m_ConnectionID);
  if (win::succeeded(hr)) hr = connection->GetConnectivity(&m_Connectivity);
  if (win::succeeded(hr)) hr = connection->GetDomainType(&m_DomainType);
  if (win::succeeded(hr)) hr = connection->get_IsConnected(&connected);
  if (win::succeeded(hr)) hr = connection->get_IsConnectedToInternet(&internet);
  if (win::failed(hr)) return hr;
  m_IsConnected = connected == nlm::VARIANT_TRUE;
  m_IsConnectedToInternet = internet == nlm::VARIANT_TRUE;
  std::shared_ptr<nlm::INetwork> network;
  hr = connection->GetNetwork(&network);
  if (win::failed(hr)) return hr;
  // The network id comes from the connection's network. If it cannot be read, the id is cleared
  // and that error is returned.
  if (!network) return win::E_POINTER;
  hr = network->GetNetworkId(&m_NetworkID);
  if (win::failed(hr)) m_NetworkID = {};
  return hr;
}

// The header sits at depth 2 and the fields at 3, so connections nest under a network whose fields
// are at depth 1.
void VrlWinNLMConnection::dump(std::wstring& out) const {
  append_indent(out, 2);
  out += L"Connection:\n";
  AppendKeyValue(out, L"Id", GuidToWString(m_ConnectionID), 3);
  AppendKeyValue(out, L"AdapterGUID", GuidToWString(m_AdapterID), 3);
  AppendKeyValue(out, L"NetworkGUID", GuidToWString(m_NetworkID), 3);
  append_domain_type(out, m_DomainType, 3);
  append_connectivity(out, m_Connectivity, 3);
  AppendKeyValue(out, L"IsConnected", bool_text(m_IsConnected), 3);
  AppendKeyValue(out, L"IsConnectedToInternet", bool_text(m_IsConnectedToInternet), 3);
}

// ---- VrlWinNLMNetwork --------------------------------------------------------------

VrlWinNLMNetwork::VrlWinNLMNetwork(std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "NLMNetwork") {}

// m_NetworkClass returns to 1, which dump prints as "Identifying", not 0.
void VrlWinNLMNetwork::Reset() {
  m_NetID = {};
  m_Name.clear();
  m_Description.clear();
  m_DomainType = 0;
  m_NetworkClass = 1;
  m_Connectivity = 0;
  m_Category = vwncUndef;
  m_TimeCreated = {};
  m_TimeConnected = {};
  m_AdapterID = {};
  m_Connections.clear();
  m_IsConnected = false;
  m_IsConnectedToInternet = false;
}

win::HRESULT VrlWinNLMNetwork::InitFromInterface(nlm::INetwork* network) {
  // Resets first so nothing from an earlier fill survives. After that, most failures leave the
  // fields read so far set, while a bad connection or an allocation failure resets everything.
  Reset();
  if (network == nullptr) {
    warning("VrlWinNLMNetwork.InitFromInterface.Check.fail pNetwork is NULL");
    return win::E_INVALIDARG;
  }
  const auto fail = [this](const char* text, win::HRESULT hr) {
    warning(text, hex(hr));
    return hr;
  };
  win::HRESULT hr = network->GetNetworkId(&m_NetID);
  if (win::failed(hr)) {
    m_NetID = {};
    return fail("VrlWinNLMNetwork.InitFromInterface.GetNetworkId.fail [hr:{:#x}]", hr);
  }
  if (win::failed(hr = network->GetName(&m_Name)))
    return fail("VrlWinNLMNetwork.InitFromInterface.GetName.fail [hr:{:#x}]", hr);
  if (win::failed(hr = network->GetDescription(&m_Description)))
    return fail("VrlWinNLMNetwork.InitFromInterface.GetDescription.fail [hr:{:#x}]", hr);
  if (win::failed(hr = network->GetDomainType(&m_DomainType)))
    return fail("VrlWinNLMNetwork.InitFromInterface.GetDomainType.fail [hr:{:#x}]", hr);

  std::shared_ptr<nlm::IPropertyBag> bag;
  // The result must be exactly 0 here, so a success code other than S_OK also aborts, unlike the
  // failed() checks above.
  if ((hr = network->QueryPropertyBag(&bag)) != 0)
    return fail(
        "VrlWinNLMNetwork.InitFromInterface.QueryInterface.IID_IPropertyBag.fail [hr:{:#x}]", hr);
  if (!bag) {
    warning("VrlWinNLMNetwork.InitFromInterface.Check.fail pBag is NULL");
    return win::E_INVALIDARG;
  }
  std::uint32_t network_class = 0;
  hr = bag->ReadUInt(nlm::kNetworkClassProperty, &network_class);
  // A missing network class is only logged; m_NetworkClass keeps Reset's 1 and the read goes on.
  if (win::succeeded(hr))
    m_NetworkClass = static_cast<std::int32_t>(network_class);
  else
    warning("VrlWinNLMNetwork.InitFromInterface.Read.NA_NetworkClass.fail [hr:{:#x}]", hex(hr));

  if (win::failed(hr = network->GetConnectivity(&m_Connectivity)))
    return fail("VrlWinNLMNetwork.InitFromInterface.GetConnectivity.fail [hr:{:#x}]", hr);
  std::int32_t category = 0;
  if (win::failed(hr = network->GetCategory(&category))) {
    m_Category = vwncUndef;
    return fail("VrlWinNLMNetwork.InitFromInterface.GetCategory.fail [hr:{:#x}]", hr);
  }
  // The category is narrowed to a byte as stored; dump prints values past vwncDomain as unknown.
  m_Category = static_cast<std::uint8_t>(category);
  nlm::VARIANT_BOOL flag = nlm::VARIANT_FALSE;
  if (win::failed(hr = network->get_IsConnected(&flag)))
    return fail("VrlWinNLMNetwork.InitFromInterface.get_IsConnected.fail [hr:{:#x}]", hr);
  m_IsConnected = flag == nlm::VARIANT_TRUE;
  flag = nlm::VARIANT_FALSE;
  if (win::failed(hr = network->get_IsConnectedToInternet(&flag)))
    return fail("VrlWinNLMNetwork.InitFromInterface.get_IsConnectedToInternet.fail [hr:{:#x}]", hr);
  m_IsConnectedToInternet = flag == nlm::VARIANT_TRUE;

  m_Connections.clear();
  std::shared_ptr<nlm::IEnumNetworkConnections> connections;
  if ((hr = network->GetNetworkConnections(&connections)) != 0)
    return fail("VrlWinNLMNetwork.InitFromInterface.GetNetworkConnections.fail [hr:{:#x}]", hr);
  if (!connections)
    return fail("VrlWinNLMNetwork.InitFromInterface.GetNetworkConnections.fail [hr:{:#x}]",
                win::E_POINTER);
  for (;;) {
    std::shared_ptr<nlm::INetworkConnection> connection;
    std::uint32_t fetched = 0;
    const win::HRESULT next = connections->Next(1, &connection, &fetched);
    // A failed Next or zero fetched ends the enumeration without error, so the record keeps the
    // connections read so far.
    if (win::failed(next) || fetched == 0) break;
    VrlWinNLMConnection record;
    const win::HRESULT init = record.InitFromInterface(connection.get());
    // One connection that cannot be read discards the whole network record.
    if (win::failed(init)) {
      Reset();
      warning("VrlWinNLMNetwork.InitFromInterface.InitFromInterface.fail [hr:{:#x}]", hex(init));
      return init;
    }
    try {
      m_Connections.push_back(record);
    } catch (const std::exception&) {
      Reset();
      warning("VrlWinNLMNetwork.InitFromInterface.Connection.Push.exception [hr:{:#x}]",
              hex(win::E_OUTOFMEMORY));
      return win::E_OUTOFMEMORY;
    }
  }

  hr = network->GetTimeCreatedAndConnected(
      &m_TimeCreated.dwLowDateTime, &m_TimeCreated.dwHighDateTime, &m_TimeConnected.dwLowDateTime,
      &m_TimeConnected.dwHighDateTime);
  // As with the property bag, only a result of exactly 0 counts as success.
  if (hr != 0)
    return fail("VrlWinNLMNetwork.InitFromInterface.GetTimeCreatedAndConnected.fail [hr:{:#x}]",
                hr);

  // The representative adapter: the first connection's, or that of the
  // first later connection whose connectivity is the network's.
  m_AdapterID = {};
  if (!m_Connections.empty()) {
    m_AdapterID = m_Connections.front().m_AdapterID;
    // For example, with connection connectivities a, b, b and network connectivity b, the second
    // connection's adapter is chosen. If no later connection matches, the first one's adapter
    // stays.
    for (std::size_t i = 1; i < m_Connections.size(); ++i) {
      if (m_Connections[i].m_Connectivity == m_Connectivity) {
        m_AdapterID = m_Connections[i].m_AdapterID;
        break;
      }
    }
  }
  return win::S_OK;
}

win::HRESULT VrlWinNLMNetwork::SetNetworkCategory(std::uint8_t category) {
  // Both checks come before any COM work, so a bad call never opens the manager.
  if (category == vwncUndef) {
    warning("VrlWinNLMNetwork.SetNetworkCategory.Check.fail toSet is vwncUndef]");
    return win::RPC_E_INVALID_PARAMETER;
  }
  if (m_NetID == win::GUID{}) {
    warning("VrlWinNLMNetwork.SetNetworkCategory.Check.fail m_NetID is GUID_NULL");
    return win::RPC_E_INVALID_PARAMETER;
  }
  open_nlm manager;
  std::shared_ptr<nlm::INetwork> network;
  win::HRESULT hr =
      find_in_manager(*this, manager, m_NetID, "VrlWinNLMNetwork.SetNetworkCategory", network);
  if (win::failed(hr)) return hr;
  hr = network->SetCategory(category);
  if (win::failed(hr)) {
    warning("VrlWinNLMNetwork.SetNetworkCategory.SetCategory.fail [hr:{:#x}]", hex(hr));
    return hr;
  }
  // The record changes only after the manager accepted the new category, so on failure it still
  // shows the old value.
  m_Category = category;
  return hr;
}

win::HRESULT VrlWinNLMNetwork::SetNetName(const wchar_t* name) {
  // Same order as SetNetworkCategory: check, look the network up by m_NetID, call the manager,
  // then update m_Name only on success.
  if (name == nullptr) {
    warning("VrlWinNLMNetwork.SetNetName.Check.fail newName is NULL");
    return win::RPC_E_INVALID_PARAMETER;
  }
  if (m_NetID == win::GUID{}) {
    warning("VrlWinNLMNetwork.SetNetName.Check.fail m_NetID is GUID_NULL");
    return win::RPC_E_INVALID_PARAMETER;
  }
  open_nlm manager;
  std::shared_ptr<nlm::INetwork> network;
  win::HRESULT hr =
      find_in_manager(*this, manager, m_NetID, "VrlWinNLMNetwork.SetNetName", network);
  if (win::failed(hr)) return hr;
  hr = network->SetName(name);
  if (win::failed(hr)) {
    warning("VrlWinNLMNetwork.SetNetName.SetName.fail [hr:{:#x}]", hex(hr));
    return hr;
  }
  m_Name = name;
  return hr;
}

void VrlWinNLMNetwork::dump(std::wstring& out) const {
  static constexpr const wchar_t* kCategory[] = {L"Public", L"Private", L"Domain"};
  static constexpr const wchar_t* kClass[] = {L"Identifying", L"Identified", L"Unidentified"};
  // Guards the index into kCategory; any category past vwncDomain prints "Undef" and "Unknown".
  const bool known_category = m_Category <= vwncDomain;
  out += L"Network:\n";
  AppendKeyValue(out, L"Name", m_Name, 1);
  AppendKeyValue(out, L"Description", m_Description, 1);
  AppendKeyValue(out, L"Guid", GuidToWString(m_NetID), 1);
  AppendKeyValue(out, L"Category", known_category ? kCategory[m_Category] : L"Undef", 1);
  AppendKeyValue(out, L"CategoryDesc", known_category ? kCategory[m_Category] : L"Unknown", 1);
  append_domain_type(out, m_DomainType, 1);
  // Classes 1 to 3 map to kClass[0..2]; for example, Reset's 1 prints "Identifying", and anything
  // else prints "Undef".
  AppendKeyValue(out, L"Class",
                 m_NetworkClass >= 1 && m_NetworkClass <= 3 ? kClass[m_NetworkClass - 1] : L"Undef",
                 1);
  append_connectivity(out, m_Connectivity, 1);
  for (const VrlWinNLMConnection& connection : m_Connections) connection.dump(out);
  AppendKeyValue(out, L"AdapterGuid", GuidToWString(m_AdapterID), 1);
}

// ---- VrlWinNLMManager --------------------------------------------------------------

VrlWinNLMManager::VrlWinNLMManager(std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "NLMManager") {}

// out is cleared first, so on a failure it holds the networks read before it. At the end it
// returns the result of the last Next, the one that yielded nothing, which the tests see as
// S_FALSE. A single network that fails to read aborts the whole list.
win::HRESULT VrlWinNLMManager::ListNetworks(std::vector<VrlWinNLMNetwork>& out,
                                            bool connected_only) {
  out.clear();
  open_nlm manager;
  if (win::failed(manager.result())) {
    warning("VrlWinNLMManager.ListNetworks.OpenNLM.fail [hr:{:#x}]", hex(manager.result()));
    return manager.result();
  }
  std::shared_ptr<nlm::IEnumNetworks> networks;
  win::HRESULT hr = manager->GetNetworks(
      connected_only ? nlm::NLM_ENUM_NETWORK_CONNECTED : nlm::NLM_ENUM_NETWORK_ALL, &networks);
  if (win::failed(hr) || !networks) {
    if (win::succeeded(hr)) hr = win::E_POINTER;
    warning("VrlWinNLMManager.ListNetworks.GetNetworks.fail [hr:{:#x}]", hex(hr));
    return hr;
  }
  constexpr std::uint32_t kBatch = 10;
  for (;;) {
    std::array<std::shared_ptr<nlm::INetwork>, kBatch> batch;
    std::uint32_t fetched = 0;
    hr = networks->Next(kBatch, batch.data(), &fetched);
    if (win::failed(hr)) {
      warning("VrlWinNLMManager.ListNetworks.Next.fail [hr:{:#x}]", hex(hr));
      return hr;
    }
    if (fetched == 0) return hr;
    // The i < kBatch test keeps a fetched count larger than the array from reading past it.
    for (std::uint32_t i = 0; i < fetched && i < kBatch; ++i) {
      VrlWinNLMNetwork record(logger());
      const win::HRESULT init = record.InitFromInterface(batch[i].get());
      // Each interface is released as soon as its record is filled, not when the batch goes out of
      // scope.
      batch[i].reset();
      if (win::failed(init)) {
        warning("VrlWinNLMManager.ListNetworks.InitFromInterface.fail [hr:{:#x}]", hex(init));
        return init;
      }
      out.push_back(std::move(record));
    }
  }
}

// out is assigned only after the record was read in full, so on failure the caller's object is
// left unchanged.
win::HRESULT VrlWinNLMManager::GetNetwork(VrlWinNLMNetwork& out, const win::GUID& id) {
  open_nlm manager;
  std::shared_ptr<nlm::INetwork> network;
  win::HRESULT hr = find_in_manager(*this, manager, id, "VrlWinNLMManager.GetNetwork", network);
  if (win::failed(hr)) return hr;
  VrlWinNLMNetwork record(logger());
  hr = record.InitFromInterface(network.get());
  if (win::failed(hr)) {
    warning("VrlWinNLMManager.GetNetwork.InitFromInterface.fail [hr:{:#x}]", hex(hr));
    return hr;
  }
  out = std::move(record);
  return hr;
}

}  // namespace vrl::nevo
