// One suite, two backends: the fake the monitors' tests script (through
// testing/backend_scene.h) and the rtnetlink one against the kernel, in a
// network namespace of the test's own (root only; without root that half
// skips). The same scene and the same checks for both, so that the fake
// cannot drift from what the kernel says.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <functional>
#include <string>

#include "netenv/monitor/ip_helper_backend.h"
#include "netenv/monitor/testing/backend_scene.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "platform/testing/netlink_root_test_support.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

using testing::BackendScene;
using ContractBody = std::function<int(ip_helper_backend&, const BackendScene::Placement&)>;

// The fake, set to the scene; the body runs in the test's process.
struct FakeBackendWorld {
  // Places the scene with 10 passed to place, applies it to a fake local to this call, and runs
  // the body in this process. The fake half is therefore never skipped, and its exit code is the
  // body's return: 0, or the number of the first failed check.
  static vrl::testing::IsolatedRun run(const BackendScene& scene, const ContractBody& body) {
    testing::FakeIpHelperBackend fake;
    const auto placed = scene.place(10);
    scene.apply(fake, placed);
    vrl::testing::IsolatedRun run;
    run.ran = true;
    run.exit_code = body(fake, placed);
    return run;
  }
};

// The kernel: the scene's links as veth pairs whose far ends sit in a peer
// namespace, in a child of the test inside a network namespace of its own.
struct KernelBackendWorld {
  // Runs the body in a child inside a fresh network namespace. Each scene link becomes a veth
  // whose far end, named vrl-far0, vrl-far1 and so on, sits in a peer namespace with the scene's
  // peer address on the same prefix.
  static vrl::testing::IsolatedRun run(const BackendScene& scene, const ContractBody& body) {
    return vrl::testing::run_in_private_network([&] {
      vrl::testing::PeerNamespace peer;
      // Setup failures return 101 to 104, above the 1 to 13 the bodies use, so a failed run tells
      // setup apart from a failed check.
      CHECK_OR_RETURN(101, peer.ok());
      int far = 0;
      for (const auto& l : scene.links()) {
        const std::string far_name = "vrl-far" + std::to_string(far++);
        CHECK_OR_RETURN(102, peer.link(l.name, l.address + "/" + std::to_string(l.prefix), far_name,
                                       l.peer + "/" + std::to_string(l.prefix)));
        CHECK_OR_RETURN(103,
                        vrl::testing::ip("link set " + l.name + " mtu " + std::to_string(l.mtu)));
      }
      // Routes are added only after every link exists with its address, so the dev each route
      // names is already configured.
      for (const auto& r : scene.default_routes()) {
        CHECK_OR_RETURN(104, vrl::testing::ip("route add default via " + r.via + " dev " + r.link +
                                              " metric " + std::to_string(r.metric)));
      }
      BackendScene::Placement placed;
      for (const auto& l : scene.links()) {
        const std::uint32_t index = ::if_nametoindex(l.name.c_str());
        // The LUID is built from the Ethernet link type and the kernel's index. The body can then
        // compare it with what the backend reports for the same link.
        placed[l.name] = {
            index, platform::netlink::interface_luid(platform::netlink::kIfTypeEthernet, index)};
      }
      // The backend is made inside the namespace, so it reads only that namespace's links and
      // routes.
      const auto backend = make_linux_ip_helper_backend();
      return body(*backend, placed);
    });
  }
};

template <typename World>
class IpHelperBackendContract : public ::testing::Test {
 protected:
  void Expect(const BackendScene& scene, const ContractBody& body) {
    const auto run = World::run(scene, body);
    // A kernel run that could not start, for instance without root, skips with its reason instead
    // of failing.
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << "the number of the first check that failed";
  }
};

using BackendWorlds = ::testing::Types<FakeBackendWorld, KernelBackendWorld>;
// Every TYPED_TEST below runs once with the fake and once with the kernel.
TYPED_TEST_SUITE(IpHelperBackendContract, BackendWorlds);

// Looks up an adapter by friendly name and returns null when absent. The pointer points into list
// and is valid only while list is.
const IP_ADAPTER_ADDRESSES* ContractAdapter(const std::vector<IP_ADAPTER_ADDRESSES>& list,
                                            const std::wstring& name) {
  for (const auto& a : list) {
    if (a.FriendlyName == name) return &a;
  }
  return nullptr;
}

