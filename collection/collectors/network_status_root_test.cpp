// The networkStatus job over the system's notifier and the Network List
// Manager stand-in, in a private network namespace joined by a veth pair to
// a router namespace. The connectivity check host is an unused loopback
// port: nothing leaves the namespaces.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collection/collectors/network_status.h"
#include "collection/testing/health_package.h"
#include "core/testing/temp_folder.h"
#include "netenv/nlm_standin.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/netlink_neighbour.h"
#include "platform/network_list.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/registry_testing.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

TEST(NetworkStatusRoot, TheSystemsNotifierListsTheAdapterItsAddressAndItsGateway) {
  testing::TempFolder folder;
  platform::set_services_settings_file(
      folder.write("Support.ini",
                   "[Services]\nConnectivityCheck=127.0.0.1:9\n"
                   "IPv4EchoTarget1=127.0.0.2\nIPv6EchoTarget1=::1\n"));
  platform::init_http_library();
  const std::string reportFile = folder.native("nevo.txt");
  const auto run = testing::run_in_private_network([&] {
    registry_store::temporary_store store;
    testing::PeerNamespace router;
    CHECK_OR_RETURN(1, router.ok());
    CHECK_OR_RETURN(
        2, router.link("vrl-lan", "10.9.0.2/24", "vrl-up", "10.9.0.1/24", "02:00:5e:00:09:01"));
    CHECK_OR_RETURN(3, testing::ip("route add default via 10.9.0.1"));
    // The gateway's address known, as traffic would make it.
    std::vector<std::uint8_t> mac;
    const std::uint8_t raw[] = {10, 9, 0, 1};
    CHECK_OR_RETURN(4, platform::netlink::resolve_neighbour(
                           ::if_nametoindex("vrl-lan"),
                           platform::netlink::inet_address::from(AF_INET, raw), mac) == 0);
    const auto previous = platform::nlm::set_network_list_backend(nevo::make_nlm_standin());

    std::string report;
    {
      testing::HealthPackage package;
      cFolder parent;
      CHECK_OR_RETURN(5, GetNetworkStatus(&parent) == 1);
      report = package.entry(package.closeAndRead(), "health/nevo.txt");
    }
    platform::nlm::set_network_list_backend(previous);
    std::ofstream(reportFile, std::ios::binary) << report;
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  std::ifstream in(reportFile, std::ios::binary);
  const std::string report{std::istreambuf_iterator<char>(in), {}};
  for (const char* line : {"\r\nfriendly name: vrl-lan\r\n", "\r\nipv4: 10.9.0.2\r\n",
                           "\r\ngateways: 10.9.0.1\r\n", "\r\ntype: ethernet\r\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "in:\n" << report;
  }
  EXPECT_EQ(report.rfind("id: ", 0), 0u) << report;
}

}  // namespace
}  // namespace vrl::support_fwk
