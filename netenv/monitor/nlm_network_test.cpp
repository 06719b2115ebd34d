/*
 * Tests the Network List Manager records against fake_network_list, whose `installation` in the
 * NlmAccess fixture holds the networks the manager lists, the calls made to fail and the writes
 * and flags received. The helpers derive every GUID from a small number, so each expected id can
 * be computed inside the test. The dump tests set record fields by hand and compare the text form
 * exactly. The NlmAccess tests load networks into `fake`, read them back through VrlWinNLMManager
 * or InitFromInterface, and check the results, what a failure leaves behind and what the setters
 * write. The last test removes the backend and restores it at the end.
 */
#include "netenv/monitor/nlm_network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netenv/testing/fake_network_list.h"

namespace vrl::nevo {
namespace {

using testing::fake_network_list;
namespace nlm = platform::nlm;

// GUIDs differ only in their first field, so network_guid(1), network_guid(0xA1) and
// network_guid(0xC1) never collide and any expected id is easy to rebuild.
win::GUID network_guid(std::uint32_t n) {
  return win::GUID{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// Connection n gets adapter 0xA0+n and connection id 0xC0+n, so n = 2 gives adapter
// network_guid(0xA2). It is marked connected and belongs to network 1 by default, which matches
// network_of(1, ...).
fake_network_list::connection connection_of(std::uint32_t n, std::uint32_t connectivity,
                                            std::uint32_t network = 1) {
  fake_network_list::connection c;
  c.adapter_id = network_guid(0xA0 + n);
  c.connection_id = network_guid(0xC0 + n);
  c.connectivity = connectivity;
  c.connected = true;
  c.network_id = network_guid(network);
  return c;
}

// Each network starts with connectivity 0x40 and times {10, 20} and {30, 40}, which
// RecordCarriesEveryField reads back as the low and high FILETIME halves. The description repeats
// the name unless a test overrides it.
fake_network_list::network network_of(std::uint32_t n, std::wstring name, bool connected = true) {
  fake_network_list::network w;
  w.id = network_guid(n);
  w.name = std::move(name);
  w.description = w.name;
  w.connectivity = 0x40;
  w.connected = connected;
  w.created = {10, 20};
  w.last_connected = {30, 40};
  return w;
}

// The all-zero text is the AdapterGuid line of the dump goldens. The second case checks upper-case
// letters and that each byte keeps two digits, so 0 prints as 00.
TEST(GuidToWString, IsBracedUpperCase) {
  EXPECT_EQ(GuidToWString({}), L"{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(GuidToWString({0xabcdef01, 0x2345, 0x6789, {0xab, 0xcd, 0xef, 0, 1, 2, 3, 0xfe}}),
            L"{ABCDEF01-2345-6789-ABCD-EF00010203FE}");
}

// The goldens fix the layout: network fields sit at depth 1 and a connection's fields at depth 3.
// Connectivity is either one flag padded onto its own line followed by an empty line, or a header
// with each flag on its own deeper line.
TEST(VrlWinNLMNetworkDump, WritesEachFormAsGolden) {
  const std::wstring zero = L"{00000000-0000-0000-0000-000000000000}";
  const std::wstring id = GuidToWString(network_guid(1));
  struct NetworkCase {
    const char* what;
    std::uint8_t category;
    std::int32_t domain_type;
    std::uint32_t connectivity;
    bool with_connection;
    std::wstring expected;
  };
  const std::wstring head =
      L"Network:\n   Name: Home\n   Description: Home net\n   Guid: " + id + L"\n";
  // Value 0 prints as the single word None, while 0x8 sets no listed bit and gives a header with
  // nothing under it. Category 7 prints as Undef/Unknown, and domain type 5 drops the DomainType
  // line entirely.
  const NetworkCase cases[] = {
      {"one flag, as the example", 0, 0, 0x40, false,
       head +
           L"   Category: Public\n   CategoryDesc: Public\n   DomainType: NoDomain\n"
           L"   Class: Identified\n   Connectivity:       IPv4Internet\n\n"
           L"   AdapterGuid: " +
           zero + L"\n"},
      {"none is one flag", 1, 1, 0, false,
       head +
           L"   Category: Private\n   CategoryDesc: Private\n"
           L"   DomainType: DomainNotAuthenticated\n   Class: Identified\n"
           L"   Connectivity:       None\n\n   AdapterGuid: " +
           zero + L"\n"},
      {"two flags are a block", 2, 2, 0x41, false,
       head +
           L"   Category: Domain\n   CategoryDesc: Domain\n"
           L"   DomainType: AuthenticatedDomain\n   Class: Identified\n"
           L"   Connectivity:\n      NoIPv4Traffic\n      IPv4Internet\n"
           L"   AdapterGuid: " +
           zero + L"\n"},
      {"no listed bit is an empty block", 0, 0, 0x8, false,
       head +
           L"   Category: Public\n   CategoryDesc: Public\n   DomainType: NoDomain\n"
           L"   Class: Identified\n   Connectivity:\n   AdapterGuid: " +
           zero + L"\n"},
      {"category 7 and domain type 5", 7, 5, 0x40, false,
       head +
           L"   Category: Undef\n   CategoryDesc: Unknown\n   Class: Identified\n"
           L"   Connectivity:       IPv4Internet\n\n   AdapterGuid: " +
           zero + L"\n"},
      {"with a connection", 0, 0, 0x240, true,
       head +
           L"   Category: Public\n   CategoryDesc: Public\n   DomainType: NoDomain\n"
           L"   Class: Identified\n   Connectivity:\n      IPv4Internet\n      IPv6LocalNet\n"
           L"      Connection:\n         Id: " +
           GuidToWString(network_guid(0xC1)) + L"\n         AdapterGUID: " +
           GuidToWString(network_guid(0xA1)) + L"\n         NetworkGUID: " + id +
           L"\n         DomainType: NoDomain\n"
           L"         Connectivity:             IPv4Internet\n\n"
           L"         IsConnected: 1\n         IsConnectedToInternet: 0\n"
           L"   AdapterGuid: " +
           GuidToWString(network_guid(0xA1)) + L"\n"},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.what);
    VrlWinNLMNetwork n;
    n.m_NetID = network_guid(1);
    n.m_Name = L"Home";
    n.m_Description = L"Home net";
    n.m_Category = c.category;
    n.m_DomainType = c.domain_type;
    // Class 2 prints as Identified in every case; ClassNames covers the other values.
    n.m_NetworkClass = 2;
    n.m_Connectivity = c.connectivity;
    // In the last case 0x240 sets two listed bits, so the network's connectivity is a block, while
    // the connection's 0x40 alone stays on one line. m_AdapterID is set to match, so the final
    // AdapterGuid line shows 0xA1 instead of zeros.
    if (c.with_connection) {
      VrlWinNLMConnection k;
      k.m_ConnectionID = network_guid(0xC1);
      k.m_AdapterID = network_guid(0xA1);
      k.m_NetworkID = network_guid(1);
      k.m_Connectivity = 0x40;
      k.m_IsConnected = true;
      n.m_Connections.push_back(k);
      n.m_AdapterID = network_guid(0xA1);
    }
    // Starting from existing text checks that dump appends instead of replacing.
    std::wstring out = L"before\n";
    n.dump(out);
    EXPECT_EQ(out, L"before\n" + c.expected);
  }
}

// Only 1 to 3 have names; 0 and 4 both print as Undef.
TEST(VrlWinNLMNetworkDump, ClassNames) {
  for (const auto& [value, word] :
       std::vector<std::pair<std::int32_t, std::wstring>>{{1, L"Identifying"},
                                                          {2, L"Identified"},
                                                          {3, L"Unidentified"},
                                                          {0, L"Undef"},
                                                          {4, L"Undef"}}) {
    VrlWinNLMNetwork n;
    n.m_NetworkClass = value;
    std::wstring out;
    n.dump(out);
    EXPECT_NE(out.find(L"   Class: " + word + L"\n"), std::wstring::npos) << value;
  }
}

class NlmAccess : public ::testing::Test {
 protected:
  fake_network_list::installation fake;

  // Lists every network and returns the first, or a default record when none came back; the
  // listing's result goes out through `result`.
  VrlWinNLMNetwork list_one(win::HRESULT* result) {
    VrlWinNLMManager manager;
    std::vector<VrlWinNLMNetwork> out;
    *result = manager.ListNetworks(out, false);
    return out.empty() ? VrlWinNLMNetwork() : out.front();
  }
};

// A null interface still resets the record, so the name set before is gone and category and class
// are back at their constructed 255 and 1.
TEST_F(NlmAccess, InitFromInterfaceNullIsInvalidArgumentAndLeavesTheRecordEmpty) {
  VrlWinNLMNetwork n;
  n.m_Name = L"old";
  EXPECT_EQ(n.InitFromInterface(nullptr), win::E_INVALIDARG);
  EXPECT_TRUE(n.m_Name.empty());
  EXPECT_EQ(n.m_Category, vwncUndef);
  EXPECT_EQ(n.m_NetworkClass, 1);
}

// Each case fails one call with kFail and checks what the record keeps. Network calls keep
// whatever was read before them: GetCategory failing leaves category 255, get_IsConnected failing
// keeps category 1. Any connection failure resets everything. GetTimeCreatedAndConnected failing
// keeps the connection, so the times are read after the connections.
TEST_F(NlmAccess, InitFromInterfaceFailurePaths) {
  constexpr win::HRESULT kFail = static_cast<win::HRESULT>(0x80041234);
  struct NetworkCase {
    const char* fail;       // a call of the network, or "conn:<call>" of its connection
    win::HRESULT expected;  // of the listing
    bool id_kept;
    bool name_kept;
    std::uint8_t category;
    bool connections_kept = false;
  };
  const NetworkCase cases[] = {
      {"GetNetworkId", kFail, false, false, vwncUndef},
      {"GetName", kFail, true, false, vwncUndef},
      {"GetDescription", kFail, true, true, vwncUndef},
      {"QueryPropertyBag", kFail, true, true, vwncUndef},
      {"GetConnectivity", kFail, true, true, vwncUndef},
      {"GetCategory", kFail, true, true, vwncUndef},
      {"get_IsConnected", kFail, true, true, 1},
      {"GetNetworkConnections", kFail, true, true, 1},
      {"GetTimeCreatedAndConnected", kFail, true, true, 1, true},
      {"conn:GetNetwork", kFail, false, false, vwncUndef},
      {"conn:GetNetworkId", kFail, false, false, vwncUndef},
      {"conn:GetConnectivity", kFail, false, false, vwncUndef},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.fail);
    auto n = network_of(1, L"Home");
    n.category = 1;
    n.connections = {connection_of(1, 0x40)};
    const std::string name = c.fail;
    // A "conn:" prefix targets the rest of the name on the single connection. For example,
    // "conn:GetNetworkId" fails GetNetworkId on connection 1.
    if (name.starts_with("conn:"))
      n.connections[0].fail[name.substr(5)] = kFail;
    else
      n.fail[name] = kFail;
    fake->set_networks({n});

    // The listing stops at the failure: check the record directly too.
    VrlWinNLMManager manager;
    std::vector<VrlWinNLMNetwork> out;
    // The failing network ends the listing before it is appended, so `out` stays empty.
    EXPECT_EQ(manager.ListNetworks(out, false), c.expected);
    EXPECT_TRUE(out.empty());

    // Calling InitFromInterface directly on the network fetched by id exposes the partial record
    // that the listing never appends.
    VrlWinNLMNetwork record;
    std::shared_ptr<nlm::INetworkListManager> m;
    ASSERT_EQ(nlm::create_network_list_manager(&m), 0);
    std::shared_ptr<nlm::INetwork> object;
    ASSERT_EQ(m->GetNetwork(network_guid(1), &object), 0);
    EXPECT_EQ(record.InitFromInterface(object.get()), kFail);
    EXPECT_EQ(record.m_NetID == network_guid(1), c.id_kept);
    EXPECT_EQ(record.m_Name == L"Home", c.name_kept);
    EXPECT_EQ(record.m_Category, c.category);
    EXPECT_EQ(record.m_Connections.size(), c.connections_kept ? 1u : 0u);
  }
}

// A missing property bag fails with E_INVALIDARG. A bag without the class property is not an
// error: the class keeps its constructed 1 and reading goes on to the category.
TEST_F(NlmAccess, MissingBagOrClassProperty) {
  auto no_bag = network_of(1, L"A");
  no_bag.has_bag = false;
  auto no_class = network_of(2, L"B");
  no_class.network_class.reset();
  no_class.category = 1;

  fake->set_networks({no_bag});
  win::HRESULT hr = 0;
  list_one(&hr);
  EXPECT_EQ(hr, win::E_INVALIDARG);

  fake->set_networks({no_class});
  const VrlWinNLMNetwork n = list_one(&hr);
  EXPECT_EQ(hr, win::S_FALSE);
  EXPECT_EQ(n.m_Name, L"B");
  EXPECT_EQ(n.m_NetworkClass, 1);
  EXPECT_EQ(n.m_Category, 1);
}

TEST_F(NlmAccess, RecordCarriesEveryField) {
  auto w = network_of(1, L"Home");
  w.description = L"Desc";
  w.domain_type = 2;
  w.network_class = 3;
  w.category = 2;
  w.internet = true;
  auto c = connection_of(1, 0x40);
  c.domain_type = 1;
  c.internet = true;
  w.connections = {c};
  fake->set_networks({w});
  win::HRESULT hr = 0;
  const VrlWinNLMNetwork n = list_one(&hr);
  ASSERT_EQ(hr, win::S_FALSE);
  EXPECT_EQ(n.m_NetID, network_guid(1));
  EXPECT_EQ(n.m_Description, L"Desc");
  EXPECT_EQ(n.m_DomainType, 2);
  EXPECT_EQ(n.m_NetworkClass, 3);
  EXPECT_EQ(n.m_Category, 2);
  EXPECT_TRUE(n.m_IsConnected);
  EXPECT_TRUE(n.m_IsConnectedToInternet);
  EXPECT_EQ(n.m_TimeCreated.dwLowDateTime, 10u);
  EXPECT_EQ(n.m_TimeCreated.dwHighDateTime, 20u);
  EXPECT_EQ(n.m_TimeConnected.dwLowDateTime, 30u);
  EXPECT_EQ(n.m_TimeConnected.dwHighDateTime, 40u);
  ASSERT_EQ(n.m_Connections.size(), 1u);
  const VrlWinNLMConnection& k = n.m_Connections[0];
  EXPECT_EQ(k.m_ConnectionID, network_guid(0xC1));
  EXPECT_EQ(k.m_NetworkID, network_guid(1));
  EXPECT_EQ(k.m_DomainType, 1);
  EXPECT_TRUE(k.m_IsConnected);
  EXPECT_TRUE(k.m_IsConnectedToInternet);
}

// The first connection sets m_AdapterID untested. The first later connection whose connectivity
// equals the network's 0x40 replaces it and ends the search. Trace {0x1, 0x1, 0x40, 0x40}: A1 is
// set, 2 differs, 3 matches and sets A3, and 4 is never reached.
TEST_F(NlmAccess, AdapterIdRule) {
  struct NetworkCase {
    const char* what;
    std::vector<std::uint32_t> connectivities;  // of connections 1, 2, 3
    std::uint32_t expected;                     // connection number, 0 for none
  };
  const NetworkCase cases[] = {
      {"no connection", {}, 0},
      {"both match: the second", {0x40, 0x40}, 2},
      {"second differs: the first", {0x40, 0x1}, 1},
      {"first is not tested", {0x1, 0x1}, 1},
      {"first later match wins", {0x1, 0x1, 0x40, 0x40}, 3},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = network_of(1, L"Home");
    for (std::uint32_t i = 0; i < c.connectivities.size(); ++i)
      w.connections.push_back(connection_of(i + 1, c.connectivities[i]));
    fake->set_networks({w});
    win::HRESULT hr = 0;
    const VrlWinNLMNetwork n = list_one(&hr);
    ASSERT_EQ(hr, win::S_FALSE);
    EXPECT_EQ(n.m_AdapterID, c.expected == 0 ? win::GUID{} : network_guid(0xA0 + c.expected));
  }
}

// 23 networks with the odd ones connected: the connected-only listing yields 12 and the full one
// all 23 in their listed order.
TEST_F(NlmAccess, ListNetworksAsksForConnectedOrAllAndReadsInBatches) {
  std::vector<fake_network_list::network> all;
  for (std::uint32_t i = 1; i <= 23; ++i)
    all.push_back(network_of(i, L"N" + std::to_wstring(i), i % 2 == 1));
  fake->set_networks(all);
  VrlWinNLMManager manager;
  std::vector<VrlWinNLMNetwork> out;
  EXPECT_EQ(manager.ListNetworks(out, true), win::S_FALSE);
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(manager.ListNetworks(out, false), win::S_FALSE);
  ASSERT_EQ(out.size(), 23u);
  for (std::uint32_t i = 0; i < 23; ++i) EXPECT_EQ(out[i].m_NetID, network_guid(i + 1));
  // GetNetworks received flag 1 for the connected-only listing and 3 for the full one.
  EXPECT_EQ(fake->get_networks_flags(), (std::vector<std::int32_t>{1, 3}));

  // An empty list still returns S_FALSE, and the 23 records from before are emptied.
  fake->set_networks({});
  EXPECT_EQ(manager.ListNetworks(out, false), win::S_FALSE);
  EXPECT_TRUE(out.empty());
}

TEST_F(NlmAccess, ListingFailuresEmptyTheVector) {
  fake->set_networks({network_of(1, L"A")});
  // Whether creating the manager, GetNetworks or Next fails, that code is returned and the three
  // preset records are gone, because ListNetworks empties `out` first.
  for (const char* call : {"Create", "GetNetworks", "Next"}) {
    SCOPED_TRACE(call);
    fake->set_manager_failures({{call, win::E_FAIL}});
    VrlWinNLMManager manager;
    std::vector<VrlWinNLMNetwork> out(3);
    EXPECT_EQ(manager.ListNetworks(out, false), win::E_FAIL);
    EXPECT_TRUE(out.empty());
  }
}

// Network A is kept, B fails on GetName and ends the listing, and C is never read.
TEST_F(NlmAccess, ListingKeepsTheRecordsBeforeAFailingOne) {
  auto bad = network_of(2, L"B");
  bad.fail["GetName"] = win::E_FAIL;
  fake->set_networks({network_of(1, L"A"), bad, network_of(3, L"C")});
  VrlWinNLMManager manager;
  std::vector<VrlWinNLMNetwork> out;
  EXPECT_EQ(manager.ListNetworks(out, false), win::E_FAIL);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].m_Name, L"A");
}

