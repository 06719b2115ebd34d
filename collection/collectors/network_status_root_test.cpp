// The networkStatus job over the system's notifier and the Network List
// Manager stand-in, in a private network namespace joined by a veth pair to
// a router namespace, or holding a storm of flapping links. The services
// the job may reach (the connectivity check host) are a server in the
// router namespace or unused loopback ports: nothing leaves the
// namespaces.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collection/collectors/network_status.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/health_package.h"
#include "core/testing/temp_folder.h"
#include "netenv/monitor/adapter_network_event_notifier_intf.h"
#include "netenv/nlm_standin.h"
#include "netenv/testing/trace_recorder.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/netlink_neighbour.h"
#include "platform/network_list.h"
#include "platform/testing/netlink_root_test_support.h"
#include "platform/testing/registry_testing.h"
#include "platform/thread.h"
#include "testing/link_storm.h"
#include "testing/netns.h"
#include "testing/peer_check_server.h"
#include "testing/proxy_secrets.h"
#include "testing/proxy_standin.h"

namespace vrl::support_fwk {
namespace {

using Clock = std::chrono::steady_clock;

// The namespace's one link, "vrl-lan", to a router namespace over both
// families (10.9.0.2/24, or `address` as "ip address add" takes it, and
// fd09::2/64), with default routes through the router and the IPv4
// gateway's physical address known, as traffic would make it. 0 when done,
// else the step that failed.
int ConnectToRouter(const testing::PeerNamespace& router,
                    const std::string& address = "10.9.0.2/24") {
  if (!router.ok()) return 1;
  if (!router.link("vrl-lan", address, "vrl-up", "10.9.0.1/24", "02:00:5e:00:09:01")) return 2;
  if (!testing::ip("addr add fd09::2/64 dev vrl-lan nodad") ||
      !router.ip("addr add fd09::1/64 dev vrl-up nodad"))
    return 3;
  if (!testing::ip("route add default via 10.9.0.1") ||
      !testing::ip("-6 route add default via fd09::1"))
    return 4;
  std::vector<std::uint8_t> mac;
  const std::uint8_t raw[] = {10, 9, 0, 1};
  if (platform::netlink::resolve_neighbour(::if_nametoindex("vrl-lan"),
                                           platform::netlink::inet_address::from(AF_INET, raw),
                                           mac) != 0)
    return 5;
  return 0;
}

// The job over the stand-in, in a package of its own: "nevo.txt" as the
// package holds it ("<missing>" without it). `run` sees the run, for a
// cancel, before the job begins.
std::string RunReport(const std::function<void(testing::HealthPackage&)>& run = {}) {
  const auto previous = platform::nlm::set_network_list_backend(nevo::make_nlm_standin());
  std::string report;
  {
    testing::HealthPackage package;
    if (run) run(package);
    cFolder parent;
    GetNetworkStatus(&parent);
    package.run().state().cancel = 0;
    report = package.entry(package.closeAndRead(), "health/nevo.txt");
  }
  platform::nlm::set_network_list_backend(previous);
  return report;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The check host refuses every connection (the echo fallback grades the
// addresses within the report's wait): the adapter is listed with its
// addresses and its gateway.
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
    if (const int failed = ConnectToRouter(router); failed != 0) return failed;
    const std::string report = RunReport();
    std::ofstream(reportFile, std::ios::binary) << report;
    return 0;
  });
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  const std::string report = ReadFile(reportFile);
  for (const char* line :
       {"\r\nfriendly name: vrl-lan\r\n", "\r\nipv4: 10.9.0.2\r\n", "\r\nipv6: fd09::2",
        "\r\ngateways: 10.9.0.1", "\r\ntype: ethernet\r\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "in:\n" << report;
  }
  EXPECT_EQ(report.rfind("id: ", 0), 0u) << report;
}

// A check host that answers: the report lists the grades its checks give,
// not those a fresh notifier infers from the routes ("local network"), over
// either family. The host is an address of the router, reached over the
// link; the check of the link's address of the other family finds no host
// and stays local.
TEST(NetworkStatusRoot, AConfiguredConnectivityCheckGradesTheReportedNetworks) {
  platform::init_http_library();
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    testing::TempFolder folder;
    const std::string settings = folder.native("Support.ini");
    platform::set_services_settings_file(folder.path("Support.ini"));
    const std::string reportFile = folder.native("nevo.txt");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router); failed != 0) return failed;
      if (!router.ip(ipv6 ? "addr add fd77::80/128 dev lo nodad" : "addr add 10.77.0.80/32 dev lo"))
        return 6;
      testing::PeerCheckServer check(router.pid(), ipv6 ? "fd77::80" : "10.77.0.80", 8080);
      if (!check.ok()) return 7;
      std::ofstream(settings) << "[Services]\nConnectivityCheck="
                              << (ipv6 ? "[fd77::80]:8080" : "10.77.0.80:8080") << "\n";
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      return check.requests_from(ipv6 ? "fd09::2" : "10.9.0.2") > 0 ? 0 : 10;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << "10: no check reached the host";
    const std::string report = ReadFile(reportFile);
    // The network's line and its adapter's.
    const std::string internet = "\r\nconnectivity: internet\r\n";
    const std::size_t first = report.find(internet);
    EXPECT_NE(first, std::string::npos) << report;
    if (first != std::string::npos) {
      EXPECT_NE(report.find(internet, first + 1), std::string::npos) << report;
    }
  }
}

// The namespace's network whose adapter is `link`, as the report lists it
// (empty when none).
std::string NetworkOf(const std::string& report, const std::string& link) {
  const std::string separator = "\r\n" + std::string(80, '-') + "\r\n";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = report.find(separator, start);
    const std::string block = report.substr(start, end == std::string::npos ? end : end - start);
    if (block.find("\r\nfriendly name: " + link + "\r\n") != std::string::npos) return block;
    if (end == std::string::npos) return {};
    start = end + separator.size();
  }
}

// The numbers of a text of numbers apart by blanks, as the tests write
// their request counts. A check may be asked for again while the report
// waits (its adapter changed, a gateway's address was resolved), so the
// counts say "at least" where a request must have been made.
std::vector<int> CountsOf(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  for (int n = 0; in >> n;) counts.push_back(n);
  return counts;
}

// The network's own grade (its first connectivity line).
std::string GradeOf(const std::string& network) {
  const std::string key = "\r\nconnectivity: ";
  const std::size_t at = network.find(key);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + key.size();
  return network.substr(from, network.find("\r\n", from) - from);
}

// The grade of the adapter `link` as its network lists it (the check's own
// grade of the link's addresses): the connectivity line after its name.
std::string AdapterGradeOf(const std::string& network, const std::string& link) {
  const std::size_t adapter = network.find("\r\nfriendly name: " + link + "\r\n");
  if (adapter == std::string::npos) return "<none>";
  return GradeOf(network.substr(adapter + 1));
}