const MIB_IPFORWARD_ROW2* ContractRoute(const std::vector<MIB_IPFORWARD_ROW2>& rows, NET_LUID luid,
                                        const char* destination, std::uint8_t prefix) {
  for (const auto& r : rows) {
    if (r.InterfaceLuid == luid && r.DestinationPrefix.PrefixLength == prefix &&
        r.DestinationPrefix.Prefix == ip::addr::from_string(destination))
      return &r;
  }
  return nullptr;
}

TYPED_TEST(IpHelperBackendContract, ALinkWithADefaultRouteShowsInTheAdapterListAndTheRoutes) {
  const auto scene =
      BackendScene().link("vrl-a", "10.1.0.1", "10.1.0.2").default_route("vrl-a", "10.1.0.2", 50);
  this->Expect(scene, [](ip_helper_backend& backend, const BackendScene::Placement& placed) {
    const auto at = placed.at("vrl-a");
    std::vector<IP_ADAPTER_ADDRESSES> list;
    CHECK_OR_RETURN(1, backend.get_adapters_addresses(list) == 0);
    const auto* a = ContractAdapter(list, L"vrl-a");
    CHECK_OR_RETURN(2, a != nullptr);
    // The adapter's index and LUID must equal the placement's, and the veth must show as up.
    CHECK_OR_RETURN(3, a->IfIndex == at.index && a->Luid == at.luid && a->IfType == 6 &&
                           a->OperStatus == IfOperStatusUp);
    CHECK_OR_RETURN(4, a->Description == L"veth" && a->IsVirtual);
    // any_of lets the adapter carry other addresses besides the scene's one with its /24.
    CHECK_OR_RETURN(5, std::any_of(a->FirstUnicastAddress.begin(), a->FirstUnicastAddress.end(),
                                   [](const IP_ADAPTER_UNICAST_ADDRESS& u) {
                                     return u.Address == ip::addr::from_string("10.1.0.1") &&
                                            u.OnLinkPrefixLength == 24;
                                   }));
    CHECK_OR_RETURN(6, a->FirstGatewayAddress.size() == 1 &&
                           a->FirstGatewayAddress[0] == ip::addr::from_string("10.1.0.2"));
    win::GUID guid{};
    // The GUID from converting the single LUID must print as the adapter's name, tying the two
    // lookups together.
    CHECK_OR_RETURN(7, backend.convert_interface_luid_to_guid(a->Luid, guid) == 0 &&
                           guid_to_string(guid) == a->AdapterName);

    std::vector<MIB_IPFORWARD_ROW2> rows;
    CHECK_OR_RETURN(8, backend.get_ip_forward_table(kAfInet, rows) == 0);
    const auto* default_route = ContractRoute(rows, at.luid, "0.0.0.0", 0);
    CHECK_OR_RETURN(9, default_route != nullptr && default_route->Metric == 50 &&
                           default_route->NextHop == ip::addr::from_string("10.1.0.2"));
    // The kernel's own route of the address's prefix, on-link.
    const auto* prefix_route = ContractRoute(rows, at.luid, "10.1.0.0", 24);
    // The prefix route is on-link, so its next hop is the unspecified address and its metric 0.
    CHECK_OR_RETURN(10, prefix_route != nullptr && prefix_route->Metric == 0 &&
                            prefix_route->NextHop == ip::addr::from_string("0.0.0.0"));
    // kAfInet must return no row of another family.
    CHECK_OR_RETURN(11, std::all_of(rows.begin(), rows.end(),
                                    [](const auto& r) { return r.NextHop.family == kAfInet; }));

    MIB_IPFORWARD_ROW2 entry;
    entry.InterfaceLuid = at.luid;
    entry.DestinationPrefix.Prefix = ip::addr::from_string("0.0.0.0");
    entry.NextHop = ip::addr::from_string("10.1.0.2");
    // The route is named by LUID, destination and next hop. A next hop the scene never routed
    // through finds nothing, even though the destination matches.
    CHECK_OR_RETURN(12, backend.get_ip_forward_entry(entry) == 0 && entry.Metric == 50);
    entry.NextHop = ip::addr::from_string("10.1.0.3");
    CHECK_OR_RETURN(13, backend.get_ip_forward_entry(entry) == win::ERROR_NOT_FOUND);
    return 0;
  });
}

