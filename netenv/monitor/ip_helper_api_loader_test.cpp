/*
 * Checks how ip_helper_api_loader and wireless_lan_api_loader turn a backend's Win32-style codes
 * into results, empty answers or exceptions::error carrying that code and a fixed message. Each
 * IpHelperLoader test scripts a FakeIpHelperBackend that the fixture's loader shares, calls one
 * loader method, and compares the outcome. thrown_code folds "threw or returned" into a single
 * integer, so a table of cases can hold it. The wireless tests build their loaders over no
 * backend, over a FakeWirelessLanBackend, or through the factory. The factory's loader must be
 * loaded exactly when the kernel resolves the nl80211 generic netlink family.
 */
#include "netenv/monitor/ip_helper_api_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/exceptions.h"
#include "netenv/id_text.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "platform/netlink_socket.h"
#include "platform/thread_cancel.h"

namespace vrl::nevo {
namespace {

using testing::FakeIpHelperBackend;
using testing::FakeWirelessLanBackend;

class IpHelperLoader : public ::testing::Test {
 protected:
  std::shared_ptr<FakeIpHelperBackend> backend = std::make_shared<FakeIpHelperBackend>();
  // The loader holds the same backend pointer the tests script, so anything set on the fake after
  // construction still reaches the loader's calls.
  ip_helper_api_loader loader{nullptr, nullptr, backend};
};

// The code of the vrl::exceptions::error `call` throws; -2 when it returns.
template <typename Call>
int thrown_code(Call&& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const exceptions::error& e) {
    if (message) *message = e.what();
    return e.code();
  }
  // -2 stands apart from every expected code in this file, all of which are positive, so a case
  // can expect "no exception" in the same int column.
  return -2;
}

TEST_F(IpHelperLoader, NeighbourLookupCodesBecomeResultsOrErrors) {
  struct Case {
    win::DWORD code;
    bool found;
    int thrown;  // -2: no exception
  } const cases[] = {
      {0, true, -2},
      {win::ERROR_BAD_NET_NAME, false, -2},
      {win::ERROR_INVALID_PARAMETER, false, -2},
      {win::ERROR_NOT_FOUND, false, -2},
      {win::ERROR_ACCESS_DENIED, false, 5},
      {win::ERROR_GEN_FAILURE, false, 31},
  };
  for (const auto& c : cases) {
    // Each pass installs a resolver that answers that case's code, replacing the previous one on
    // the shared backend.
    backend->set_resolver([&](MIB_IPNET_ROW2&) { return c.code; });
    MIB_IPNET_ROW2 row;
    bool found = false;
    std::string message;
    // Codes meaning "no such neighbour" return false; others, such as ERROR_ACCESS_DENIED, throw
    // with the code (5 here). found then stays false because the assignment never runs.
    EXPECT_EQ(thrown_code([&] { found = loader.resolve_ip_net_entry(row); }, &message), c.thrown)
        << c.code;
    EXPECT_EQ(found, c.found) << c.code;
    if (c.thrown != -2) {
      EXPECT_EQ(message, "Failed to get ip net entry");
    }
  }
}

TEST_F(IpHelperLoader, AdapterListFailuresAreEmptyOrThrown) {
  struct Case {
    win::DWORD code;
    std::vector<IP_ADAPTER_ADDRESSES> adapters;
    int thrown;
  } const cases[] = {
      {win::ERROR_BUFFER_OVERFLOW, {}, 111},  // kept changing through every read
      {0, {}, 232},                           // no adapters at all
      {0, {IP_ADAPTER_ADDRESSES{}}, -2},
  };
  for (const auto& c : cases) {
    // Sets both the list the backend hands back and the code it answers with, for the two calls
    // below.
    backend->set_adapters(c.adapters, c.code);
    // The nothrow overload gives an empty list for both failure cases and the single adapter
    // otherwise, against the same scripted state as the throwing call.
    EXPECT_EQ(loader.get_adapters_addresses(std::nothrow).size(), c.thrown == -2 ? 1u : 0u);
    std::string message;
    // Success with zero adapters is an error too, not an empty result, just like a list that kept
    // changing (thrown as 111).
    EXPECT_EQ(thrown_code([&] { loader.get_adapters_addresses(); }, &message), c.thrown);
    if (c.thrown != -2) {
      EXPECT_EQ(message, "Failed to get adapters addresses");
    }
  }
}

// A manager's first listing, which a storm may keep changing, ends on the
// cancel of the thread reading it, however long its bound: error 995, also
// where the cancel cut a reading short (the adapters' list is otherwise
// empty after a failed reading).
TEST_F(IpHelperLoader, TheReadingThreadsCancelEndsAFirstListingThatKeepsChanging) {
  // Adapter reads keep reporting change, and the next 1 << 30 table reads fail with
  // ERROR_BUFFER_OVERFLOW, so neither first listing can settle within its ten-second bound before
  // the cancel.
  backend->keep_adapters_changing(-1, {IP_ADAPTER_ADDRESSES{}});
  backend->fail_table_reads(1 << 30, win::ERROR_BUFFER_OVERFLOW);
  struct Case {
    const char* what;
    std::function<void()> read;
    std::function<int()> reads;
  };
  const Case cases[] = {
      {"adapters", [&] { loader.first_adapters_addresses(std::chrono::seconds(10)); },
       [&] { return backend->adapter_reads(); }},
      {"routes", [&] { loader.first_ip_forward_table(kAfUnspec, std::chrono::seconds(10)); },
       [&] { return backend->table_reads(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = c.reads();
    // The cancel predicate turns true once three reads have happened since before. Exactly three
    // reads afterwards shows the loader stopped at its next step instead of reading again.
    const platform::scoped_thread_cancel cancel([&] { return c.reads() - before >= 3; });
    EXPECT_EQ(thrown_code(c.read), 995);
    EXPECT_EQ(c.reads() - before, 3);
  }
  backend->keep_adapters_changing(0, {});
  backend->set_adapters({}, win::ERROR_OPERATION_ABORTED);
  // With no cancel pending, an aborted reading counts as a plain failed one and gives an empty
  // list; only once the thread's cancel is set below does it become the 995 exception.
  EXPECT_TRUE(loader.first_adapters_addresses(std::chrono::seconds(10)).empty());
  const platform::scoped_thread_cancel cancel([] { return true; });
  EXPECT_EQ(thrown_code([&] { loader.first_adapters_addresses(std::chrono::seconds(10)); }), 995);
}

TEST_F(IpHelperLoader, ForwardEntryNotFoundIsFalseOtherFailuresThrow) {
  MIB_IPFORWARD_ROW2 row;
  row.NextHop = ip::addr::from_string("10.0.0.1");
  // The fake holds no routes, so an unmatched next hop returns false rather than throwing.
  EXPECT_FALSE(loader.get_ip_forward_entry(row));

  // A single failing read is enough for the one get_ip_forward_table call below.
  backend->fail_table_reads(1, win::ERROR_ACCESS_DENIED);
  std::string message;
  EXPECT_EQ(thrown_code([&] { loader.get_ip_forward_table(kAfUnspec); }, &message), 5);
  EXPECT_EQ(message, "Failed to get ip forward table");
}

TEST_F(IpHelperLoader, FailedRegistrationsThrowTheirCode) {
  // Three failing registrations cover the three notify_* calls that follow, so the fourth
  // registration succeeds.
  backend->fail_registrations(3, win::ERROR_NOT_ENOUGH_MEMORY);
  std::string message;
  EXPECT_EQ(thrown_code([&] { loader.notify_ip_interface_change(kAfUnspec, {}, false); }, &message),
            8);
  EXPECT_EQ(message, "Failed to register for ip interface change notifications");
  EXPECT_EQ(
      thrown_code([&] { loader.notify_unicast_ip_address_change(kAfUnspec, {}, false); }, &message),
      8);
  EXPECT_EQ(message, "Failed to register for unicast ip address change notifications");
  EXPECT_EQ(thrown_code([&] { loader.notify_route_change(kAfUnspec, {}, false); }), 8);

  int calls = 0;
  auto registration = loader.notify_route_change(
      kAfUnspec, [&](const MIB_IPFORWARD_ROW2&, MIB_NOTIFICATION_TYPE) { ++calls; }, false);
  EXPECT_TRUE(backend->fire_route({}, MibAddInstance));
  // Dropping the last copy of the registration cancels it. The fake's next fire finds no listener
  // and answers false, so calls stays at one.
  registration.reset();  // cancels
  EXPECT_FALSE(backend->fire_route({}, MibAddInstance));
  EXPECT_EQ(calls, 1);
}

TEST_F(IpHelperLoader, ResolveMacAnswersOnlyWhatFits) {
  struct Case {
    const char* address;
    win::DWORD code;
    std::uint32_t length;
    std::size_t expected;
    int calls;
  } const cases[] = {
      {"", 0, 6, 0, 0},  // no family: the backend is not asked
      {"10.0.0.1", 0, 6, 6, 1},
      {"10.0.0.1", 0, 32, 32, 1},
      {"10.0.0.1", 0, 33, 0, 1},  // longer than any physical address we keep
      {"fd00::1", win::ERROR_BAD_NET_NAME, 6, 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh backend per case keeps resolve_calls counting only that case's calls.
    auto fresh = std::make_shared<FakeIpHelperBackend>();
    ip_helper_api_loader l(nullptr, nullptr, fresh);
    fresh->set_resolver([&](MIB_IPNET_ROW2& row) {
      EXPECT_EQ(row.InterfaceLuid, 77u);
      row.PhysicalAddressLength = c.length;
      // All 32 bytes are filled, so any accepted length has data to copy. The resolver also checks
      // that the LUID given to resolve_mac, 77, reached the row.
      for (std::uint8_t i = 0; i < 32; ++i) row.PhysicalAddress[i] = i;
      return c.code;
    });
    const auto mac = l.resolve_mac(ip::addr::from_string(c.address), 77);
    EXPECT_EQ(mac.size(), c.expected) << c.address << " " << c.length;
    EXPECT_EQ(fresh->resolve_calls(), c.calls) << c.address;
  }
}

TEST_F(IpHelperLoader, UnknownLuidGivesTheZeroGuid) {
  const win::GUID guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  backend->set_guid(5, guid);
  EXPECT_EQ(loader.convert_interface_luid_to_guid(5), guid);
  // A LUID the fake has no GUID for converts to a default GUID instead of throwing.
  EXPECT_EQ(loader.convert_interface_luid_to_guid(6), win::GUID{});
}

TEST_F(IpHelperLoader, InterfaceTableAndEntry) {
  MIB_IPINTERFACE_ROW v4;
  v4.Family = kAfInet;
  v4.InterfaceLuid = 7;
  v4.InterfaceIndex = 3;
  v4.NlMtu = 1400;
  v4.Connected = true;
  MIB_IPINTERFACE_ROW v6 = v4;
  v6.Family = kAfInet6;
  v6.ForwardingEnabled = true;
  backend->set_interfaces({v4, v6});
  EXPECT_EQ(loader.get_ip_interface_table(kAfUnspec).size(), 2u);
  ASSERT_EQ(loader.get_ip_interface_table(kAfInet6).size(), 1u);
  EXPECT_TRUE(loader.get_ip_interface_table(kAfInet6)[0].ForwardingEnabled);

  // An entry starts from the defaults and is named by family and LUID.
  MIB_IPINTERFACE_ROW row = v6;
  // The reset clears the fields copied from v6 (family, LUID, MTU), so only what is set next names
  // the interface.
  loader.initialize_ip_interface_entry(row);
  EXPECT_EQ(row.Family, kAfUnspec);
  EXPECT_EQ(row.InterfaceLuid, 0u);
  EXPECT_EQ(row.NlMtu, 0u);
  row.Family = kAfInet;
  row.InterfaceLuid = 7;
  // Family kAfInet with LUID 7 selects the v4 row, whose MTU and Connected flag are copied back
  // into row.
  EXPECT_TRUE(loader.get_ip_interface_entry(row));
  EXPECT_EQ(row.NlMtu, 1400u);
  EXPECT_TRUE(row.Connected);
  row.InterfaceLuid = 8;
  EXPECT_FALSE(loader.get_ip_interface_entry(row));  // no such interface

  // One failure code on the interfaces makes both the table and the single-entry lookup throw,
  // each with its own message.
  backend->set_interfaces({}, win::ERROR_ACCESS_DENIED);
  std::string message;
  EXPECT_EQ(thrown_code([&] { loader.get_ip_interface_table(kAfUnspec); }, &message), 5);
  EXPECT_EQ(message, "Failed to get ip interface table");
  EXPECT_EQ(thrown_code([&] { loader.get_ip_interface_entry(row); }, &message), 5);
  EXPECT_EQ(message, "Failed to get ip interface entry");
}

TEST_F(IpHelperLoader, ANeighbourAskedForWithoutWaiting) {
  struct Case {
    win::DWORD code;
    std::uint32_t length;
    neighbour_request expected;
    int thrown;
  } const cases[] = {
      {0, 6, neighbour_request::known, -2},
      {0, 33, neighbour_request::failed, -2},  // longer than any physical address we keep
      {win::ERROR_IO_PENDING, 0, neighbour_request::asked, -2},
      {win::ERROR_BAD_NET_NAME, 0, neighbour_request::failed, -2},
      {win::ERROR_NOT_FOUND, 0, neighbour_request::failed, -2},
      {win::ERROR_GEN_FAILURE, 0, neighbour_request::failed, 31},
  };
  for (const auto& c : cases) {
    backend->set_resolver([&](MIB_IPNET_ROW2& row) {
      row.PhysicalAddressLength = c.length;
      return c.code;
    });
    ip::macaddr_lite mac;
    // Preset to failed, so the throwing case leaves it at failed: the assignment never runs there.
    neighbour_request got = neighbour_request::failed;
    EXPECT_EQ(
        thrown_code([&] { got = loader.request_mac(ip::addr::from_string("10.0.0.1"), 1, mac); }),
        c.thrown)
        << c.code;
    EXPECT_EQ(got, c.expected) << c.code;
    // The MAC is filled only when known, with the resolver's length. ERROR_IO_PENDING means the
    // request went out and the answer comes later, so mac stays empty.
    EXPECT_EQ(mac.size(), c.expected == neighbour_request::known ? c.length : 0u) << c.code;
  }
}

TEST(WirelessLanLoader, WithoutNl80211TheLoaderIsEmpty) {
  // Over a null backend, the loader reports itself unloaded and answers each query empty instead
  // of throwing.
  wireless_lan_api_loader loader(nullptr, nullptr, nullptr);
  EXPECT_FALSE(loader.is_loaded());
  const auto handle = loader.open_handle(kWlanClientVersion, nullptr);
  EXPECT_FALSE(handle);
  EXPECT_FALSE(loader.query_interface(handle, {}, wlan_intf_opcode_current_connection));
  EXPECT_TRUE(loader.get_network_bss_list(handle, {}, nullptr, nullptr, false).empty());
}

TEST(WirelessLanLoader, TheMachinesLoaderIsEmptyExactlyWithoutNl80211) {
  // An empty subclass uses the factory's own create_wireless_lan_api_loader unchanged.
  struct maker : wireless_lan_api_loader::factory {
  } make;
  const auto loader = make.create_wireless_lan_api_loader(nullptr, nullptr);
  platform::netlink::socket generic;
  ASSERT_EQ(generic.open(NETLINK_GENERIC), 0);
  std::uint16_t family = 0;
  const int error = platform::netlink::resolve_generic_family(generic, "nl80211", family);
  ASSERT_TRUE(error == 0 || error == ENOENT) << error;
  // ENOENT means the kernel has no nl80211 family, and any other error stops the test. The loader
  // must be loaded exactly when resolution succeeded.
  EXPECT_EQ(loader->is_loaded(), error == 0);
}

TEST(WirelessLanLoader, AStoppedServiceGivesAHandleThatAsksNothing) {
  auto backend = std::make_shared<FakeWirelessLanBackend>();
  // A service that is not active gives an empty handle instead of an error. Queries on that handle
  // never reach the backend, while enum_interfaces on it throws.
  backend->open_code = win::ERROR_SERVICE_NOT_ACTIVE;
  wireless_lan_api_loader loader(nullptr, nullptr, backend);
  std::uint32_t negotiated = 0;
  const auto handle = loader.open_handle(kWlanClientVersion, &negotiated);
  EXPECT_FALSE(handle);
  EXPECT_FALSE(loader.query_interface(handle, {}, wlan_intf_opcode_current_connection));
  DOT11_BSS_TYPE type = dot11_BSS_type_any;
  EXPECT_TRUE(loader.get_network_bss_list(handle, {}, nullptr, &type, false).empty());
  EXPECT_EQ(backend->queries.load() + backend->bss_queries.load(), 0);
  std::string message;
  EXPECT_EQ(thrown_code([&] { loader.enum_interfaces(handle); }, &message), 6);
  EXPECT_EQ(message, "Failed to enum wlan interfaces");

  // Any other open failure throws with its code.
  backend->open_code = win::ERROR_ACCESS_DENIED;
  EXPECT_EQ(thrown_code([&] { loader.open_handle(kWlanClientVersion, nullptr); }, &message), 5);
  EXPECT_EQ(message, "Failed to open wlan handle");
}

TEST(WirelessLanLoader, EnumQueryAndBssListAreEachTheirOwnCall) {
  auto backend = std::make_shared<FakeWirelessLanBackend>();
  wireless_lan_api_loader loader(nullptr, nullptr, backend);
  std::uint32_t negotiated = 0;
  const auto handle = loader.open_handle(5, &negotiated);
  ASSERT_TRUE(handle);
  // The loader asked for version 5, but the negotiated value it reports is kWlanClientVersion.
  EXPECT_EQ(negotiated, kWlanClientVersion);

  const win::GUID guid{9, 0, 0, {}};
  WLAN_INTERFACE_INFO info;
  info.InterfaceGuid = guid;
  info.isState = wlan_interface_state_connected;
  backend->interfaces = {info};
  ASSERT_EQ(loader.enum_interfaces(handle).size(), 1u);
  EXPECT_EQ(loader.enum_interfaces(handle)[0].InterfaceGuid, guid);
  backend->enum_code = win::ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(thrown_code([&] { loader.enum_interfaces(handle); }), 8);

  testing::FakeWirelessLanBackend::answer a;
  a.connection.wlanAssociationAttributes.dot11Ssid.uSSIDLength = 3;
  WLAN_BSS_ENTRY bss;
  bss.lRssi = -40;
  a.bss = {bss};
  struct Case {
    win::DWORD code;
    bool answered;
  } const query_cases[] = {{0, true}, {232, false}, {1168, false}, {5023, false}, {5, false}};
  for (const auto& c : query_cases) {
    a.code = c.code;
    // Answers are keyed by the GUID's string form, so storing a again replaces the previous case's
    // answer.
    backend->answers[guid_to_string(guid)] = a;
    EXPECT_EQ(loader.query_interface(handle, guid, wlan_intf_opcode_current_connection).has_value(),
              c.answered)
        << c.code;
  }
  // Another opcode is not asked for.
  const int asked = backend->queries.load();
  // An opcode other than wlan_intf_opcode_current_connection is refused before the backend is
  // asked, as the unchanged query count shows.
  EXPECT_FALSE(loader.query_interface(handle, guid, 6));
  EXPECT_EQ(backend->queries.load(), asked);

  const Case bss_cases[] = {{0, true}, {1168, false}, {87, false}, {5, false}};
  for (const auto& c : bss_cases) {
    a.bss_code = c.code;
    backend->answers[guid_to_string(guid)] = a;
    EXPECT_EQ(loader.get_network_bss_list(handle, guid, nullptr, nullptr, false).size(),
              c.answered ? 1u : 0u)
        << c.code;
  }
  // A null type pointer reaches the backend as dot11_BSS_type_any.
  EXPECT_EQ(backend->last_type, dot11_BSS_type_any);  // no type given: any
}

}  // namespace
}  // namespace vrl::nevo
