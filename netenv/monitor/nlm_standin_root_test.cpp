// The Network List Manager stand-in over the real kernel, in a private
// network namespace joined by a veth pair to a router namespace, read
// through the network libraries' own manager and signature reader.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/registry/registry_hklm.h"
#include "core/testing/capturing_logger.h"
#include "netenv/monitor/network_profile_names.h"
#include "netenv/monitor/nlm_monitor.h"
#include "netenv/monitor/nlm_network.h"
#include "netenv/network_list_keys.h"
#include "netenv/nlm_standin.h"
#include "netenv/testing/nlm_event_recorder.h"
#include "platform/netlink_neighbour.h"
#include "platform/network_class_names.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/registry_testing.h"
#include "platform/unicode.h"
#include "testing/netns.h"

namespace vrl::nevo {
namespace {

namespace nlm = platform::nlm;

constexpr char kRouterMac[] = "02:00:5e:00:09:01";
const std::uint8_t kRouterMacBytes[] = {0x02, 0x00, 0x5e, 0x00, 0x09, 0x01};

nlm_standin_options short_waits() {
  nlm_standin_options options;
  options.quiet = std::chrono::milliseconds(50);
  options.longest = std::chrono::milliseconds(200);
  return options;
}

// The networks as the libraries list them (the stand-in installed).
std::vector<VrlWinNLMNetwork> listing(bool connected_only = false) {
  std::vector<VrlWinNLMNetwork> out;
  if (win::failed(VrlWinNLMManager().ListNetworks(out, connected_only))) out.clear();
  return out;
}

// In a child running as "nobody": the id the stand-in gives the one
// connected network, and whether renaming it was refused. Writes
// "<id> <refused>" to `fd`.
int list_as_another_user(int fd) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
  auto backend = make_nlm_standin(short_waits());
  const auto previous = nlm::set_network_list_backend(backend);
  const auto networks = listing(true);
  if (networks.size() != 1) return 91;
  std::shared_ptr<nlm::INetworkListManager> manager;
  std::shared_ptr<nlm::INetwork> network;
  if (nlm::create_network_list_manager(&manager) != 0 ||
      manager->GetNetwork(networks[0].m_NetID, &network) != 0) {
    return 92;
  }
  const bool refused = network->SetName(L"Renamed") == win::E_ACCESSDENIED;
  const std::string line = guid_to_string(networks[0].m_NetID) + (refused ? " 1" : " 0");
  nlm::set_network_list_backend(previous);
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 93;
}

// The calling process's namespace on a LAN behind `router` (10.9.0.1, its
// address known to the kernel as traffic would make it known: the stand-in
// itself never asks). 0, or the number of the step that failed.
int join_routed_lan(const vrl::testing::PeerNamespace& router) {
  if (!router.ok()) return 1;
  if (!router.link("vrl-lan", "10.9.0.2/24", "vrl-up", "10.9.0.1/24", kRouterMac)) return 2;
  if (!vrl::testing::ip("route add default via 10.9.0.1")) return 3;
  const std::uint8_t raw[] = {10, 9, 0, 1};
  std::vector<std::uint8_t> mac;
  if (platform::netlink::resolve_neighbour(::if_nametoindex("vrl-lan"),
                                           platform::netlink::inet_address::from(AF_INET, raw),
                                           mac) != 0)
    return 4;
  return 0;
}

TEST(NlmStandInRoot, DerivesStoresAndFollowsARoutedNetwork) {
  const auto run = vrl::testing::run_in_private_network([] {
    registry_store::temporary_store store;
    vrl::testing::PeerNamespace router;
    if (const int failed = join_routed_lan(router); failed != 0) return failed;

    // Another process, as another user, first (a fork while this process
    // runs no thread yet): it writes nothing and is refused a rename.
    ::chmod(store.root().c_str(), 0755);
    int pipe_fds[2];
    CHECK_OR_RETURN(5, ::pipe(pipe_fds) == 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::_exit(list_as_another_user(pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
    char answer[64] = {};
    const ssize_t got = ::read(pipe_fds[0], answer, sizeof(answer) - 1);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    CHECK_OR_RETURN(6, WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0);
    CHECK_OR_RETURN(7, std::string(answer).ends_with(" 1"));
    std::vector<std::wstring> keys;
    CHECK_OR_RETURN(8, !registry::enum_subkeys_hklm(kNetworkProfilesKey, keys));

    auto backend = make_nlm_standin(short_waits());
    const auto previous = nlm::set_network_list_backend(backend);
    auto networks = listing();
    CHECK_OR_RETURN(9, networks.size() == 1);
    const VrlWinNLMNetwork network = networks[0];
    CHECK_OR_RETURN(10, network.m_Name == nlm::kIdentifiedNetworkName);
    CHECK_OR_RETURN(11, network.m_NetworkClass == 2);
    CHECK_OR_RETURN(12, (network.m_Connectivity & nlm::NLM_CONNECTIVITY_IPV4_INTERNET) != 0);
    CHECK_OR_RETURN(13, network.m_IsConnected && network.m_Connections.size() == 1);

    // The same id as the other process gave it.
    CHECK_OR_RETURN(14, std::string(answer) == guid_to_string(network.m_NetID) + " 1");

    // The profile landed where the signature reader finds the gateway.
    network_signatures signatures(nullptr, nullptr);
    signatures.refresh();
    const ip::macaddr_lite stored = signatures.gateway_mac(network.m_NetID);
    CHECK_OR_RETURN(
        15, stored.size() == 6 && std::equal(kRouterMacBytes, kRouterMacBytes + 6, stored.address));

    // The default route goes: the network stays, disconnected, and the
    // link is an unidentified network of its own.
    std::shared_ptr<nlm::INetworkListManager> manager;
    CHECK_OR_RETURN(16, nlm::create_network_list_manager(&manager) == 0);
    const auto events = std::make_shared<testing::recorder>();
    CHECK_OR_RETURN(17, testing::advise_recorder(*manager, events).size() == 2);
    CHECK_OR_RETURN(18, vrl::testing::ip("route del default"));
    CHECK_OR_RETURN(19, events->await(testing::recorder::line("connectivity", network.m_NetID, 0)));
    networks = listing();
    CHECK_OR_RETURN(20, networks.size() == 2);
    CHECK_OR_RETURN(21, networks[0].m_NetID == network.m_NetID && !networks[0].m_IsConnected);
    CHECK_OR_RETURN(
        22, networks[1].m_NetworkClass == 3 && networks[1].m_Name == nlm::kUnidentifiedNetworkName);
    CHECK_OR_RETURN(23, events->await(testing::recorder::line("added", networks[1].m_NetID, 0)));

    nlm::set_network_list_backend(previous);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Records the monitor's batches and lets the test wait for a change.
class batch_listener final : public VrlWinNLMChangeListener {
 public:
  int OnChange(const VrlWinNLMChangeData&) override { return 0; }
  int OnNLMChanges(const std::vector<VrlWinNLMChangeData>& changes) override {
    std::lock_guard lock(mutex_);
    for (const auto& c : changes) seen_.emplace_back(c.m_ChangeType, c.m_Network.m_NetID);
    cv_.notify_all();
    return 10;
  }
  bool await(std::int32_t type, const win::GUID* id = nullptr) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const auto& c) {
        return c.first == type && (!id || c.second == *id);
      });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::int32_t, win::GUID>> seen_;
};

// The libraries' monitor over the stand-in: its services run, its sinks are
// attached, and a lost default route arrives as a batch of changes.
TEST(NlmStandInRoot, TheMonitorFollowsTheStandIn) {
  const auto run = vrl::testing::run_in_private_network([] {
    registry_store::temporary_store store;
    vrl::testing::PeerNamespace router;
    if (const int failed = join_routed_lan(router); failed != 0) return failed;
    auto backend = make_nlm_standin(short_waits());
    const auto previous = nlm::set_network_list_backend(backend);
    const auto initial = listing();
    CHECK_OR_RETURN(5, initial.size() == 1);
    batch_listener listener;
    const auto logger = std::make_shared<vrl::testing::CapturingLogger>();
    {
      VrlWinNLMMonitor monitor(&listener, logger);
      CHECK_OR_RETURN(6, monitor.Initialize() == 0);
      CHECK_OR_RETURN(7, monitor.StartMonitoring(&initial) == 0);
      // The monitor's thread attaches its sinks once it has heard that both
      // services run, after the start returned: a change before that would
      // reach no sink.
      CHECK_OR_RETURN(12, logger->wait_for_text("VrlWinNLMMonitor.RegisterNLACallBacks.success"));
      CHECK_OR_RETURN(8, vrl::testing::ip("route del default"));
      CHECK_OR_RETURN(9, listener.await(NetConnectivityChanged, &initial[0].m_NetID));
      CHECK_OR_RETURN(10, listener.await(NetAdded));
      CHECK_OR_RETURN(11, monitor.StopMonitoring() == 0);
      monitor.Uninitialize();
    }
    nlm::set_network_list_backend(previous);
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::nevo