// Two links to one router whose own address 10.77.0.80 is the check host:
// vrl-n0 (10.9.0.2, its gateway 10.9.0.1 answers at once, metric 100) and
// vrl-n1 (10.8.0.2, metric 200). Each network is graded by its own check:
// one that has not answered by the end of the report's wait holds back no
// other network's grade, and one whose gateway is silent, or which has no
// default route, is never answered through vrl-n0, even though the router
// would send the answer back to 10.8.0.2.
TEST(NetworkStatusRoot, EachNetworkIsGradedByItsOwnChecksAnswerThroughItsOwnLink) {
  platform::init_http_library();
  struct Case {
    const char* name;
    bool n1_gateway;  // else nobody holds 10.8.0.1
    bool n1_route;    // vrl-n1 has a default route
    bool hold_n1;     // the host reads vrl-n1's check and never answers it
    int n1_requests;  // the host's requests from 10.8.0.2
  };
  const Case cases[] = {
      {"a check that does not answer", true, true, true, 1},
      {"a link whose gateway is silent", false, true, false, 0},
      {"a link without a default route", true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string countFile = folder.native("requests");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (!router.ok()) return 1;
      if (!router.link("vrl-n0", "10.9.0.2/24", "vrl-up0", "10.9.0.1/24", "02:00:5e:00:09:01") ||
          !router.link("vrl-n1", "10.8.0.2/24", "vrl-up1",
                       c.n1_gateway ? "10.8.0.1/24" : "10.8.0.3/24", "02:00:5e:00:08:01"))
        return 2;
      // The router answers for its addresses only on their own links: a
      // request sent out of vrl-n1 without a route (the kernel then takes
      // the check host for a neighbour) finds nobody.
      const std::string arp_ignore = "nsenter --net=/proc/" + std::to_string(router.pid()) +
                                     "/ns/net sysctl -qw net.ipv4.conf.all.arp_ignore=1";
      if (std::system(arp_ignore.c_str()) != 0) return 3;
      if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
          !testing::ip("route add default via 10.9.0.1 dev vrl-n0 metric 100") ||
          (c.n1_route && !testing::ip("route add default via 10.8.0.1 dev vrl-n1 metric 200")))
        return 3;
      // The gateways' physical addresses, as traffic would make them known.
      for (const auto& [link, last] : {std::pair{"vrl-n0", 9}, std::pair{"vrl-n1", 8}}) {
        if (last == 8 && !c.n1_gateway) continue;
        std::vector<std::uint8_t> mac;
        const std::uint8_t raw[] = {10, static_cast<std::uint8_t>(last), 0, 1};
        if (platform::netlink::resolve_neighbour(
                ::if_nametoindex(link), platform::netlink::inet_address::from(AF_INET, raw), mac) !=
            0)
          return 4;
      }
      std::set<std::string> held;
      if (c.hold_n1) held.insert("10.8.0.2");
      testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080, held);
      if (!check.ok()) return 5;
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream(countFile) << check.requests_from("10.9.0.2") << " "
                               << check.requests_from("10.8.0.2");
      return 0;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0);
    const std::string report = ReadFile(reportFile);
    const std::string n0 = GradeOf(NetworkOf(report, "vrl-n0"));
    const std::string n1 = GradeOf(NetworkOf(report, "vrl-n1"));
    const std::string requests = ReadFile(countFile);
    std::fprintf(stderr, "%s: vrl-n0 %s, vrl-n1 %s; requests from 10.9.0.2, 10.8.0.2: %s\n", c.name,
                 n0.c_str(), n1.c_str(), requests.c_str());
    EXPECT_EQ(n0, "internet") << report;
    EXPECT_NE(n1, "internet") << report;
    EXPECT_NE(n1, "<none>") << report;
    const std::vector<int> counts = CountsOf(requests);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GE(counts[0], 1);
    EXPECT_EQ(counts[1], c.n1_requests);
  }
}

// A check host that reads the check and never answers it: the report
// waits for it only as long as its bound, and lists the inferred grade; the
// run's cancel ends the wait before the bound, and nothing is stored. The
// check's own connection limit (30 s) is far beyond both.
TEST(NetworkStatusRoot, ASilentCheckHostCostsTheReportItsBoundAndTheCancelEndsTheWait) {
  platform::init_http_library();
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool cancel;  // once the check waits at the host
  };
  const Case cases[] = {
      {"the bound ends the wait", std::chrono::seconds(1), false},
      {"the cancel ends the wait", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    const std::string settings = folder.native("Support.ini");
    platform::set_services_settings_file(folder.path("Support.ini"));
    SetConnectivityCheckWaitForTesting(c.bound);
    const std::string reportFile = folder.native("nevo.txt");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      std::ofstream(settings) << "[Services]\nConnectivityCheck=10.77.0.80:8080\n";
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router); failed != 0) return failed;
      if (!router.ip("addr add 10.77.0.80/32 dev lo")) return 6;
      testing::PeerCheckServer silent(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
      if (!silent.ok()) return 7;
      std::atomic<bool> done{false};
      std::optional<Clock::time_point> cancelled;
      std::thread canceller;
      Clock::time_point began;
      const std::string report = RunReport([&](testing::HealthPackage& package) {
        began = Clock::now();
        if (!c.cancel) return;
        canceller = std::thread([&] {
          while (!done && silent.requests_from("10.9.0.2") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (done) return;
          cancelled = Clock::now();
          package.run().state().cancel = 1;
        });
      });
      const Clock::time_point ended = Clock::now();
      done = true;
      if (canceller.joinable()) canceller.join();
      std::ofstream(reportFile, std::ios::binary) << report;
      const auto seconds = [](Clock::duration d) {
        return std::chrono::duration<double>(d).count();
      };
      if (!c.cancel) {
        std::fprintf(stderr, "the report took %.2f s\n", seconds(ended - began));
        if (ended - began < c.bound) return 10;
        if (ended - began > std::chrono::seconds(15)) return 11;
        return 0;
      }
      if (!cancelled) return 12;
      std::fprintf(stderr, "the report ended %.2f s after the cancel\n",
                   seconds(ended - *cancelled));
      return ended - *cancelled < std::chrono::seconds(15) ? 0 : 13;
    });
    SetConnectivityCheckWaitForTesting(std::nullopt);
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << "10: no wait; 11, 13: the check's own limit ended it; 12: the "
                                   "check never reached the host";
    const std::string report = ReadFile(reportFile);
    if (c.cancel) {
      EXPECT_EQ(report, "<missing>");
    } else {
      EXPECT_NE(report.find("\r\nconnectivity: local network\r\n"), std::string::npos) << report;
    }
  }
}

// "vrl-lan" made again with what ConnectToRouter gave it, its default
// routes in place before its addresses come, as an adapter's whole
// configuration is, applied at once by its network manager: the first check
// of each address finds the link whole. 0 when done, else the step that
// failed.
int PlugInAgain(const testing::PeerNamespace& router) {
  if (!testing::ip("link add vrl-lan type veth peer name vrl-up") ||
      !testing::ip("link set vrl-up netns " + std::to_string(router.pid())))
    return 1;
  if (!router.ip("link set vrl-up address 02:00:5e:00:09:01") ||
      !router.ip("addr add 10.9.0.1/24 dev vrl-up") ||
      !router.ip("addr add fd09::1/64 dev vrl-up nodad") || !router.ip("link set vrl-up up"))
    return 2;
  if (!testing::ip("link set vrl-lan up") ||
      !testing::ip("route add default via 10.9.0.1 dev vrl-lan onlink") ||
      !testing::ip("-6 route add default via fd09::1 dev vrl-lan onlink"))
    return 3;
  return testing::ip("addr add 10.9.0.2/24 dev vrl-lan") &&
                 testing::ip("addr add fd09::2/64 dev vrl-lan nodad")
             ? 0
             : 4;
}

