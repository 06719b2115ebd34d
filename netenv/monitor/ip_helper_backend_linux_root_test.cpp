// The rtnetlink backend against the kernel, in network namespaces of the
// test's own: a veth pair whose far end sits in a peer namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "netenv/id_text.h"
#include "netenv/monitor/ip_helper_backend.h"
#include "netenv/monitor/mac_resolver.h"
#include "platform/netlink_identity.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/temp_paths.h"
#include "platform/thread_cancel.h"
#include "testing/link_storm.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

// Matches on FriendlyName, the link name in wide text, and returns the first match.
const IP_ADAPTER_ADDRESSES* find_adapter(const std::vector<IP_ADAPTER_ADDRESSES>& list,
                                         const std::wstring& name) {
  for (const auto& a : list) {
    if (a.FriendlyName == name) return &a;
  }
  return nullptr;
}

// Each CHECK_OR_RETURN returns its own number as the exit code, so a nonzero exit_code shows which
// check failed.
TEST(LinuxIpHelperBackendRoot, AdapterListRoutesAndIdentityAgree) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24"));
    // Metric 50 is the value the best-route and forward-entry checks expect back.
    CHECK_OR_RETURN(2, vrl::testing::ip("route add default via 10.1.0.2 metric 50"));
    const vrl::testing::ScratchFolder scratch("vrl-resolv-");
    const std::string resolv_conf = scratch.path("resolv.conf");
    // The options point resolv_conf at this scratch file, so the test's nameserver and search list
    // are the ones read.
    CHECK_OR_RETURN(21, !scratch.path().empty() && (std::ofstream(resolv_conf)
                                                    << "nameserver 10.1.0.9\nsearch lan corp\n"));
    linux_backend_options options;
    options.resolv_conf.main = resolv_conf;
    const auto backend = make_linux_ip_helper_backend(options);
    std::vector<IP_ADAPTER_ADDRESSES> list;
    CHECK_OR_RETURN(3, backend->get_adapters_addresses(list) == 0);
    const auto* a = find_adapter(list, L"vrl-a");
    CHECK_OR_RETURN(4, a != nullptr);
    const std::uint32_t index = ::if_nametoindex("vrl-a");
    CHECK_OR_RETURN(5, a->IfIndex == index && a->IfType == 6 && a->OperStatus == IfOperStatusUp);
    CHECK_OR_RETURN(6, a->Luid == platform::netlink::interface_luid(6, index));
    CHECK_OR_RETURN(7, a->Description == L"veth" && a->IsVirtual);
    bool has_address = false;
    for (const auto& u : a->FirstUnicastAddress) {
      has_address = has_address ||
                    (u.Address == ip::addr::from_string("10.1.0.1") && u.OnLinkPrefixLength == 24);
    }
    CHECK_OR_RETURN(8, has_address);
    // Exactly one gateway is expected: the /24 on-link route has a nonzero prefix length and is
    // skipped, leaving only the default route.
    CHECK_OR_RETURN(9, a->FirstGatewayAddress.size() == 1 &&
                           a->FirstGatewayAddress[0] == ip::addr::from_string("10.1.0.2"));
    const auto* lo = find_adapter(list, L"lo");
    CHECK_OR_RETURN(10, lo != nullptr && lo->IfType == 24 && lo->FirstGatewayAddress.empty());
    // The machine's resolver serves the link with the default route.
    CHECK_OR_RETURN(22, a->FirstDnsServerAddress.size() == 1 &&
                            a->FirstDnsServerAddress[0] == ip::addr::from_string("10.1.0.9") &&
                            a->DnsSuffix == L"lan");
    // lo carries no default route, so it gets no DNS servers and no suffix.
    CHECK_OR_RETURN(23, lo->FirstDnsServerAddress.empty() && lo->DnsSuffix.empty());

    win::GUID guid{};
    CHECK_OR_RETURN(11, backend->convert_interface_luid_to_guid(a->Luid, guid) == 0);
    CHECK_OR_RETURN(12, guid_to_string(guid) == a->AdapterName);
    // A LUID one above vrl-a's does not equal vrl-a's LUID, so it is refused.
    CHECK_OR_RETURN(
        13, backend->convert_interface_luid_to_guid(a->Luid + 1, guid) == win::ERROR_NOT_FOUND);

    MIB_IPFORWARD_ROW2 best;
    CHECK_OR_RETURN(14, backend->get_best_route(kAfInet, best) == 0);
    CHECK_OR_RETURN(15, best.InterfaceLuid == a->Luid && best.Metric == 50 &&
                            best.NextHop == ip::addr::from_string("10.1.0.2") &&
                            best.DestinationPrefix.PrefixLength == 0);
    // The namespace has no IPv6 default route.
    CHECK_OR_RETURN(16, backend->get_best_route(kAfInet6, best) == win::ERROR_NOT_FOUND);
    MIB_IPFORWARD_ROW2 entry;
    entry.InterfaceLuid = a->Luid;
    entry.DestinationPrefix.Prefix = ip::addr::from_string("0.0.0.0");
    entry.NextHop = ip::addr::from_string("10.1.0.2");
    CHECK_OR_RETURN(17, backend->get_ip_forward_entry(entry) == 0 && entry.Metric == 50);
    // No route uses this next hop.
    entry.NextHop = ip::addr::from_string("10.1.0.3");
    CHECK_OR_RETURN(18, backend->get_ip_forward_entry(entry) == win::ERROR_NOT_FOUND);

    MIB_IPNET_ROW2 neighbour;
    neighbour.InterfaceLuid = a->Luid;
    neighbour.Address = ip::addr::from_string("10.1.0.2");
    // Resolves the peer's link address through the veth pair. A 6-byte length shows an answer
    // arrived.
    CHECK_OR_RETURN(
        19, backend->resolve_ip_net_entry(neighbour) == 0 && neighbour.PhysicalAddressLength == 6);
    return 0;
  });
  // The test is skipped rather than failed when the private network cannot be set up.
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Opens an existing file without O_CREAT. A short write or a failed close makes it return false.
bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// The adapter list of many links reads each link's details, one after
// another, after the kernel's listings: the cancel of the reading thread
// ends that at the next link, and the list is empty with
// ERROR_OPERATION_ABORTED. The cancel here comes once the listings (a
// few asks of it) are done.
TEST(LinuxIpHelperBackendRoot, TheReadingThreadsCancelEndsTheAdapterListAtItsNextLink) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::LinkStorm links(30);
    CHECK_OR_RETURN(1, links.ok());
    const auto backend = make_linux_ip_helper_backend();
    std::vector<IP_ADAPTER_ADDRESSES> list;
    // A first pass without cancel must succeed, so the cancelled pass below is known to fail only
    // through the cancel.
    CHECK_OR_RETURN(2, backend->get_adapters_addresses(list) == 0 && list.size() > 60);
    // Its namer knows none of the links, so every entry takes the slow details read in which the
    // cancel is checked.
    const auto fresh = make_linux_ip_helper_backend();  // whose links are new to it
    int asked = 0;
    // Counts each ask and reports a cancel from the fifth ask on: asks 1 to 4 answer no, ask 5
    // answers yes.
    const platform::scoped_thread_cancel cancel([&] { return ++asked > 4; });
    list.clear();
    CHECK_OR_RETURN(3, fresh->get_adapters_addresses(list) == win::ERROR_OPERATION_ABORTED);
    CHECK_OR_RETURN(4, list.empty());
    // Fewer than ten asks shows the loop stopped soon after the first yes.
    CHECK_OR_RETURN(5, asked < 10);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(LinuxIpHelperBackendRoot, InterfaceTableAndEntryPerFamily) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24") &&
                           peer.link("vrl-c", "10.2.0.1/24", "vrl-d", "10.2.0.2/24"));
    CHECK_OR_RETURN(2, vrl::testing::ip("link set vrl-a mtu 1400"));
    // These settings make vrl-a's IPv4 forwarding on, and turn IPv6 off on vrl-c.
    CHECK_OR_RETURN(3, write_file("/proc/sys/net/ipv4/conf/vrl-a/forwarding", "1") &&
                           write_file("/proc/sys/net/ipv6/conf/vrl-c/disable_ipv6", "1"));
    const auto backend = make_linux_ip_helper_backend();
    const NET_LUID a = platform::netlink::interface_luid(6, ::if_nametoindex("vrl-a"));
    const NET_LUID c = platform::netlink::interface_luid(6, ::if_nametoindex("vrl-c"));
    std::vector<MIB_IPINTERFACE_ROW> rows;
    CHECK_OR_RETURN(4, backend->get_ip_interface_table(kAfUnspec, rows) == 0);
    const auto find = [&](std::uint16_t family, NET_LUID luid) -> const MIB_IPINTERFACE_ROW* {
      for (const auto& r : rows) {
        if (r.Family == family && r.InterfaceLuid == luid) return &r;
      }
      return nullptr;
    };
    const auto* a4 = find(kAfInet, a);
    CHECK_OR_RETURN(5, a4 && a4->NlMtu == 1400 && a4->ForwardingEnabled && a4->Connected);
    const auto* a6 = find(kAfInet6, a);
    // The IPv4 forwarding setting does not carry over to the IPv6 row.
    CHECK_OR_RETURN(6, a6 && a6->NlMtu == 1400 && !a6->ForwardingEnabled);
    // IPv6 is off on vrl-c: one row, of IPv4.
    CHECK_OR_RETURN(7, find(kAfInet, c) && !find(kAfInet6, c));
    rows.clear();
    // Asking for kAfInet6 alone returns only IPv6 rows.
    CHECK_OR_RETURN(8, backend->get_ip_interface_table(kAfInet6, rows) == 0 && a6 &&
                           std::none_of(rows.begin(), rows.end(),
                                        [](const auto& r) { return r.Family != kAfInet6; }));

    MIB_IPINTERFACE_ROW entry;
    entry.Family = kAfInet;
    entry.InterfaceLuid = a;
    CHECK_OR_RETURN(9, backend->get_ip_interface_entry(entry) == 0 && entry.NlMtu == 1400 &&
                           entry.InterfaceIndex == ::if_nametoindex("vrl-a"));
    entry = {};
    entry.Family = kAfInet6;
    entry.InterfaceLuid = c;
    // IPv6 is disabled on vrl-c, so interface_row finds nothing.
    CHECK_OR_RETURN(10, backend->get_ip_interface_entry(entry) == win::ERROR_NOT_FOUND);
    // The index of vrl-a with another link type is no interface of ours.
    entry.Family = kAfInet;
    entry.InterfaceLuid = platform::netlink::interface_luid(71, ::if_nametoindex("vrl-a"));
    // A LUID of a different type around vrl-a's index fails the LUID comparison in
    // get_ip_interface_entry.
    CHECK_OR_RETURN(11, backend->get_ip_interface_entry(entry) == win::ERROR_NOT_FOUND);
    entry.Family = kAfUnspec;
    // kAfUnspec is refused before any link is read.
    CHECK_OR_RETURN(12, backend->get_ip_interface_entry(entry) == win::ERROR_INVALID_PARAMETER);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The route notifications of the default routes, in order.
