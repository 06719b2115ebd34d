// The notifier over the system's components, in network namespaces of the
// test's own: veth pairs to a peer namespace, the Network List Manager
// played by the scripted backend, the connectivity check host an unused
// loopback port. Nothing leaves the namespaces.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "core/testing/temp_folder.h"
#include "netenv/monitor/adapter_network_event_notifier.h"
#include "netenv/monitor/mac_resolver.h"
#include "netenv/testing/fake_network_list.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

// Check host and echo targets on loopback, none of them answering.
void use_loopback_services(const vrl::testing::TempFolder& folder) {
  platform::set_services_settings_file(folder.write(
      "Support.ini", "[Services]\nConnectivityCheck=127.0.0.1:9\n"
                     "IPv4EchoTarget1=127.0.0.2\nIPv6EchoTarget1=::1\n"));
}

// The GUID the adapter manager gives an interface.
win::GUID adapter_guid_of(const char* name) {
  adapter_manager_options options;
  options.vpn = company_vpn_source{};
  struct system_adapters : adapter_manager::factory {} factory;
  auto resolver = std::make_shared<mac_resolver>(nullptr, nullptr);
  resolver->initialize();
  auto manager = factory.create(resolver, nullptr, nullptr, options);
  manager->start().unlock();
  const auto found = manager->find_adapter_by_luid(platform::netlink::interface_luid(6, ::if_nametoindex(name)));
  return found ? found->guid : win::GUID{};
}

TEST(NotifierRoot, StartsAndWalksItsProfilesOverTheSystemComponents) {
  vrl::testing::TempFolder folder;
  use_loopback_services(folder);
  platform::init_http_library();
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24"));
    CHECK_OR_RETURN(2, vrl::testing::ip("route add default via 10.1.0.2"));
    const win::GUID adapter_id = adapter_guid_of("vrl-a");
    CHECK_OR_RETURN(3, adapter_id != win::GUID{});

    testing::fake_network_list::installation nlm;
    testing::fake_network_list::network lab;
    lab.id.Data1 = 0x1ab;
    lab.name = L"lab";
    lab.connected = true;
    lab.category = 1;
    testing::fake_network_list::connection c;
    c.adapter_id = adapter_id;
    c.connection_id.Data1 = 0xc;
    c.network_id = lab.id;
    c.connected = true;
    lab.connections = {c};
    nlm->set_networks({lab});

    auto notifier = create_adapter_network_event_notifier(nullptr, nullptr);
    notifier->start().unlock();
    CHECK_OR_RETURN(4, notifier->is_started());
    std::vector<std::wstring> names;
    win::GUID connection_adapter{};
    std::string gateway;
    notifier->for_each_profile(
        [&](const network_profile& p) {
          names.push_back(p.network_friendly_name);
          if (!p.connections.empty()) connection_adapter = (*p.connections.begin())->adapter.guid;
          gateway = p.preferred_route_ipv4.gateway.to_string();
        },
        connectivity_e::NONE);
    CHECK_OR_RETURN(5, names == std::vector<std::wstring>{L"lab"});
    CHECK_OR_RETURN(6, connection_adapter == adapter_id);
    CHECK_OR_RETURN(7, gateway == "10.1.0.2");
    {
      const auto preferred = notifier->get_preferred_ipv4_profile();
      CHECK_OR_RETURN(8, preferred && preferred->network_id == lab.id);
      CHECK_OR_RETURN(9, notifier->find_adapter(adapter_id));
    }
    notifier.reset();
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