// A link deleted and made again while its check is in flight, as an
// adapter unplugged and plugged in: a new index, the same addresses and
// routes. The check held to the old index ends at once (the host's answer
// cannot reach it), and the address's new check, out of the new link, is
// answered within the report's wait (10 s here), which the old check's own
// limit (15 s) would outlast.
TEST(NetworkStatusRoot, ALinkMadeAgainWhileItsCheckIsInFlightIsGradedByItsNewCheck) {
  platform::init_http_library();
  SetConnectivityCheckWaitForTesting(std::chrono::seconds(10));
  testing::TempFolder folder;
  platform::set_services_settings_file(
      folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
  const std::string reportFile = folder.native("nevo.txt");
  const std::string timesFile = folder.native("times");
  const auto run = testing::run_in_private_network([&] {
    registry_store::temporary_store store;
    testing::PeerNamespace router;
    if (const int failed = ConnectToRouter(router); failed != 0) return failed;
    if (!router.ip("addr add 10.77.0.80/32 dev lo")) return 6;
    testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
    if (!check.ok()) return 7;
    const unsigned before = ::if_nametoindex("vrl-lan");
    std::atomic<int> remade{-1};
    std::thread replugger([&] {
      // The named point: the link's check has reached the host.
      if (!check.wait_for_request_from("10.9.0.2", testing::kLabAnswerWait)) return;
      if (!testing::ip("link del vrl-lan")) return;
      // From now on the host answers, the held check too: its answer finds
      // no connection held to the old link.
      check.release("10.9.0.2");
      remade = PlugInAgain(router);
    });
    Clock::time_point began;
    const std::string report = RunReport([&](testing::HealthPackage&) { began = Clock::now(); });
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    replugger.join();
    std::ofstream(reportFile, std::ios::binary) << report;
    std::ofstream(timesFile) << seconds << " " << check.requests_from("10.9.0.2");
    if (remade != 0) return 10;
    return ::if_nametoindex("vrl-lan") != before ? 0 : 11;
  });
  SetConnectivityCheckWaitForTesting(std::nullopt);
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0) << "10: the link was not made again; 11: it has its old index";
  const std::string report = ReadFile(reportFile);
  double seconds = 0;
  int requests = 0;
  std::istringstream(ReadFile(timesFile)) >> seconds >> requests;
  const std::string network = NetworkOf(report, "vrl-lan");
  std::fprintf(stderr, "the report took %.2f s, %s; requests from 10.9.0.2: %d\n", seconds,
               GradeOf(network).c_str(), requests);
  EXPECT_EQ(GradeOf(network), "internet") << report;
  EXPECT_GE(requests, 2);
}

