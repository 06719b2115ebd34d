#include "netenv/monitor/ip_helper_api_loader.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"

namespace vrl::nevo {
namespace {

using testing::FakeIpHelperBackend;
using testing::FakeWirelessLanBackend;

class IpHelperLoader : public ::testing::Test {
 protected:
  std::shared_ptr<FakeIpHelperBackend> backend = std::make_shared<FakeIpHelperBackend>();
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
    backend->set_resolver([&](MIB_IPNET_ROW2&) { return c.code; });
    MIB_IPNET_ROW2 row;
    bool found = false;
    std::string message;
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
      {0, {}, 232},                            // no adapters at all
      {0, {IP_ADAPTER_ADDRESSES{}}, -2},
  };
  for (const auto& c : cases) {
    backend->set_adapters(c.adapters, c.code);
    EXPECT_EQ(loader.get_adapters_addresses(std::nothrow).size(), c.thrown == -2 ? 1u : 0u);
    std::string message;
    EXPECT_EQ(thrown_code([&] { loader.get_adapters_addresses(); }, &message), c.thrown);
    if (c.thrown != -2) {
      EXPECT_EQ(message, "Failed to get adapters addresses");
    }
  }
}

TEST_F(IpHelperLoader, ForwardEntryNotFoundIsFalseOtherFailuresThrow) {
  MIB_IPFORWARD_ROW2 row;
  row.NextHop = ip::addr::from_string("10.0.0.1");
  EXPECT_FALSE(loader.get_ip_forward_entry(row));

  backend->fail_table_reads(1, win::ERROR_ACCESS_DENIED);
  std::string message;
  EXPECT_EQ(thrown_code([&] { loader.get_ip_forward_table(kAfUnspec); }, &message), 5);
  EXPECT_EQ(message, "Failed to get ip forward table");
}

TEST_F(IpHelperLoader, FailedRegistrationsThrowTheirCode) {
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
    auto fresh = std::make_shared<FakeIpHelperBackend>();
    ip_helper_api_loader l(nullptr, nullptr, fresh);
    fresh->set_resolver([&](MIB_IPNET_ROW2& row) {
      EXPECT_EQ(row.InterfaceLuid, 77u);
      row.PhysicalAddressLength = c.length;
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
  EXPECT_EQ(loader.convert_interface_luid_to_guid(6), win::GUID{});
}

TEST(WirelessLanLoader, WithoutNl80211TheLoaderIsEmpty) {
  wireless_lan_api_loader loader(nullptr, nullptr, nullptr);
  EXPECT_FALSE(loader.is_loaded());
  const auto handle = loader.open_handle();
  EXPECT_FALSE(handle);
  EXPECT_FALSE(loader.query_current_connection(handle, 1));
}

TEST(WirelessLanLoader, TheMachinesLoaderIsEmptyExactlyWithoutNl80211) {
  struct maker : wireless_lan_api_loader::factory {
  } make;
  const auto loader = make.create_wireless_lan_api_loader(nullptr, nullptr);
  platform::netlink::socket generic;
  ASSERT_EQ(generic.open(NETLINK_GENERIC), 0);
  std::uint16_t family = 0;
  const int error = platform::netlink::resolve_generic_family(generic, "nl80211", family);
  ASSERT_TRUE(error == 0 || error == ENOENT) << error;
  EXPECT_EQ(loader->is_loaded(), error == 0);
}

TEST(WirelessLanLoader, StoppedServiceGivesAHandleThatAsksNothing) {
  auto backend = std::make_shared<FakeWirelessLanBackend>();
  backend->open_code = win::ERROR_SERVICE_NOT_ACTIVE;
  wireless_lan_api_loader loader(nullptr, nullptr, backend);
  const auto handle = loader.open_handle();
  EXPECT_FALSE(handle);
  EXPECT_FALSE(loader.query_current_connection(handle, 1));
  EXPECT_EQ(backend->queries.load(), 0);

  backend->open_code = win::ERROR_ACCESS_DENIED;
  EXPECT_EQ(thrown_code([&] { loader.open_handle(); }), 5);
}

TEST(WirelessLanLoader, QueryFailuresGiveNoConnection) {
  auto backend = std::make_shared<FakeWirelessLanBackend>();
  wireless_lan_api_loader loader(nullptr, nullptr, backend);
  const auto handle = loader.open_handle();
  ASSERT_TRUE(handle);
  platform::netlink::wifi_connection connected;
  connected.ssid = "lab";
  for (const win::DWORD code : {0u, 232u, 1168u, 5023u, 5u}) {
    backend->answers[9] = {code, connected};
    const auto answer = loader.query_current_connection(handle, 9);
    EXPECT_EQ(answer.has_value(), code == 0) << code;
    if (answer) {
      EXPECT_EQ(answer->ssid, "lab");
    }
  }
}

}  // namespace
}  // namespace vrl::nevo