class RouteLog {
 public:
  void add(const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type) {
    // Only default routes are logged, so the link's own on-link route events never count.
    if (row.DestinationPrefix.PrefixLength != 0) return;
    std::lock_guard lock(mutex_);
    seen_.push_back({type, row.Metric});
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The 20-second bound makes a missing notification fail the check instead of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
  }
  std::vector<std::pair<MIB_NOTIFICATION_TYPE, std::uint32_t>> seen() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, since the watch thread may still be appending.
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<MIB_NOTIFICATION_TYPE, std::uint32_t>> seen_;
};

TEST(LinuxIpHelperBackendRoot, AMetricChangeIsAParameterNotification) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24"));
    const auto backend = make_linux_ip_helper_backend();
    RouteLog log;
    std::shared_ptr<void> registration;
    CHECK_OR_RETURN(2, backend->notify_route_change(
                           kAfInet, [&](const auto& row, auto type) { log.add(row, type); }, false,
                           registration) == 0);
    CHECK_OR_RETURN(3, vrl::testing::ip("route add default via 10.1.0.2 metric 100"));
    CHECK_OR_RETURN(4, log.wait_for(1));
    // The lower metric first, then the old instance goes: one change.
    CHECK_OR_RETURN(5, vrl::testing::ip("route add default via 10.1.0.2 metric 50"));
    CHECK_OR_RETURN(6, vrl::testing::ip("route del default via 10.1.0.2 metric 100"));
    CHECK_OR_RETURN(7, log.wait_for(2));
    CHECK_OR_RETURN(8, vrl::testing::ip("route del default via 10.1.0.2 metric 50"));
    CHECK_OR_RETURN(9, log.wait_for(3));
    // Drops the watch registration before the log is read.
    registration.reset();
    const auto seen = log.seen();
    CHECK_OR_RETURN(10, seen.size() == 3);
    CHECK_OR_RETURN(11, seen[0] == std::make_pair(MibAddInstance, 100u));
    // The change of metric shows up as one parameter notification with the new metric, not a
    // delete and an add.
    CHECK_OR_RETURN(12, seen[1] == std::make_pair(MibParameterNotification, 50u));
    CHECK_OR_RETURN(13, seen[2] == std::make_pair(MibDeleteInstance, 50u));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo

namespace vrl::nevo {
namespace {

TEST(MacResolverRoot, ResolvesAGatewayInAPeerNamespace) {
  const auto run = vrl::testing::run_in_private_network([] {
    vrl::testing::PeerNamespace peer;
    CHECK_OR_RETURN(1, peer.ok() && peer.link("vrl-a", "10.1.0.1/24", "vrl-b", "10.1.0.2/24",
                                              "02:00:5e:00:01:02"));
    mac_resolver_options options;
    // A long wait for the peer, which does answer.
    options.answer_wait = std::chrono::seconds(10);
    mac_resolver resolver(nullptr, nullptr, options);
    resolver.initialize();
    const NET_LUID luid = platform::netlink::interface_luid(6, ::if_nametoindex("vrl-a"));
    const auto mac = resolver.find_mac_for_ip(ip::addr::from_string("10.1.0.2"), luid);
    const std::uint8_t expected[6] = {0x02, 0x00, 0x5e, 0x00, 0x01, 0x02};
    CHECK_OR_RETURN(2, mac == ip::macaddr_lite(expected, 6));
    // Nobody has 10.1.0.9: no answer within the neighbour wait.
    options.answer_wait = std::chrono::milliseconds(20);
    mac_resolver quick(nullptr, nullptr, options);
    quick.initialize();
    // A size of 0 means no MAC was found.
    CHECK_OR_RETURN(3, quick.find_mac_for_ip(ip::addr::from_string("10.1.0.9"), luid).size() == 0);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