// The calling process as `uid` (and a group of that number), without
// supplementary groups, under a limit of `tasks` processes and threads of
// that user. The uid is the test process's own, so that only this
// process's threads count against the limit. False when it cannot.
bool BecomeLimitedUser(uid_t uid, rlim_t tasks) {
  const rlimit limit{tasks, tasks};
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// The system's notifier whose report's wait is counted from the named point
// on (`released`), not from the wait's own start: on a loaded machine the
// start, the 401 checks and the dead links' failures before that point may
// take longer than the whole wait. A grade held back until the fallbacks
// end (over 50 s) still misses a wait of 15 s from the point.
class WaitCountedFromRelease final : public nevo::adapter_network_event_notifier_intf {
 public:
  WaitCountedFromRelease(std::shared_ptr<nevo::adapter_network_event_notifier_intf> inner,
                         const std::atomic<bool>& released, std::chrono::milliseconds wait)
      : inner_(std::move(inner)), released_(released), wait_(wait) {}

  std::unique_lock<std::recursive_mutex> start() override { return inner_->start(); }
  bool is_started() const override { return inner_->is_started(); }
  std::shared_ptr<void> register_handler(nevo::adapter_network_change_handler& h) override {
    return inner_->register_handler(h);
  }
  void for_each_profile(const std::function<void(const nevo::network_profile&)>& callable,
                        nevo::connectivity_e minimum) override {
    inner_->for_each_profile(callable, minimum);
  }
  nevo::locked_ptr<const nevo::network_profile> find_profile(const win::GUID& id) override {
    return inner_->find_profile(id);
  }
  nevo::locked_ptr<const nevo::network_profile> get_preferred_ipv4_profile() override {
    return inner_->get_preferred_ipv4_profile();
  }
  nevo::locked_ptr<const nevo::network_profile> get_preferred_ipv6_profile() override {
    return inner_->get_preferred_ipv6_profile();
  }
  nevo::locked_ptr<const nevo::network_profile> get_preferred_profile(
      std::uint16_t family) override {
    return inner_->get_preferred_profile(family);
  }
  nevo::locked_ptr<const nevo::adapter_record> find_adapter(const win::GUID& id) override {
    return inner_->find_adapter(id);
  }
  nevo::connectivity_pair get_internet_connectivity(bool force) override {
    return inner_->get_internet_connectivity(force);
  }
  bool await_connectivity_checks(Clock::time_point deadline,
                                 const std::function<bool()>& cancelled) override {
    // The point comes once the fallbacks run, which the checks' pass starts
    // by itself; the test fails with its own code where it never comes.
    while (!released_.load() && !cancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return inner_->await_connectivity_checks(std::max(deadline, Clock::now() + wait_), cancelled);
  }
  nevo::check_refusals connectivity_check_refusals() override {
    return inner_->connectivity_check_refusals();
  }
  void set_network_category(const win::GUID& id, std::uint32_t category) override {
    inner_->set_network_category(id, category);
  }
  void set_network_name(const win::GUID& id, const std::wstring& name) override {
    inner_->set_network_name(id, name);
  }

 private:
  const std::shared_ptr<nevo::adapter_network_event_notifier_intf> inner_;
  const std::atomic<bool>& released_;
  const std::chrono::milliseconds wait_;
};

// As an ordinary user under a limit of 60 processes and threads, beside 400
// links whose gateways are dead (their checks fail after the kernel's
// three seconds of ARP requests, and their echo fallbacks ping three
// targets that cannot answer through them, five 500 ms requests each):
// more fallbacks than threads can be made. vrl-n0's check is held at the
// host until a fallback begins to ping its second target (the named point,
// 2.5 s after the first fallbacks began, by when every dead link's check
// has failed): it is still graded by its own answer within the report's
// wait (15 s here, counted from that point), and the log says how many
// fallbacks waited for a thread.
TEST(NetworkStatusRoot, AThreadLimitHoldsBackNoChecksOwnGrade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user under a process limit";
  platform::init_http_library();
  SetConnectivityCheckWaitForTesting(std::chrono::seconds(15));
  testing::TempFolder folder;
  platform::set_services_settings_file(
      folder.write("Support.ini",
                   "[Services]\nConnectivityCheck=10.77.0.80:8080\nIPv4EchoTarget1=10.77.0.81\n"
                   "IPv4EchoTarget2=10.77.0.82\nIPv4EchoTarget3=10.77.0.83\n"));
  ::chmod(folder.native().c_str(), 0755);
  ::chmod(folder.native("Support.ini").c_str(), 0644);
  const std::string reportFile = folder.native("nevo.txt");
  const std::string logFile = folder.native("log");
  const std::string countFile = folder.native("requests");
  const auto uid = static_cast<uid_t>(2'000'000'000 + ::getpid());
  const auto run = testing::run_in_private_network([&] {
    testing::PeerNamespace router;
    if (!router.ok()) return 1;
    if (!router.link("vrl-n0", "10.9.0.2/24", "vrl-up0", "10.9.0.1/24", "02:00:5e:00:09:01") ||
        !testing::ip("route add default via 10.9.0.1 dev vrl-n0 metric 100"))
      return 2;
    for (const char* address :
         {"10.77.0.80/32", "10.77.0.81/32", "10.77.0.82/32", "10.77.0.83/32"}) {
      if (!router.ip(std::string("addr add ") + address + " dev lo")) return 3;
    }
    // The user may ping, as the fallbacks must to hold their threads.
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
    testing::LinkStorm storm(400);
    if (!storm.ok()) return 4;
    const int files[] = {::open(reportFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                         ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                         ::open(countFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (files[0] < 0 || files[1] < 0 || files[2] < 0) return 5;
    // The job in a process of its own that drops root: the lab stays root's.
    const pid_t job = ::fork();
    if (job == 0) {
      int code = 0;
      {
        testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
        testing::EngineLog log;
        nevo::testing::TraceRecorder trace;
        std::atomic<bool> released{false};
        trace.on_entry([&](const nevo::testing::TraceRecorder::entry& e) {
          for (const std::string& text : e.texts) {
            if (text == "10.77.0.82" && !released.exchange(true)) check.release("10.9.0.2");
          }
        });
        if (!check.ok()) {
          code = 20;
        } else if (!BecomeLimitedUser(uid, 60)) {
          code = 21;
        } else {
          registry_store::temporary_store store;
          SetNotifierSourceForTesting([&] {
            return std::shared_ptr<nevo::adapter_network_event_notifier_intf>(
                std::make_shared<WaitCountedFromRelease>(
                    std::shared_ptr<nevo::adapter_network_event_notifier_intf>(
                        nevo::create_adapter_network_event_notifier(nullptr, trace.channel())),
                    released, std::chrono::seconds(15)));
          });
          const std::string report = RunReport();
          SetNotifierSourceForTesting({});
          const std::string text = log.text();
          const std::string count = std::to_string(check.requests_from("10.9.0.2"));
          for (const auto& [fd, what] : {std::pair{files[0], &report}, std::pair{files[1], &text},
                                         std::pair{files[2], &count}}) {
            if (::write(fd, what->data(), what->size()) != static_cast<ssize_t>(what->size()))
              code = 23;
          }
          if (code == 0 && !released) code = 22;
        }
      }
      ::_exit(code);
    }
    for (const int fd : files) ::close(fd);
    int status = 0;
    if (job < 0 || ::waitpid(job, &status, 0) != job) return 6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
  SetConnectivityCheckWaitForTesting(std::nullopt);
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0) << "21: cannot act as a limited user; 22: no fallback pinged";
  const std::string report = ReadFile(reportFile);
  const std::string log = ReadFile(logFile);
  const std::string n0 = GradeOf(NetworkOf(report, "vrl-n0"));
  const std::string requests = ReadFile(countFile);
  std::size_t line = log.find("echo fallbacks");
  line = line == std::string::npos ? 0 : log.rfind('\n', line) + 1;
  std::fprintf(stderr, "vrl-n0 %s; requests from 10.9.0.2: %s; %s\n", n0.c_str(), requests.c_str(),
               log.substr(line, log.find('\n', line) - line).c_str());
  EXPECT_EQ(n0, "internet") << report;
  EXPECT_GE(std::atoi(requests.c_str()), 1);
  EXPECT_NE(log.find("waited for a thread"), std::string::npos) << log;
}

// The system's notifier whose thread starts the system refuses from the
// N-th on, for each N in turn until none is refused: the report is in the
// package, or named as left out for what refused them (the limit of
// processes, or memory under a limit of memory, with the limit of processes
// far). Nothing else is told of it.
TEST(NetworkStatusRoot, AReportWhoseThreadsCannotStartIsInThePackageOrNamedForWhy) {
  platform::init_http_library();
  SetConnectivityCheckWaitForTesting(std::chrono::seconds(2));
  testing::TempFolder folder;
  platform::set_services_settings_file(folder.write(
      "Support.ini", "[Services]\nConnectivityCheck=127.0.0.1:9\nIPv4EchoTarget1=127.0.0.2\n"));
  for (const bool memoryLimit : {false, true}) {
    SCOPED_TRACE(memoryLimit ? "under a limit of memory" : "without one");
    const std::string wrongFile = folder.native("wrong");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router); failed != 0) return failed;
      // Finite, and far above what the process uses.
      const rlimit memory{RLIM_INFINITY - 1, RLIM_INFINITY - 1};
      if (memoryLimit && ::setrlimit(RLIMIT_AS, &memory) != 0) return 6;
      const std::uint32_t told = memoryLimit ? 8 : 89;
      const auto previous = platform::nlm::set_network_list_backend(nevo::make_nlm_standin());
      std::string wrong;
      int refused = 0;
      for (int first = 1; first < 500; ++first) {
        testing::HealthPackage package;
        platform::fail_thread_starts_ForTesting(EAGAIN, -1, first - 1);
        cFolder parent;
        GetNetworkStatus(&parent);
        refused = platform::fail_thread_starts_ForTesting(0, 0);
        std::uint32_t code = 0;
        for (const UnaddedFile& file : package.run().run().UnsavedFiles())
          if (file.path == L"health/nevo.txt") code = file.code;
        const bool stored = package.entry(package.closeAndRead(), "health/nevo.txt") != "<missing>";
        if (stored ? code != 0 : code != told) {
          wrong += "from the " + std::to_string(first) +
                   "th start on: " + (stored ? "stored" : "missing") + ", told as " +
                   std::to_string(code) + "\n";
        }
        if (refused == 0) break;
      }
      platform::nlm::set_network_list_backend(previous);
      std::ofstream(wrongFile) << wrong;
      return refused == 0 ? 0 : 7;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0) << "7: starts were still refused after 500";
    EXPECT_EQ(ReadFile(wrongFile), "");
  }
  SetConnectivityCheckWaitForTesting(std::nullopt);
  platform::set_services_settings_file({});
}

// The network list stand-in of the process, through which the test learns
// that the notifier's start has begun: its first manager is asked for
// after the adapters' first listing, before the routes'.
class FirstUseSignal final : public platform::nlm::network_list_backend {
 public:
  FirstUseSignal(std::shared_ptr<platform::nlm::network_list_backend> backend,
                 std::function<void()> first)
      : backend_(std::move(backend)), first_(std::move(first)) {}
  win::HRESULT CreateNetworkListManager(
      std::shared_ptr<platform::nlm::INetworkListManager>* manager) override {
    if (const auto first = std::exchange(first_, nullptr)) first();
    return backend_->CreateNetworkListManager(manager);
  }
  win::DWORD OpenService(const std::wstring& name,
                         std::shared_ptr<platform::nlm::IService>* service) override {
    return backend_->OpenService(name, service);
  }

 private:
  const std::shared_ptr<platform::nlm::network_list_backend> backend_;
  std::function<void()> first_;  // the starting thread only
};

// Hears whether the notifier's start came to its end.
struct StartHeard final : nevo::adapter_network_change_handler {
  void on_started() override { started = true; }
  std::atomic<bool> started{false};
};

// While 200 links flap, the notifier's start reads the kernel for many
// seconds (its first listings are interrupted pass after pass, and each
// route and network is looked up again). The run's cancel, coming in the
// middle of that start, ends the report there: the start does not come to
// its end, and nothing is stored.
TEST(NetworkStatusRoot, TheRunsCancelEndsTheReportInTheMiddleOfAStormOfFlappingLinks) {
  platform::init_http_library();
  testing::TempFolder folder;
  platform::set_services_settings_file(folder.write("Support.ini", "[Services]\n"));
  const auto run = testing::run_in_private_network([&] {
    registry_store::temporary_store store;
    testing::LinkStorm storm(200);
    if (!storm.ok()) return 1;
    if (!storm.start(storm.count(), testing::LinkStorm::kLongerThanTheTest)) return 2;
    StartHeard heard;
    std::shared_ptr<void> registration;
    SetNotifierSourceForTesting([&] {
      std::shared_ptr<nevo::adapter_network_event_notifier_intf> notifier =
          nevo::create_adapter_network_event_notifier(nullptr, nullptr);
      registration = notifier->register_handler(heard);
      return notifier;
    });
    std::optional<Clock::time_point> cancelled;
    std::string report;
    {
      testing::HealthPackage package;
      const auto previous = platform::nlm::set_network_list_backend(
          std::make_shared<FirstUseSignal>(nevo::make_nlm_standin(), [&] {
            cancelled = Clock::now();
            package.run().state().cancel = 1;
          }));
      cFolder parent;
      GetNetworkStatus(&parent);
      const Clock::time_point ended = Clock::now();
      platform::nlm::set_network_list_backend(previous);
      package.run().state().cancel = 0;
      report = package.entry(package.closeAndRead(), "health/nevo.txt");
      if (cancelled) {
        std::fprintf(stderr, "the report ended %.2f s after the cancel\n",
                     std::chrono::duration<double>(ended - *cancelled).count());
      }
    }
    SetNotifierSourceForTesting({});
    registration.reset();
    if (!cancelled) return 3;
    if (heard.started) return 4;
    if (report != "<missing>") return 5;
    return storm.running() ? 0 : 6;
  });
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0) << "3: the start never asked for the network list; 4: the start "
                                 "went on to its end after the cancel; 5: the report was stored";
}

// One IPv4 address of a link may carry a label ("vrl-lan:0", the old alias
// form, which names no link): its check is held to the link that holds it
// all the same, as its only IPv4 address and as a second one.
TEST(NetworkStatusRoot, AnAddressWithALabelIsCheckedThroughTheLinkThatHoldsIt) {
  platform::init_http_library();
  struct Case {
    const char* name;
    const char* address;  // the link's first address, as "ip address add" takes it
    const char* second;   // another one, or none
  };
  const Case cases[] = {
      {"a labelled only address", "10.9.0.2/24 label vrl-lan:0", nullptr},
      {"a labelled second address", "10.9.0.2/24", "10.9.0.3/24 label vrl-lan:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string countFile = folder.native("requests");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router, c.address); failed != 0) return failed;
      if (c.second != nullptr && !testing::ip(std::string("addr add ") + c.second + " dev vrl-lan"))
        return 6;
      if (!router.ip("addr add 10.77.0.80/32 dev lo")) return 7;
      testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080);
      if (!check.ok()) return 8;
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream(countFile) << check.requests_from("10.9.0.2") << " "
                               << check.requests_from("10.9.0.3");
      return 0;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0);
    const std::string report = ReadFile(reportFile);
    const std::string requests = ReadFile(countFile);
    std::fprintf(stderr, "%s: %s; requests from 10.9.0.2, 10.9.0.3: %s\n", c.name,
                 GradeOf(NetworkOf(report, "vrl-lan")).c_str(), requests.c_str());
    EXPECT_EQ(GradeOf(NetworkOf(report, "vrl-lan")), "internet") << report;
    const std::vector<int> counts = CountsOf(requests);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GE(counts[0], 1);
    if (c.second != nullptr) {
      EXPECT_GE(counts[1], 1);
    } else {
      EXPECT_EQ(counts[1], 0);
    }
  }
}

// A proxy of the machine's variables (http_proxy) listening on the job's
// own loopback, as a local authenticating proxy does: the checks reach it
// by the system's route rather than out of their links (where a connection
// to 127.0.0.1 finds nobody), and its answer grades them, also where only
// the proxy knows the check host's name. A check host the exceptions
// (no_proxy) name is checked directly, through the link, as the upload's
// choice of proxy has it (libcurl alone would take the proxy for an IPv6
// range of exceptions).
TEST(NetworkStatusRoot, AProxyOnTheJobsOwnLoopbackIsReachedAndItsAnswerGradesTheChecks) {
  platform::init_http_library();
  struct Case {
    const char* name;
    const char* host;      // the check host
    const char* no_proxy;  // none: unset
    const char* direct;    // the source whose request reaches the host directly; none: the proxy's
  };
  const Case cases[] = {
      {"the proxy answers", "10.77.0.80:8080", nullptr, nullptr},
      {"the check host's name is known to the proxy only", "ncc.test:8080", nullptr, nullptr},
      {"the check host is an exception", "10.77.0.80:8080", "localhost,10.77.0.80", "10.9.0.2"},
      {"an IPv6 check host in a range of exceptions", "[fd77::80]:8080", "fd77::/16", "fd09::2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", std::string("[Services]\nConnectivityCheck=") + c.host + "\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string countFile = folder.native("requests");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router); failed != 0) return failed;
      if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
          !router.ip("addr add fd77::80/128 dev lo nodad"))
        return 6;
      testing::PeerCheckServer v4(router.pid(), "10.77.0.80", 8080);
      testing::PeerCheckServer v6(router.pid(), "fd77::80", 8080);
      // The stand-in proxy answers each request with the check's body.
      testing::PeerCheckServer proxy(::getpid(), "127.0.0.1", 3128);
      if (!v4.ok() || !v6.ok() || !proxy.ok()) return 7;
      ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
      if (c.no_proxy != nullptr) ::setenv("no_proxy", c.no_proxy, 1);
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream(countFile) << proxy.requests_from("127.0.0.1") << " "
                               << v4.requests_from("10.9.0.2") + v6.requests_from("fd09::2");
      if (c.direct == nullptr) return 0;
      const int direct = std::string(c.direct) == "fd09::2" ? v6.requests_from(c.direct)
                                                            : v4.requests_from(c.direct);
      return direct >= 1 ? 0 : 10;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << "10: the exception's check did not reach the host directly";
    const std::string report = ReadFile(reportFile);
    int by_proxy = -1, direct = -1;
    std::istringstream(ReadFile(countFile)) >> by_proxy >> direct;
    std::fprintf(stderr, "%s: %s; requests to the proxy %d, to the host %d\n", c.name,
                 GradeOf(NetworkOf(report, "vrl-lan")).c_str(), by_proxy, direct);
    EXPECT_EQ(GradeOf(NetworkOf(report, "vrl-lan")), "internet") << report;
    if (c.direct == nullptr) {
      // At least one for each address of vrl-lan (10.9.0.2 and fd09::2).
      EXPECT_GE(by_proxy, 2);
      EXPECT_EQ(direct, 0);
    } else {
      EXPECT_EQ(by_proxy, 0);
      EXPECT_GE(direct, 1);
    }
  }
}

// A proxy that answers the check itself (a request in absolute form with
// the check's body, a SOCKS tunnel to the check host 10.77.0.80:8080):
// in the namespace of process `pid` (0: the job's own) on `address`.
testing::ProxyStandIn::Options AnsweringProxy(int pid, const std::string& address) {
  testing::ProxyStandIn::Options proxy;
  proxy.answer = testing::ProxyStandIn::Answer::tunnel;
  proxy.status = 200;
  proxy.body = "Network Connectivity Check";
  proxy.namespace_pid = pid;
  proxy.address = address;
  proxy.reachable = {"10.77.0.80"};
  return proxy;
}

// Two links to one router whose own address 10.77.0.80 is the check host:
// vrl-n0 (10.9.0.2, metric 100) and vrl-n1 (10.8.0.2, metric 200, its
// gateway silent, the router's answers for its addresses kept to their own
// links). The machine's variables name a proxy: elsewhere (in the router,
// reached by the default route or, where vrl-n0 has none, on vrl-n0's
// subnet), each network's check reaches it through its own link, so
// vrl-n1's never does (its gateway unknown, or known and silent); on this machine's loopback, it
// grades vrl-n0 only, through which the route to the check host leaves, and vrl-n1 is checked
// directly. Neither makes vrl-n1's network "internet". A network without
// a default route is graded "none" from its routes, whatever it reaches: its
// adapter shows its check's grade.
TEST(NetworkStatusRoot, EachNetworkIsGradedByWhatItsOwnLinkReachesWhereverTheProxyIs) {
  platform::init_http_library();
  struct Case {
    const char* name;
    bool in_router;  // else on the job's loopback
    const char* at;  // the proxy's address
    const char* variable;
    const char* scheme;
    bool n0_default;            // vrl-n0 has a default route
    bool n0_ipv6_only = false;  // vrl-n0 is fd09::2, its gateway fd09::1
    bool n1_known = false;      // vrl-n1's gateway has a known physical address, and is silent
  };
  const Case cases[] = {
      {"an HTTP proxy elsewhere", true, "10.77.0.80", "http_proxy", "http", true},
      {"a SOCKS proxy elsewhere", true, "10.77.0.80", "ALL_PROXY", "socks5h", true},
      {"vrl-n1's known gateway silent", true, "10.77.0.80", "http_proxy", "http", true, false,
       true},
      {"the proxy on vrl-n0's subnet, its only way out", true, "10.9.0.1", "http_proxy", "http",
       false},
      {"an IPv6 proxy elsewhere, vrl-n0 IPv6 only", true, "fd77::80", "http_proxy", "http", true,
       true},
      {"a proxy on loopback", false, "127.0.0.1", "http_proxy", "http", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string peersFile = folder.native("peers");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (!router.ok()) return 1;
      if (!router.link("vrl-n0", c.n0_ipv6_only ? "fd09::2/64 nodad" : "10.9.0.2/24", "vrl-up0",
                       c.n0_ipv6_only ? "fd09::1/64 nodad" : "10.9.0.1/24", "02:00:5e:00:09:01") ||
          !router.link("vrl-n1", "10.8.0.2/24", "vrl-up1", "10.8.0.3/24", "02:00:5e:00:08:03"))
        return 2;
      const std::string arp_ignore = "nsenter --net=/proc/" + std::to_string(router.pid()) +
                                     "/ns/net sysctl -qw net.ipv4.conf.all.arp_ignore=1";
      if (std::system(arp_ignore.c_str()) != 0) return 3;
      const std::string n0_route = c.n0_ipv6_only ? "-6 route add default via fd09::1 dev vrl-n0"
                                                  : "route add default via 10.9.0.1 dev vrl-n0";
      if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
          !router.ip("addr add fd77::80/128 dev lo nodad") ||
          (c.n0_default && !testing::ip(n0_route + " metric 100")) ||
          !testing::ip("route add default via 10.8.0.1 dev vrl-n1 metric 200"))
        return 3;
      if (c.n1_known &&
          !testing::ip("neigh replace 10.8.0.1 lladdr 02:00:5e:00:08:99 dev vrl-n1 nud permanent"))
        return 3;
      testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080);
      if (!check.ok()) return 4;
      const testing::ProxyStandIn proxy(AnsweringProxy(c.in_router ? router.pid() : 0, c.at));
      ::setenv(c.variable, proxy.url(c.scheme).c_str(), 1);
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream peers(peersFile);
      for (const std::string& peer : proxy.peers()) peers << peer << " ";
      return 0;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0);
    const std::string report = ReadFile(reportFile);
    const std::string n0 = GradeOf(NetworkOf(report, "vrl-n0"));
    const std::string n1 = GradeOf(NetworkOf(report, "vrl-n1"));
    const std::string n0_adapter = AdapterGradeOf(NetworkOf(report, "vrl-n0"), "vrl-n0");
    const std::string n1_adapter = AdapterGradeOf(NetworkOf(report, "vrl-n1"), "vrl-n1");
    const std::string peers = ReadFile(peersFile);
    std::fprintf(stderr,
                 "%s: vrl-n0 %s (its adapter %s), vrl-n1 %s (its adapter %s); the proxy's "
                 "requests from: %s\n",
                 c.name, n0.c_str(), n0_adapter.c_str(), n1.c_str(), n1_adapter.c_str(),
                 peers.c_str());
    EXPECT_EQ(n0, c.n0_default ? "internet" : "none") << report;
    EXPECT_EQ(n0_adapter, "internet") << report;
    EXPECT_EQ(n1, "local network") << report;
    EXPECT_NE(n1_adapter, "internet") << report;
    EXPECT_FALSE(peers.empty());
    if (c.in_router) {
      EXPECT_EQ(peers.find("10.8.0.2"), std::string::npos) << peers;
    }
  }
}

