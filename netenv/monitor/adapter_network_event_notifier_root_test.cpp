// The notifier over the system's components, in network namespaces of the
// test's own: veth pairs to router namespaces, the Network List Manager
// played by the scripted backend or by the netlink stand-in, the
// connectivity check host an unused loopback port. Nothing leaves the
// namespaces.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_folder.h"
#include "netenv/adapter_identity.h"
#include "netenv/monitor/adapter_network_event_notifier.h"
#include "netenv/monitor/mac_resolver.h"
#include "netenv/monitor/nlm_network.h"
#include "netenv/monitor/testing/awaited_lines.h"
#include "netenv/nlm_standin.h"
#include "netenv/testing/fake_network_list.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/netlink_identity.h"
#include "platform/netlink_neighbour.h"
#include "platform/netlink_socket.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/registry_testing.h"
#include "testing/link_storm.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

// Check host and echo targets on loopback, none of them answering.
void use_loopback_services(const vrl::testing::TempFolder& folder) {
  platform::set_services_settings_file(
      folder.write("Support.ini",
                   "[Services]\nConnectivityCheck=127.0.0.1:9\n"
                   "IPv4EchoTarget1=127.0.0.2\nIPv6EchoTarget1=::1\n"));
}

// The GUID the adapter manager gives an interface.
win::GUID adapter_guid_of(const char* name) {
  adapter_manager_options options;
  options.vpn = company_vpn_source{};
  struct system_adapters : adapter_manager::factory {
  } factory;
  auto resolver = std::make_shared<mac_resolver>(nullptr, nullptr);
  resolver->initialize();
  auto manager = factory.create(resolver, nullptr, nullptr, options);
  manager->start().unlock();
  const auto found =
      manager->find_adapter_by_luid(platform::netlink::interface_luid(6, ::if_nametoindex(name)));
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

// Every callback as a line, with the profile as find_profile shows it then:
// "added <id> <connections>", "changed <id> <flags> <connections>", ...
// It can hold a call until the test lets it go, and counts the calls that
// start once the test has begun the notifier's destruction.
class HeardLines final : public adapter_network_change_handler {
 public:
  explicit HeardLines(adapter_network_event_notifier_intf& notifier) : notifier_(notifier) {}
  void on_started() override { lines.add("started"); }
  void on_network_added(const network_profile& p) override { note("added", p); }
  void on_network_removed(const network_profile& p) override {
    add("removed " + guid_to_string(p.network_id));
  }
  void on_temporary_network_added(const network_profile& p) override { note("temporary", p); }
  void on_temporary_network_removed(const network_profile& p) override {
    add("removed " + guid_to_string(p.network_id));
  }
  void on_network_changed(const network_profile& p, std::uint32_t flags,
                          const win::GUID&) override {
    note("changed", p, " " + std::to_string(flags));
  }
  void on_preferred_ipv4_network_changed(const network_profile* p) override {
    add("preferred4 " + (p ? guid_to_string(p->network_id) : std::string("null")));
  }
  void on_internet_connectivity_changed(const connectivity_pair&) override { add("connectivity"); }

  // The next call waits in the handler until release().
  void hold_next_call() {
    std::lock_guard lock(gate_mutex_);
    hold_ = true;
  }
  bool await_held() {
    std::unique_lock lock(gate_mutex_);
    return gate_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(gate_mutex_);
    released_ = true;
    gate_.notify_all();
  }
  void destruction_begins() { destruction_began_ = true; }
  int calls_after_destruction_began() const { return late_calls_; }

  testing::AwaitedLines lines;

 private:
  void note(const std::string& what, const network_profile& p, const std::string& extra = "") {
    const auto shown = notifier_.find_profile(p.network_id);
    add(what + " " + guid_to_string(p.network_id) + extra + " " +
        (shown ? std::to_string(shown->connections.size()) : std::string("missing")));
  }
  void add(std::string line) {
    if (destruction_began_) ++late_calls_;
    lines.add(std::move(line));
    std::unique_lock lock(gate_mutex_);
    if (!hold_ || held_) return;
    held_ = true;
    gate_.notify_all();
    gate_.wait(lock, [&] { return released_; });
  }
  adapter_network_event_notifier_intf& notifier_;
  std::atomic<bool> destruction_began_{false};
  std::atomic<int> late_calls_{0};
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool hold_ = false;
  bool held_ = false;
  bool released_ = false;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Makes the gateway's physical address known, as traffic would (the
// stand-in never asks for it).
bool resolve_gateway(const char* link, std::uint8_t third) {
  const std::uint8_t raw[] = {10, third, 0, 1};
  std::vector<std::uint8_t> mac;
  return platform::netlink::resolve_neighbour(
             ::if_nametoindex(link), platform::netlink::inet_address::from(AF_INET, raw), mac) == 0;
}

// The notifier over the netlink stand-in (short waits, so that its events
// come soon), with a handler that hears everything. Restores the previous
// backend when it goes.
class StandInNotifier {
 public:
  StandInNotifier()
      : previous_(platform::nlm::set_network_list_backend(make_nlm_standin(waits()))),
        notifier(create_adapter_network_event_notifier(nullptr, nullptr)),
        heard(*notifier),
        registration_(notifier->register_handler(heard)) {}
  ~StandInNotifier() {
    destroy();
    platform::nlm::set_network_list_backend(previous_);
  }
  // Starts it; false when the handler does not hear of it.
  bool start() {
    notifier->start().unlock();
    return heard.lines.await("started");
  }
  void destroy() {
    registration_.reset();
    notifier.reset();
  }
  // The handler stays registered while the notifier goes.
  void destroy_before_the_handler() {
    notifier.reset();
    registration_.reset();
  }

 private:
  static nlm_standin_options waits() {
    nlm_standin_options waits;
    waits.quiet = std::chrono::milliseconds(50);
    waits.longest = std::chrono::milliseconds(200);
    return waits;
  }
  std::shared_ptr<platform::nlm::network_list_backend> previous_;

 public:
  std::unique_ptr<adapter_network_event_notifier_intf> notifier;
  HeardLines heard;

 private:
  std::shared_ptr<void> registration_;
};

TEST(NotifierRoot, FollowsASecondNetworkFromItsArrivalThroughThePreferredRouteToItsRemoval) {
  vrl::testing::TempFolder folder;
  use_loopback_services(folder);
  platform::init_http_library();
  const auto run = vrl::testing::run_in_private_network([] {
    registry_store::temporary_store store;
    vrl::testing::PeerNamespace first, second;
    CHECK_OR_RETURN(1, first.ok() && second.ok());
    CHECK_OR_RETURN(
        2, first.link("vrl-a", "10.1.0.2/24", "vrl-r1", "10.1.0.1/24", "02:00:5e:00:01:01"));
    CHECK_OR_RETURN(3, vrl::testing::ip("route add default via 10.1.0.1 metric 100"));
    CHECK_OR_RETURN(4, resolve_gateway("vrl-a", 1));
    StandInNotifier made;
    auto& notifier = made.notifier;
    auto& heard = made.heard;
    CHECK_OR_RETURN(5, made.start());
    std::string first_id;
    {
      const auto preferred = notifier->get_preferred_ipv4_profile();
      CHECK_OR_RETURN(6, preferred && preferred->connections.size() == 1);
      first_id = guid_to_string(preferred->network_id);
    }

    // A second link with a gateway of its own: a network of its own gets
    // its connection, in the added profile or joining it later. On the way
    // the link may pass through a network of a passing identity (before its
    // route, or "Identifying..." before its gateway resolves) and leave it
    // before the notifier has seen its adapter: the second network is the
    // one the connection is heard in, not the first one added.
    CHECK_OR_RETURN(
        7, second.link("vrl-b", "10.2.0.2/24", "vrl-r2", "10.2.0.1/24", "02:00:5e:00:02:01"));
    CHECK_OR_RETURN(8, vrl::testing::ip("route add default via 10.2.0.1 metric 200"));
    CHECK_OR_RETURN(9, resolve_gateway("vrl-b", 2));
    CHECK_OR_RETURN(10, heard.lines.await([&](const std::string& l) {
      const auto w = words(l);
      const bool added_with_it = w.size() == 3 && w[0] == "added" && w[2] == "1";
      const bool joined = w.size() == 4 && w[0] == "changed" &&
                          (std::stoul(w[2]) & profile_change_flags::connection_added) != 0 &&
                          w[3] == "1";
      return (added_with_it || joined) && w[1] != first_id;
    }));

    // The default route moves to it.
    CHECK_OR_RETURN(12, vrl::testing::ip("route add default via 10.2.0.1 metric 50") &&
                            vrl::testing::ip("route del default via 10.2.0.1 metric 200"));
    // The stand-in may give the link a new identity meanwhile (it passes
    // through "Identifying..."): the preferred network is the one that
    // carries the link by then.
    std::string preferred_id;
    CHECK_OR_RETURN(13, heard.lines.await([&](const std::string& l) {
      const auto w = words(l);
      if (w.size() != 2 || w[0] != "preferred4" || w[1] == first_id || w[1] == "null") return false;
      preferred_id = w[1];
      return true;
    }));
    {
      // The network that carries the link now; should its identity change
      // again, it is still removed below.
      const auto preferred = notifier->get_preferred_ipv4_profile();
      CHECK_OR_RETURN(
          14, preferred && preferred->preferred_route_ipv4.gateway.to_string() == "10.2.0.1");
      preferred_id = guid_to_string(preferred->network_id);
    }

    // The link goes: the network loses its connection (an identified
    // network stays known) or goes itself.
    CHECK_OR_RETURN(15, vrl::testing::ip("link del vrl-b"));
    CHECK_OR_RETURN(16, heard.lines.await([&](const std::string& l) {
      const auto w = words(l);
      if (w.size() == 2 && w[0] == "removed") return w[1] == preferred_id;
      return w.size() == 4 && w[0] == "changed" && w[1] == preferred_id &&
             (std::stoul(w[2]) & profile_change_flags::connection_removed) != 0 && w[3] == "0";
    }));
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

TEST(NotifierRoot, IsDestroyedDuringAStormOfFlappingLinksWithoutWaitingForItsEnd) {
  vrl::testing::TempFolder folder;
  use_loopback_services(folder);
  platform::init_http_library();
  const auto run = vrl::testing::run_in_private_network([] {
    registry_store::temporary_store store;
    vrl::testing::LinkStorm storm(200);
    CHECK_OR_RETURN(1, storm.ok());
    StandInNotifier made;
    CHECK_OR_RETURN(2, made.start());
    CHECK_OR_RETURN(3, storm.start(storm.count(), vrl::testing::LinkStorm::kLongerThanTheTest));
    // The storm reaches the notifier; then it goes, the storm going on.
    CHECK_OR_RETURN(4, made.heard.lines.await([](const std::string& l) { return l != "started"; }));
    // A call held in the handler holds the notifier's lock: no other call
    // can start meanwhile, and the storm's backlog grows behind it.
    made.heard.hold_next_call();
    CHECK_OR_RETURN(5, made.heard.await_held());
    made.heard.destruction_begins();
    adapter_network_event_notifier_intf* const notifier = made.notifier.get();
    std::thread destroying([&] { made.destroy_before_the_handler(); });
    // The destruction stops the notifier before it waits for anything; a
    // teardown that first released its registrations would wait here for
    // the held call and then for the whole backlog. The notifier cannot be
    // gone while the call is held.
    bool stopped = false;
    for (int i = 0; i < 60000 && !stopped; ++i) {
      stopped = !notifier->is_started();
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    made.heard.release();
    destroying.join();
    CHECK_OR_RETURN(6, stopped);
    // Nor does any handler call start once the destruction began.
    CHECK_OR_RETURN(7, made.heard.calls_after_destruction_began() == 0);
    CHECK_OR_RETURN(8, storm.running());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// A report's notifier on a host with many links, each with its own default
// route, network and a gateway that does not answer: made, started, walked
// and dropped, its components list the links and the neighbour table a few
// times in all (once per component and pass), never once per link, route or
// gateway they ask about; and each link's kind is read from sysfs once for
// all the components, not once by each. The networks are scripted, so that
// only the notifier's own components ask the kernel.
TEST(NotifierRoot, AReportListsTheLinksAndNeighboursAFewTimesWhateverTheirNumber) {
  vrl::testing::TempFolder folder;
  use_loopback_services(folder);
  platform::init_http_library();
  const auto run = vrl::testing::run_in_private_network([] {
    constexpr int kLinks = 64;
    vrl::testing::LinkStorm links(kLinks);
    CHECK_OR_RETURN(1, links.ok());
    std::vector<testing::fake_network_list::network> networks;
    const std::string machine = read_machine_id();
    for (int n = 0; n < kLinks; ++n) {
      testing::fake_network_list::network lab;
      lab.id.Data1 = 0x1000 + n;
      lab.name = L"lab " + std::to_wstring(n);
      lab.connected = true;
      testing::fake_network_list::connection c;
      c.adapter_id = adapter_guid(machine, {}, vrl::testing::LinkStorm::near_name(n));
      c.connection_id.Data1 = 0x2000 + n;
      c.network_id = lab.id;
      c.connected = true;
      lab.connections = {c};
      networks.push_back(lab);
    }
    testing::fake_network_list::installation nlm;
    nlm->set_networks(networks);

    using platform::netlink::socket;
    const auto links_before = socket::dumps_ForTesting(RTM_GETLINK);
    const auto neighbours_before = socket::dumps_ForTesting(RTM_GETNEIGH);
    const auto kinds_before = platform::netlink::link_kind_reads_ForTesting();
    std::size_t connected = 0;
    {
      auto notifier = create_adapter_network_event_notifier(nullptr, nullptr);
      notifier->start().unlock();
      notifier->for_each_profile(
          [&](const network_profile& p) { connected += p.connections.size(); },
          connectivity_e::NONE);
    }
    const auto link_listings = socket::dumps_ForTesting(RTM_GETLINK) - links_before;
    const auto neighbour_listings = socket::dumps_ForTesting(RTM_GETNEIGH) - neighbours_before;
    const auto kind_reads = platform::netlink::link_kind_reads_ForTesting() - kinds_before;
    std::fprintf(stderr,
                 "%zu connections; the links listed %llu times, the neighbours %llu; %llu "
                 "readings of a link's kind\n",
                 connected, static_cast<unsigned long long>(link_listings),
                 static_cast<unsigned long long>(neighbour_listings),
                 static_cast<unsigned long long>(kind_reads));
    CHECK_OR_RETURN(2, connected == static_cast<std::size_t>(kLinks));
    CHECK_OR_RETURN(3, link_listings < kLinks / 4);
    CHECK_OR_RETURN(4, neighbour_listings < kLinks / 4);
    // Once for the components, once more by the network list's own reading
    // where the kernel has nl80211 (it looks for wireless links); one
    // reading per component would be four times.
    CHECK_OR_RETURN(5, kind_reads < 2 * kLinks + kLinks / 2);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// The adapter GUIDs of links `names`.
std::set<win::GUID, guid_less_t> adapters_of(const std::vector<std::string>& names) {
  std::set<win::GUID, guid_less_t> adapters;
  const std::string machine = read_machine_id();
  for (const auto& name : names) adapters.insert(adapter_guid(machine, {}, name));
  return adapters;
}

// The ids of the networks that links `names` carry, as the stand-in (newly
// made, so that it reads the kernel afresh) lists them.
std::set<std::string> networks_of(const std::vector<std::string>& names) {
  const std::set<win::GUID, guid_less_t> adapters = adapters_of(names);
  const auto previous = platform::nlm::set_network_list_backend(make_nlm_standin());
  std::vector<VrlWinNLMNetwork> networks;
  std::set<std::string> ids;
  if (win::succeeded(VrlWinNLMManager().ListNetworks(networks, false))) {
    for (const auto& n : networks) {
      for (const auto& c : n.m_Connections) {
        if (adapters.contains(c.m_AdapterID)) ids.insert(guid_to_string(n.m_NetID));
      }
    }
  }
  platform::nlm::set_network_list_backend(previous);
  return ids;
}

// Linux flags a listing as interrupted only when a change falls between two
// of its datagrams, which a quick reader seldom meets four passes running
// however hard the links flap; a slow one (a loaded machine) meets it pass
// after pass. These answer every listing the first readings make as
// interrupted in every pass, with the rows the kernel's last pass really
// gave, as that reader sees them.
class EveryPassInterrupted final : public ip_helper_backend {
 public:
  win::DWORD notify_ip_interface_change(std::uint16_t family, callback<MIB_IPINTERFACE_ROW> c,
                                        bool initial, std::shared_ptr<void>& r) override {
    return system_->notify_ip_interface_change(family, std::move(c), initial, r);
  }
  win::DWORD notify_unicast_ip_address_change(std::uint16_t family,
                                              callback<MIB_UNICASTIPADDRESS_ROW> c, bool initial,
                                              std::shared_ptr<void>& r) override {
    return system_->notify_unicast_ip_address_change(family, std::move(c), initial, r);
  }
  win::DWORD notify_route_change(std::uint16_t family, callback<MIB_IPFORWARD_ROW2> c, bool initial,
                                 std::shared_ptr<void>& r) override {
    return system_->notify_route_change(family, std::move(c), initial, r);
  }
  win::DWORD notify_neighbour_change(callback<MIB_IPNET_ROW2> c,
                                     std::shared_ptr<void>& r) override {
    return system_->notify_neighbour_change(std::move(c), r);
  }
  win::DWORD get_adapters_addresses(std::vector<IP_ADAPTER_ADDRESSES>& out) override {
    return interrupted(system_->get_adapters_addresses(out));
  }
  win::DWORD get_ip_forward_table(std::uint16_t family,
                                  std::vector<MIB_IPFORWARD_ROW2>& out) override {
    return interrupted(system_->get_ip_forward_table(family, out));
  }
  win::DWORD get_ip_forward_entry(MIB_IPFORWARD_ROW2& row) override {
    return system_->get_ip_forward_entry(row);
  }
  win::DWORD resolve_ip_net_entry(MIB_IPNET_ROW2& row) override {
    return system_->resolve_ip_net_entry(row);
  }
  win::DWORD request_ip_net_entry(MIB_IPNET_ROW2& row) override {
    return system_->request_ip_net_entry(row);
  }
  win::DWORD get_ip_interface_table(std::uint16_t family,
                                    std::vector<MIB_IPINTERFACE_ROW>& out) override {
    return system_->get_ip_interface_table(family, out);
  }
  win::DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW& row) override {
    return system_->get_ip_interface_entry(row);
  }
  win::DWORD get_best_route(std::uint16_t family, MIB_IPFORWARD_ROW2& out) override {
    return system_->get_best_route(family, out);
  }
  win::DWORD convert_interface_luid_to_guid(NET_LUID luid, win::GUID& out) override {
    return system_->convert_interface_luid_to_guid(luid, out);
  }
  win::DWORD get_interface_guids(std::vector<std::pair<NET_LUID, win::GUID>>& out) override {
    return system_->get_interface_guids(out);
  }

 private:
  static win::DWORD interrupted(win::DWORD code) {
    return code == 0 ? win::ERROR_BUFFER_OVERFLOW : code;
  }
  const std::shared_ptr<ip_helper_backend> system_ = make_linux_ip_helper_backend();
};

class EveryReadingInterrupted final : public nlm_standin_system {
 public:
  int open_sources() override { return system_->open_sources(); }
  void close_sources() override { system_->close_sources(); }
  std::vector<int> source_fds() override { return system_->source_fds(); }
  int drain(int fd, bool& relevant) override { return system_->drain(fd, relevant); }
  int read_state(nlm_standin::system_state& out) override {
    const int error = system_->read_state(out);
    return error == 0 ? kStillChanging : error;
  }
  std::string machine_id() override { return system_->machine_id(); }

 private:
  const std::shared_ptr<nlm_standin_system> system_ = make_linux_nlm_standin_system();
};

// The bound of the managers' first listings: the storm never ends for them,
// so each round waits it out.
constexpr std::chrono::milliseconds kUnsettledBound{300};

// The system's components, the managers over EveryPassInterrupted.
class StormComponents final : public notifier_components {
 public:
  std::unique_ptr<adapter_manager_intf> create_adapter_manager(
      std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
      log::trace_channel* channel) override {
    adapter_manager_options options;
    options.ip_helper = std::make_shared<EveryPassInterrupted>();
    options.unsettled_bound = kUnsettledBound;
    return std::make_unique<adapter_manager>(std::move(resolver), std::move(logger), channel,
                                             options);
  }
  std::unique_ptr<route_manager_intf> create_route_manager(
      std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<log::ILogger> logger,
      log::trace_channel* channel) override {
    route_manager_options options;
    options.ip_helper = std::make_shared<EveryPassInterrupted>();
    options.unsettled_bound = kUnsettledBound;
    return std::make_unique<route_manager>(std::move(resolver), std::move(logger), channel,
                                           options);
  }
};

// A notifier made while hundreds of links flap, its first readings of the
// kernel interrupted pass after pass (the stand-in's and the managers'). The
// creation must not fail for it, and the notifier starts with the networks
// of the links that stay still, each with its link's connection and graded,
// as the network-status report lists them, from the last passes the storm
// left them. Each round makes a new stand-in, whose first reading falls in
// the storm: with its own bound it reads again until the bound passes, with
// a bound of 0 (every other round) it takes the last pass at once. The
// managers keep a bound of their own.
TEST(NotifierRoot, StartsWithTheStillNetworksWhenMadeDuringAStormOfFlappingLinks) {
  vrl::testing::TempFolder folder;
  use_loopback_services(folder);
  platform::init_http_library();
  const auto run = vrl::testing::run_in_private_network([] {
    registry_store::temporary_store store;
    constexpr int kLinks = 250, kStill = 3;
    vrl::testing::LinkStorm storm(kLinks);
    CHECK_OR_RETURN(1, storm.ok());
    std::vector<std::string> still;
    for (int n = kLinks - kStill; n < kLinks; ++n)
      still.push_back(vrl::testing::LinkStorm::near_name(n));
    const std::set<std::string> expected = networks_of(still);
    CHECK_OR_RETURN(2, expected.size() == kStill);
    const auto still_adapters = adapters_of(still);
    // Longer than any round could take: the storm still runs at the end.
    CHECK_OR_RETURN(3, storm.start(kLinks - kStill, std::chrono::seconds(900)));
    for (int round = 0; round < 4; ++round) {
      nlm_standin_options options;
      options.system = std::make_shared<EveryReadingInterrupted>();
      options.unsettled_bound = round % 2 == 1 ? std::chrono::milliseconds(0) : kUnsettledBound;
      const auto previous = platform::nlm::set_network_list_backend(make_nlm_standin(options));
      std::set<std::string> started_with, connected, reported;
      std::map<std::string, std::pair<std::size_t, int>> connections_and_grade;
      try {
        auto notifier = std::make_unique<adapter_network_event_notifier>(
            nullptr, nullptr, std::make_shared<StormComponents>());
        notifier->start().unlock();
        // Every profile, whatever its grade: the grades come with the
        // adapters, whose listing is another one. One walk, so that the
        // events that follow do not fall between the checks.
        notifier->for_each_profile(
            [&](const network_profile& p) {
              const std::string id = guid_to_string(p.network_id);
              started_with.insert(id);
              connections_and_grade[id] = {
                  p.connections.size(),
                  static_cast<int>(std::max(p.connectivity.ipv4, p.connectivity.ipv6))};
              for (const auto& c : p.connections) {
                if (still_adapters.contains(c->adapter.guid)) connected.insert(id);
              }
              // What the network-status report lists.
              if (std::max(p.connectivity.ipv4, p.connectivity.ipv6) >= connectivity_e::NONE) {
                reported.insert(id);
              }
            },
            connectivity_e::DISCONNECTED);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "round %d: %s\n", round, e.what());
        return 4;
      }
      platform::nlm::set_network_list_backend(previous);
      for (const auto& id : expected) {
        if (!started_with.contains(id)) {
          std::fprintf(stderr, "round %d: %s missing among %zu networks\n", round, id.c_str(),
                       started_with.size());
          return 5;
        }
        if (!connected.contains(id)) {
          std::fprintf(stderr, "round %d: %s without its link's connection\n", round, id.c_str());
          return 7;
        }
        if (!reported.contains(id)) {
          std::fprintf(stderr, "round %d: %s left out of the report (%zu connections, grade %d)\n",
                       round, id.c_str(), connections_and_grade[id].first,
                       connections_and_grade[id].second);
          return 8;
        }
      }
    }
    CHECK_OR_RETURN(6, storm.running());
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