TEST_F(NlmAccess, GetNetworkAssignsOnlyOnSuccess) {
  fake->set_networks({network_of(1, L"A")});
  VrlWinNLMManager manager;
  VrlWinNLMNetwork out;
  out.m_Name = L"untouched";
  // An unknown id gives E_UNEXPECTED and leaves the caller's record untouched; a known id replaces
  // it.
  EXPECT_EQ(manager.GetNetwork(out, network_guid(9)), win::E_UNEXPECTED);
  EXPECT_EQ(out.m_Name, L"untouched");
  EXPECT_EQ(manager.GetNetwork(out, network_guid(1)), 0);
  EXPECT_EQ(out.m_Name, L"A");
}

// A zero id, category 255 or a null name is refused before any manager is created, so
// manager_creations stays 0. Valid calls write once each, in order, and update the field.
TEST_F(NlmAccess, SettersCheckBeforeAnyCallAndFollowOnSuccess) {
  fake->set_networks({network_of(1, L"A")});
  VrlWinNLMNetwork zero;
  EXPECT_EQ(zero.SetNetworkCategory(1), win::RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(zero.SetNetName(L"x"), win::RPC_E_INVALID_PARAMETER);
  VrlWinNLMNetwork n;
  n.m_NetID = network_guid(1);
  EXPECT_EQ(n.SetNetworkCategory(vwncUndef), win::RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(n.SetNetName(nullptr), win::RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(fake->manager_creations(), 0);

  EXPECT_EQ(n.SetNetworkCategory(1), 0);
  EXPECT_EQ(n.m_Category, 1);
  EXPECT_EQ(n.SetNetName(L"Renamed"), 0);
  EXPECT_EQ(n.m_Name, L"Renamed");
  EXPECT_EQ(fake->writes(), (std::vector<std::wstring>{L"category:1", L"name:Renamed"}));

  auto refusing = network_of(1, L"A");
  refusing.fail["SetName"] = win::E_ACCESSDENIED;
  refusing.fail["SetCategory"] = win::E_ACCESSDENIED;
  fake->set_networks({refusing});
  // A refused write passes its code through and leaves the field at its last successful value.
  EXPECT_EQ(n.SetNetworkCategory(0), win::E_ACCESSDENIED);
  EXPECT_EQ(n.m_Category, 1);
  EXPECT_EQ(n.SetNetName(L"Other"), win::E_ACCESSDENIED);
  EXPECT_EQ(n.m_Name, L"Renamed");

  VrlWinNLMNetwork missing;
  missing.m_NetID = network_guid(7);
  // An id that is not in the list gives E_UNEXPECTED from the setter too.
  EXPECT_EQ(missing.SetNetworkCategory(1), win::E_UNEXPECTED);
}

// With no backend, creating the manager fails with REGDB_E_CLASSNOTREG, which the listing (after
// emptying `out`) and a setter both return. The previous backend is restored so later tests see
// `fake` again.
TEST(NlmWithoutBackend, EveryCallAnswersClassNotRegistered) {
  const auto previous = nlm::set_network_list_backend(nullptr);
  VrlWinNLMManager manager;
  std::vector<VrlWinNLMNetwork> out(1);
  EXPECT_EQ(manager.ListNetworks(out, false), win::REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(out.empty());
  VrlWinNLMNetwork n;
  n.m_NetID = network_guid(1);
  EXPECT_EQ(n.SetNetName(L"x"), win::REGDB_E_CLASSNOTREG);
  nlm::set_network_list_backend(previous);
}

}  // namespace
}  // namespace vrl::nevo