// The proxy answers the check with its own refusal or failure: it cannot
// reach the check host (502), refuses the request (403) or asks for
// credentials (407). The network reaches the proxy and nothing beyond it
// that the check could see: "local network", never "captive portal"; the
// same whether the proxy is elsewhere (in the router, reached through
// vrl-lan) or on the job's own loopback.
TEST(NetworkStatusRoot, AProxysOwnRefusalMakesNoCaptivePortal) {
  platform::init_http_library();
  struct Case {
    bool in_router;
    int status;
  };
  const Case cases[] = {{true, 502},  {true, 403},  {true, 407},
                        {false, 502}, {false, 403}, {false, 407}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.in_router ? " from the router" : " on loopback"));
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string countFile = folder.native("requests");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router); failed != 0) return failed;
      if (!router.ip("addr add 10.77.0.80/32 dev lo")) return 6;
      testing::ProxyStandIn::Options options;
      options.status = c.status;
      options.body = "<html>" + std::to_string(c.status) + "</html>";
      if (c.status == 407) options.headers = {"Proxy-Authenticate: Basic realm=\"proxy\""};
      if (c.in_router) {
        options.namespace_pid = router.pid();
        options.address = "10.77.0.80";
      }
      const testing::ProxyStandIn proxy(options);
      ::setenv("http_proxy", proxy.url().c_str(), 1);
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream(countFile) << proxy.requests().size();
      return 0;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0);
    const std::string report = ReadFile(reportFile);
    const std::string grade = GradeOf(NetworkOf(report, "vrl-lan"));
    std::fprintf(stderr, "%d%s: %s; the proxy's requests %s\n", c.status,
                 c.in_router ? " from the router" : " on loopback", grade.c_str(),
                 ReadFile(countFile).c_str());
    EXPECT_EQ(grade, "local network") << report;
    EXPECT_NE(ReadFile(countFile), "0");
  }
}