TYPED_TEST(IpHelperBackendContract, TheDefaultRouteOfTheLowestMetricIsTheBestAndIPv6HasNone) {
  const auto scene = BackendScene()
                         .link("vrl-a", "10.1.0.1", "10.1.0.2")
                         .link("vrl-c", "10.2.0.1", "10.2.0.2")
                         .default_route("vrl-a", "10.1.0.2", 50)
                         .default_route("vrl-c", "10.2.0.2", 20);
  this->Expect(scene, [](ip_helper_backend& backend, const BackendScene::Placement& placed) {
    MIB_IPFORWARD_ROW2 best;
    CHECK_OR_RETURN(1, backend.get_best_route(kAfInet, best) == 0);
    // vrl-c's metric 20 beats vrl-a's 50, so the best IPv4 route is the default on vrl-c.
    CHECK_OR_RETURN(2, best.InterfaceLuid == placed.at("vrl-c").luid && best.Metric == 20 &&
                           best.NextHop == ip::addr::from_string("10.2.0.2") &&
                           best.DestinationPrefix.PrefixLength == 0);
    // No IPv6 default exists, so that family answers ERROR_NOT_FOUND rather than an empty row.
    CHECK_OR_RETURN(3, backend.get_best_route(kAfInet6, best) == win::ERROR_NOT_FOUND);
    std::vector<MIB_IPFORWARD_ROW2> rows;
    // kAfUnspec returns both defaults, not only the best one.
    CHECK_OR_RETURN(4, backend.get_ip_forward_table(kAfUnspec, rows) == 0);
    CHECK_OR_RETURN(5, ContractRoute(rows, placed.at("vrl-a").luid, "0.0.0.0", 0) != nullptr &&
                           ContractRoute(rows, placed.at("vrl-c").luid, "0.0.0.0", 0) != nullptr);
    return 0;
  });
}

TYPED_TEST(IpHelperBackendContract, EachFamilyOfALinkHasAnInterfaceRowWithItsMtu) {
  const auto scene = BackendScene().link("vrl-a", "10.1.0.1", "10.1.0.2").mtu("vrl-a", 1400);
  this->Expect(scene, [](ip_helper_backend& backend, const BackendScene::Placement& placed) {
    const auto at = placed.at("vrl-a");
    // Each family on the link gets its own row carrying the link's MTU. The scene sets no
    // forwarding, so ForwardingEnabled must be false for both.
    for (const std::uint16_t family : {kAfInet, kAfInet6}) {
      MIB_IPINTERFACE_ROW entry;
      entry.Family = family;
      entry.InterfaceLuid = at.luid;
      CHECK_OR_RETURN(1, backend.get_ip_interface_entry(entry) == 0);
      CHECK_OR_RETURN(2, entry.InterfaceIndex == at.index && entry.NlMtu == 1400 &&
                             entry.Connected && !entry.ForwardingEnabled);
    }
    std::vector<MIB_IPINTERFACE_ROW> rows;
    CHECK_OR_RETURN(3, backend.get_ip_interface_table(kAfInet, rows) == 0);
    // Exactly one IPv4 row per link; a second row for the same LUID would be a duplicate
    // interface.
    CHECK_OR_RETURN(4, std::count_if(rows.begin(), rows.end(), [&](const auto& r) {
                         return r.InterfaceLuid == at.luid;
                       }) == 1);
    // The same index as another type of link is no interface of the scene.
    MIB_IPINTERFACE_ROW other;
    other.Family = kAfInet;
    // Same index, but a LUID built from another link type, so a lookup must match the whole LUID,
    // not just the index.
    other.InterfaceLuid = platform::netlink::interface_luid(71, at.index);
    CHECK_OR_RETURN(5, backend.get_ip_interface_entry(other) == win::ERROR_NOT_FOUND);
    return 0;
  });
}

}  // namespace
}  // namespace vrl::nevo