// A proxy value whose host reads two ways (an "@" in the password, then a
// "#" or "/"; libcurl would take "kx9w" for the host) names a proxy on the
// job's loopback that would answer every check: no check goes through it,
// and both networks (vrl-n0 with two addresses, vrl-n1) are graded local
// network, as failed checks are. The log says why once, whatever the
// addresses and passes, and the report beside each adapter's grade, both
// as the upload says it; neither holds a piece of the password. The same
// value %-encoded grades both networks internet and is told nowhere.
TEST(NetworkStatusRoot, AProxyValueThatReadsTwoWaysIsToldOnceInTheLogAndBesideTheGrades) {
  platform::init_http_library();
  struct Case {
    const char* name;
    const char* proxy;
    const char* shown;  // as the log and report name it; none: not refused
  };
  const Case cases[] = {
      {"a #", "http://ann:S3cret@kx9w#1@127.0.0.1:3128", "http://ann:***"},
      {"a /", "http://ann:S3cret@kx9w/1@127.0.0.1:3128", "http://ann:***@127.0.0.1:3128"},
      {"%-encoded", "http://ann:S3cret%40kx9w%231@127.0.0.1:3128", nullptr},
  };
  const std::string sentence =
      "The proxy's value cannot be read: its host reads two ways. In a password, \"@\", \"#\", "
      "\"/\" and \"?\" are written as %40, %23, %2F and %3F";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string logFile = folder.native("log");
    const std::string countFile = folder.native("requests");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (!router.ok()) return 1;
      if (!router.link("vrl-n0", "10.9.0.2/24", "vrl-up0", "10.9.0.1/24", "02:00:5e:00:09:01") ||
          !router.link("vrl-n1", "10.8.0.2/24", "vrl-up1", "10.8.0.1/24", "02:00:5e:00:08:01") ||
          !testing::ip("addr add 10.9.0.3/24 dev vrl-n0"))
        return 2;
      if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
          !testing::ip("route add default via 10.9.0.1 dev vrl-n0 metric 100") ||
          !testing::ip("route add default via 10.8.0.1 dev vrl-n1 metric 200"))
        return 3;
      for (const auto& [link, last] : {std::pair{"vrl-n0", 9}, std::pair{"vrl-n1", 8}}) {
        std::vector<std::uint8_t> mac;
        const std::uint8_t raw[] = {10, static_cast<std::uint8_t>(last), 0, 1};
        if (platform::netlink::resolve_neighbour(
                ::if_nametoindex(link), platform::netlink::inet_address::from(AF_INET, raw), mac) !=
            0)
          return 4;
      }
      testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080);
      // The stand-in proxy answers each request with the check's body.
      testing::PeerCheckServer proxy(::getpid(), "127.0.0.1", 3128);
      if (!check.ok() || !proxy.ok()) return 5;
      ::setenv("http_proxy", c.proxy, 1);
      testing::EngineLog log;
      const std::string report = RunReport();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream(logFile, std::ios::binary) << log.text();
      std::ofstream(countFile) << proxy.requests_from("127.0.0.1");
      return 0;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0);
    const std::string report = ReadFile(reportFile);
    const std::string log = ReadFile(logFile);
    const std::string n0 = NetworkOf(report, "vrl-n0");
    const std::string n1 = NetworkOf(report, "vrl-n1");
    std::fprintf(stderr, "%s: vrl-n0 %s, vrl-n1 %s; the proxy's requests %s\n", c.name,
                 GradeOf(n0).c_str(), GradeOf(n1).c_str(), ReadFile(countFile).c_str());
    for (const std::string& text : {report, log}) {
      EXPECT_EQ(text.find(testing::kProxyPassword), std::string::npos) << text;
      EXPECT_EQ(text.find("kx9w"), std::string::npos) << text;
    }
    if (c.shown == nullptr) {
      EXPECT_EQ(GradeOf(n0), "internet") << report;
      EXPECT_EQ(GradeOf(n1), "internet") << report;
      EXPECT_EQ(report.find("connectivity check:"), std::string::npos) << report;
      EXPECT_EQ(log.find("The connectivity check failed"), std::string::npos) << log;
      continue;
    }
    const std::string told = "failed (error 12007): " + sentence + " (proxy " + c.shown + ")";
    EXPECT_EQ(ReadFile(countFile), "0");
    EXPECT_NE(log.find("The connectivity check " + told), std::string::npos) << log;
    EXPECT_EQ(log.find("The connectivity check failed"), log.rfind("The connectivity check failed"))
        << log;
    for (const auto& [link, network] : {std::pair{"vrl-n0", n0}, std::pair{"vrl-n1", n1}}) {
      SCOPED_TRACE(link);
      EXPECT_EQ(GradeOf(network), "local network") << report;
      const std::size_t adapter = network.find("\r\nfriendly name: " + std::string(link) + "\r\n");
      ASSERT_NE(adapter, std::string::npos) << report;
      EXPECT_NE(network.find("\r\nconnectivity: local network\r\nconnectivity check: " + told +
                                 "\r\nis wireless: ",
                             adapter),
                std::string::npos)
          << report;
      // Once in the network, though vrl-n0's two addresses were refused.
      EXPECT_EQ(network.find("connectivity check:"), network.rfind("connectivity check:"))
          << report;
    }
  }
}

// The check host "ncc.test" has an address of each family, each served on
// the router. The IPv4 one takes the check of 10.9.0.2 and never answers
// it; the IPv6 one answers at once. The IPv6 check is made beside the IPv4
// one and grades the network, rather than waiting for the IPv4 one's end.
TEST(NetworkStatusRoot, AnIpv6CheckDoesNotWaitForASilentIpv4Check) {
  platform::init_http_library();
  testing::TempFolder folder;
  platform::set_services_settings_file(
      folder.write("Support.ini", "[Services]\nConnectivityCheck=ncc.test:8080\n"));
  const std::string reportFile = folder.native("nevo.txt");
  const std::string countFile = folder.native("requests");
  const auto run = testing::run_in_private_network(
      [&] {
        registry_store::temporary_store store;
        testing::PeerNamespace router;
        if (const int failed = ConnectToRouter(router); failed != 0) return failed;
        if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
            !router.ip("addr add fd77::80/128 dev lo nodad"))
          return 6;
        testing::PeerCheckServer silent(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
        testing::PeerCheckServer answering(router.pid(), "fd77::80", 8080);
        if (!silent.ok() || !answering.ok()) return 7;
        const std::string report = RunReport();
        std::ofstream(reportFile, std::ios::binary) << report;
        std::ofstream(countFile) << silent.requests_from("10.9.0.2") << " "
                                 << answering.requests_from("fd09::2");
        return 0;
      },
      "nameserver 127.0.0.9\n",
      std::string(testing::kLoopbackHosts) + "10.77.0.80 ncc.test\nfd77::80 ncc.test\n");
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  const std::string report = ReadFile(reportFile);
  const std::string requests = ReadFile(countFile);
  std::fprintf(stderr, "%s; requests from 10.9.0.2, fd09::2: %s\n",
               GradeOf(NetworkOf(report, "vrl-lan")).c_str(), requests.c_str());
  EXPECT_EQ(GradeOf(NetworkOf(report, "vrl-lan")), "internet") << report;
  const std::vector<int> counts = CountsOf(requests);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GE(counts[0], 1);
  EXPECT_GE(counts[1], 1);
}

// An IPv6-only network (vrl-n0) beside a link whose known gateway is
// silent (vrl-n1: its physical address is in the neighbour table, nobody
// has it), with the dual-stack check host "ncc.test": vrl-n1's IPv4 check
// waits for a connection that never comes, and vrl-n0's IPv6 check is made
// and graded beside it.
TEST(NetworkStatusRoot, AnIpv6OnlyNetworkIsGradedBesideALinkWhoseKnownGatewayIsSilent) {
  platform::init_http_library();
  testing::TempFolder folder;
  platform::set_services_settings_file(
      folder.write("Support.ini", "[Services]\nConnectivityCheck=ncc.test:8080\n"));
  const std::string reportFile = folder.native("nevo.txt");
  const std::string countFile = folder.native("requests");
  const auto run = testing::run_in_private_network(
      [&] {
        registry_store::temporary_store store;
        testing::PeerNamespace router;
        if (!router.ok()) return 1;
        if (!router.link("vrl-n0", "fd09::2/64 nodad", "vrl-up0", "fd09::1/64 nodad",
                         "02:00:5e:00:09:01") ||
            !router.link("vrl-n1", "10.8.0.2/24", "vrl-up1", "10.8.0.3/24", "02:00:5e:00:08:03"))
          return 2;
        if (!testing::ip("-6 route add default via fd09::1 dev vrl-n0") ||
            !testing::ip("route add default via 10.8.0.1 dev vrl-n1") ||
            !testing::ip(
                "neigh replace 10.8.0.1 lladdr 02:00:5e:00:08:99 dev vrl-n1 nud permanent"))
          return 3;
        std::vector<std::uint8_t> mac;
        const std::uint8_t gateway[16] = {0xfd, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (platform::netlink::resolve_neighbour(
                ::if_nametoindex("vrl-n0"),
                platform::netlink::inet_address::from(AF_INET6, gateway), mac) != 0)
          return 4;
        if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
            !router.ip("addr add fd77::80/128 dev lo nodad"))
          return 5;
        testing::PeerCheckServer v4(router.pid(), "10.77.0.80", 8080);
        testing::PeerCheckServer v6(router.pid(), "fd77::80", 8080);
        if (!v4.ok() || !v6.ok()) return 6;
        const std::string report = RunReport();
        std::ofstream(reportFile, std::ios::binary) << report;
        std::ofstream(countFile) << v4.requests_from("10.8.0.2") << " "
                                 << v6.requests_from("fd09::2");
        return 0;
      },
      "nameserver 127.0.0.9\n",
      std::string(testing::kLoopbackHosts) + "10.77.0.80 ncc.test\nfd77::80 ncc.test\n");
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  const std::string report = ReadFile(reportFile);
  const std::string n0 = GradeOf(NetworkOf(report, "vrl-n0"));
  const std::string n1 = GradeOf(NetworkOf(report, "vrl-n1"));
  const std::string requests = ReadFile(countFile);
  std::fprintf(stderr, "vrl-n0 %s, vrl-n1 %s; requests from 10.8.0.2, fd09::2: %s\n", n0.c_str(),
               n1.c_str(), requests.c_str());
  EXPECT_EQ(n0, "internet") << report;
  EXPECT_NE(n1, "internet") << report;
  const std::vector<int> counts = CountsOf(requests);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], 0);
  EXPECT_GE(counts[1], 1);
}

// Echo targets beside a dead gateway: vrl-n1's gateway never answers ARP,
// so its check fails (after the kernel's three seconds of ARP requests)
// and its echo fallback pings three targets that cannot answer through it,
// five 500 ms requests each. vrl-n0's check reaches the host, which
// answers it only once the fallback has begun to ping its first target:
// its grade is handled while the fallback still pings, well within the
// report's wait (8 s here), which the fallback alone outlasts.
TEST(NetworkStatusRoot, AnEchoFallbackHoldsUpNoOtherChecksGrade) {
  platform::init_http_library();
  SetConnectivityCheckWaitForTesting(std::chrono::seconds(8));
  testing::TempFolder folder;
  platform::set_services_settings_file(
      folder.write("Support.ini",
                   "[Services]\nConnectivityCheck=10.77.0.80:8080\nIPv4EchoTarget1=10.77.0.81\n"
                   "IPv4EchoTarget2=10.77.0.82\nIPv4EchoTarget3=10.77.0.83\n"));
  const std::string reportFile = folder.native("nevo.txt");
  const auto run = testing::run_in_private_network([&] {
    registry_store::temporary_store store;
    testing::PeerNamespace router;
    if (!router.ok()) return 1;
    if (!router.link("vrl-n0", "10.9.0.2/24", "vrl-up0", "10.9.0.1/24", "02:00:5e:00:09:01") ||
        !router.link("vrl-n1", "10.8.0.2/24", "vrl-up1", "10.8.0.3/24", "02:00:5e:00:08:03"))
      return 2;
    if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
        !testing::ip("route add default via 10.9.0.1 dev vrl-n0 metric 100") ||
        !testing::ip("route add default via 10.8.0.1 dev vrl-n1 metric 200"))
      return 3;
    for (const char* target : {"10.77.0.81/32", "10.77.0.82/32", "10.77.0.83/32"}) {
      if (!router.ip(std::string("addr add ") + target + " dev lo")) return 4;
    }
    testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
    if (!check.ok()) return 5;
    // The named point: the fallback's ping of its first target begins.
    nevo::testing::TraceRecorder trace;
    std::atomic<bool> released{false};
    trace.on_entry([&](const nevo::testing::TraceRecorder::entry& e) {
      for (const std::string& text : e.texts) {
        if (text == "10.77.0.81" && !released.exchange(true)) check.release("10.9.0.2");
      }
    });
    SetNotifierSourceForTesting([&] {
      return std::shared_ptr<nevo::adapter_network_event_notifier_intf>(
          nevo::create_adapter_network_event_notifier(nullptr, trace.channel()));
    });
    const std::string report = RunReport();
    SetNotifierSourceForTesting({});
    std::ofstream(reportFile, std::ios::binary) << report;
    if (!released) return 10;
    return check.requests_from("10.9.0.2") >= 1 ? 0 : 11;
  });
  SetConnectivityCheckWaitForTesting(std::nullopt);
  platform::set_services_settings_file({});
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0) << "10: the fallback never pinged; 11: vrl-n0's check never "
                                 "reached the host";
  const std::string report = ReadFile(reportFile);
  const std::string n0 = GradeOf(NetworkOf(report, "vrl-n0"));
  const std::string n1 = GradeOf(NetworkOf(report, "vrl-n1"));
  std::fprintf(stderr, "vrl-n0 %s, vrl-n1 %s\n", n0.c_str(), n1.c_str());
  EXPECT_EQ(n0, "internet") << report;
  EXPECT_NE(n1, "internet") << report;
}

// A link that flaps while the report waits: once its check has reached the
// host (which never answers it), it goes down for 0.3 s and comes back,
// under its name or another, with its IPv6 address and default routes
// made again. The report's wait keeps its length, and the report shows
// the link as it stands when it is written: with its addresses.
TEST(NetworkStatusRoot, ALinkThatFlapsDuringTheReportIsListedAsItStandsAtItsEnd) {
  platform::init_http_library();
  struct Case {
    const char* name;
    const char* back_as;  // the link's name when it is back
  };
  const Case cases[] = {
      {"down and up again", "vrl-lan"},
      {"down and up again under another name", "vrl-wan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    platform::set_services_settings_file(
        folder.write("Support.ini", "[Services]\nConnectivityCheck=10.77.0.80:8080\n"));
    const std::string reportFile = folder.native("nevo.txt");
    const std::string timesFile = folder.native("times");
    const auto run = testing::run_in_private_network([&] {
      registry_store::temporary_store store;
      testing::PeerNamespace router;
      if (const int failed = ConnectToRouter(router); failed != 0) return failed;
      if (!router.ip("addr add 10.77.0.80/32 dev lo")) return 6;
      testing::PeerCheckServer check(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
      if (!check.ok()) return 7;
      const std::string back = c.back_as;
      std::atomic<bool> flapped{false}, came_back{false};
      std::thread flapper([&] {
        // The named point: the link's check has reached the host.
        if (!check.wait_for_request_from("10.9.0.2", testing::kLabAnswerWait)) return;
        flapped = testing::ip("link set vrl-lan down");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        came_back = (back == "vrl-lan" || testing::ip("link set vrl-lan name " + back)) &&
                    testing::ip("link set " + back + " up") &&
                    testing::ip("addr add fd09::2/64 dev " + back + " nodad") &&
                    testing::ip("route add default via 10.9.0.1 dev " + back) &&
                    testing::ip("-6 route add default via fd09::1 dev " + back);
      });
      Clock::time_point began;
      const std::string report = RunReport([&](testing::HealthPackage&) { began = Clock::now(); });
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      flapper.join();
      std::ofstream(reportFile, std::ios::binary) << report;
      std::ofstream(timesFile) << seconds;
      if (!flapped) return 10;
      return came_back ? 0 : 11;
    });
    platform::set_services_settings_file({});
    if (!run.ran) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.exit_code, 0) << "10: the link never went down; 11: it did not come back";
    const std::string report = ReadFile(reportFile);
    double seconds = 0;
    std::istringstream(ReadFile(timesFile)) >> seconds;
    const std::string network = NetworkOf(report, c.back_as);
    std::fprintf(stderr, "%s: the report took %.2f s, %s\n", c.name, seconds,
                 GradeOf(network).c_str());
    EXPECT_GE(seconds, std::chrono::duration<double>(kConnectivityCheckWait).count());
    for (const char* line :
         {"\r\nipv4: 10.9.0.2\r\n", "\r\nipv6: fd09::2", "\r\ngateways: 10.9.0.1,fd09::1\r\n"}) {
      EXPECT_NE(network.find(line), std::string::npos) << line << "in:\n" << report;
    }
  }
}

}  // namespace
}  // namespace vrl::support_fwk
