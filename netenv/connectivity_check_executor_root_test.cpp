#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files/file_handle.h"
#include "core/testing/capturing_logger.h"
#include "core/testing/temp_folder.h"
#include "netenv/connectivity_check_executor.h"
#include "netenv/testing/trace_recorder.h"
#include "netenv/testing/watchdog.h"
#include "platform/http_status.h"
#include "platform/testing/allocation_failures.h"
#include "testing/netns.h"
#include "testing/peer_check_server.h"
#include "testing/proxy_secrets.h"
#include "testing/proxy_standin.h"
#include "testing/service_standin.h"

namespace vrl::nevo {
namespace {

using grades = std::vector<connectivity_e>;
constexpr auto kInternet = connectivity_e::INTERNET;
constexpr auto kPortal = connectivity_e::CAPTIVE_PORTAL;
constexpr auto kNoDns = connectivity_e::INTERNET_NO_DNS;
constexpr auto kLocal = connectivity_e::LOCAL_NETWORK;
constexpr auto kNone = connectivity_e::NONE;

ip::addr a(const char* text) { return ip::addr::from_string(text); }

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Everything runs in a namespace of its own with only loopback: the check
// host "ncc-standin" is the stand-in on 127.0.0.1 (hosts file), and the echo
// targets are loopback addresses of that namespace.
class ExecutorRun {
 public:
  // `port`: the check host's port; 0 takes the stand-in's.
  ExecutorRun(vrl::testing::ServiceStandIn& standin, const std::string& folder,
              std::uint16_t port = 0, const std::string& extra = "") {
    const std::string settings = folder + "/Support.ini";
    write_file(settings, "[Services]\nConnectivityCheck=ncc-standin:" +
                             std::to_string(port != 0 ? port : standin.http_port()) +
                             "\nIPv4EchoTarget1=127.0.0.2\nIPv4EchoTarget2=127.0.0.3\n"
                             "IPv6EchoTarget1=::1\n" +
                             extra);
    platform::set_services_settings_file(files::wide_path(settings));
  }
};

int check(internet_connectivity_check_executor& executor, const std::vector<ip::addr>& sources,
          const grades& expected) {
  grades results;
  executor.check_internet_connectivity(results, sources, {});
  return results == expected ? 0 : 1;
}

class ExecutorLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = vrl::testing::ServiceStandIn::unavailable(); !why.empty())
      GTEST_SKIP() << why;
    platform::init_http_library();
  }
  // Runs `body` in the isolated namespace; a failing body returns its step.
  void isolated(const std::function<int()>& body) {
    const vrl::testing::IsolatedRun run =
        vrl::testing::run_in_private_network(body, kResolvConf, hosts());
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
  // Runs `body(row, folder)` for each row of a table, all side by side,
  // each in an isolated namespace of its own with a folder of its own for
  // its files; a failing row returns its step. The rows mostly wait (for
  // echoes, silent gateways), so their lab's time is about the longest
  // row's.
  template <typename Row, std::size_t N, typename Body>
  void isolated_rows(const Row (&rows)[N], const Body& body) {
    std::vector<std::function<int()>> bodies;
    for (std::size_t i = 0; i < N; ++i) {
      const std::string name = "row" + std::to_string(i);
      folder_.mkdir(name);
      bodies.push_back(
          [&body, &row = rows[i], folder = folder_.native(name)] { return body(row, folder); });
    }
    const std::vector<vrl::testing::IsolatedRun> runs =
        vrl::testing::run_side_by_side_in_private_networks(bodies, kResolvConf, hosts());
    for (std::size_t i = 0; i < N; ++i) {
      SCOPED_TRACE(rows[i].name);
      if (!runs[i].ran) GTEST_SKIP() << runs[i].why;
      EXPECT_EQ(runs[i].exit_code, 0);
    }
  }
  vrl::testing::TempFolder folder_;

 private:
  static constexpr const char* kResolvConf = "nameserver 127.0.0.9\n";
  static std::string hosts() {
    return std::string(vrl::testing::kLoopbackHosts) + "127.0.0.1 ncc-standin\n::1 ncc6-standin\n";
  }
};

TEST_F(ExecutorLab, EveryBodyOtherThanTheExpectedOneIsAPortal) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder_.native());
    internet_connectivity_check_executor executor(nullptr, nullptr);
    struct reply_case {
      vrl::testing::ServiceStandIn::Reply reply;
      connectivity_e grade;
    };
    vrl::testing::ServiceStandIn::Reply redirect{
        302, "", "length", 0, {"Location: http://ncc-standin/x"}};
    const reply_case cases[] = {
        {{200, "Network Connectivity Check"}, kInternet},
        {{200, "Network Connectivity Check\n"}, kPortal},
        {{404, "<html>not found</html>"}, kPortal},
        {redirect, kPortal},
        // A stream far longer than the expected text ends early, and still
        // counts as another body rather than as a failed transfer.
        {{200, std::string(8 << 20, 'x'), "close"}, kPortal},
    };
    int step = 10;
    for (const reply_case& c : cases) {
      standin.script("/ncc.txt", c.reply);
      if (check(executor, {a("127.0.0.1")}, {c.grade}) != 0) return step;
      ++step;
    }
    // Sent as the check asks: user agent, no redirect followed.
    for (const auto& record : standin.records()) {
      if (record.target != "/ncc.txt") return 30;
      if (std::find(record.headers.begin(), record.headers.end(), "User-Agent: Vorel NCC") ==
          record.headers.end()) {
        return 31;
      }
    }
    return 0;
  });
}

TEST_F(ExecutorLab, ResultsKeepTheSourceOrderAcrossFamilies) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder_.native());
    standin.script("/ncc.txt", {200, "Network Connectivity Check"});
    internet_connectivity_check_executor executor(nullptr, nullptr);
    // The stand-in has no IPv6 side: IPv6 sources fall back to the echo of ::1.
    return check(executor, {a("::1"), a("127.0.0.1"), a("::1"), a("127.0.0.1")},
                 {kNoDns, kInternet, kNoDns, kInternet});
  });
}

// A check host given as an IPv6 address grades an IPv6 source as its name
// does; no echo target is set, so a request that is not made grades lower.
TEST_F(ExecutorLab, AnIpv6CheckHostIsReachedByAddressAsByName) {
  if (const std::string why = vrl::testing::ServiceStandIn::ipv6_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  isolated([&] {
    vrl::testing::ServiceStandIn standin(vrl::testing::ServiceStandIn::Options{.ipv6 = true});
    standin.script("/ncc.txt", {200, "Network Connectivity Check"});
    int step = 10;
    for (const char* host : {"[::1]", "ncc6-standin"}) {
      write_file(folder_.native("Support.ini"),
                 "[Services]\nConnectivityCheck=" + std::string(host) + ":" +
                     std::to_string(standin.http_port()) + "\n");
      platform::set_services_settings_file(folder_.path("Support.ini"));
      internet_connectivity_check_executor executor(nullptr, nullptr);
      if (check(executor, {a("::1")}, {kInternet}) != 0) return step;
      ++step;
    }
    return standin.records().size() == 2 ? 0 : 20;
  });
}

TEST_F(ExecutorLab, AFailedLookupWithACachedAddressGivesNoDnsWhateverTheBody) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder_.native());
    standin.script("/ncc.txt", {200, "Network Connectivity Check"});
    internet_connectivity_check_executor executor(nullptr, nullptr);
    if (check(executor, {a("127.0.0.1")}, {kInternet}) != 0) return 10;
    write_file("/etc/hosts", vrl::testing::kLoopbackHosts);  // the name is gone now
    if (check(executor, {a("127.0.0.1")}, {kNoDns}) != 0) return 11;
    standin.script("/ncc.txt", {404, "portal"});
    return check(executor, {a("127.0.0.1")}, {kNoDns}) != 0 ? 12 : 0;
  });
}

TEST_F(ExecutorLab, UnreachableHostsFallBackToEcho) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    // Nothing listens on port 9: connections are refused (code 7).
    ExecutorRun settings(standin, folder_.native(), 9);
    internet_connectivity_check_executor executor(nullptr, nullptr);
    if (check(executor, {a("127.0.0.1")}, {kNoDns}) != 0) return 10;
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1";
    const int before = vrl::testing::echo_requests_received();
    if (check(executor, {a("127.0.0.1")}, {kLocal}) != 0) return 11;
    // Two targets, five requests each.
    return vrl::testing::echo_requests_received() - before == 10 ? 0 : 12;
  });
}

// An echo that answers at once, then leaves the next allocation of its
// thread refused.
class ShortOfMemoryAfterTheEcho final : public ping_test_intf {
 public:
  bool ping(const ip::addr&, const ip::addr&, const std::int64_t&, std::uint32_t) override {
    vrl::testing::RefusedAllocation::arm(1);
    return true;
  }
};

class ExecutorShortOfMemory final : public internet_connectivity_check_executor {
 public:
  ExecutorShortOfMemory() : internet_connectivity_check_executor(nullptr, nullptr) {}
  std::unique_ptr<ping_test_intf> create_ping_test(std::shared_ptr<log::ILogger>,
                                                   log::trace_channel*,
                                                   const std::atomic<bool>*) override {
    return std::make_unique<ShortOfMemoryAfterTheEcho>();
  }
};

// A fallback's thread short of memory once its echo has answered still
// tells its grade, and the pass ends with it.
TEST_F(ExecutorLab, AFallbackShortOfMemoryAfterItsEchoStillTellsItsGrade) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  isolated([&] {
    const nevo::testing::Watchdog watchdog("the pass short of memory", std::chrono::minutes(2));
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder_.native(), 9);
    ExecutorShortOfMemory executor;
    return check(executor, {a("127.0.0.1")}, {kNoDns}) == 0 ? 0 : 10;
  });
}

TEST_F(ExecutorLab, AnUnusableSourceIsNoneWithoutAnyEcho) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder_.native(), 9);
    internet_connectivity_check_executor executor(nullptr, nullptr);
    const int before = vrl::testing::echo_requests_received();
    if (check(executor, {a("10.99.99.99")}, {kNone}) != 0) return 10;
    return vrl::testing::echo_requests_received() == before ? 0 : 11;
  });
}

TEST_F(ExecutorLab, APassDisabledDuringTheFallbackSendsNoFurtherEcho) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder_.native(), 9);
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1";
    nevo::testing::TraceRecorder trace;
    internet_connectivity_check_executor* running = nullptr;
    // The first echo target's start is where the pass is disabled.
    trace.on_entry([&](const nevo::testing::TraceRecorder::entry& e) {
      for (const std::string& text : e.texts) {
        if (text == "127.0.0.2" && running != nullptr) running->disable();
      }
    });
    internet_connectivity_check_executor executor(trace.channel(), nullptr);
    running = &executor;
    const int before = vrl::testing::echo_requests_received();
    int told = 0;  // a fallback the disable cut short has found nothing to tell
    try {
      grades results;
      executor.check_internet_connectivity(results, {a("127.0.0.1")},
                                           [&](std::size_t, connectivity_e) { ++told; });
      return 10;
    } catch (const connectivity_check_disabled&) {
    }
    if (told != 0) return 12;
    return vrl::testing::echo_requests_received() - before <= 1 ? 0 : 11;
  });
}

TEST_F(ExecutorLab, WithoutACheckHostNothingIsSent) {
  isolated([&] {
    vrl::testing::ServiceStandIn standin;
    write_file(folder_.native("empty.ini"), "[Services]\n");
    platform::set_services_settings_file(folder_.path("empty.ini"));
    internet_connectivity_check_executor executor(nullptr, nullptr);
    try {
      grades results;
      executor.check_internet_connectivity(results, {a("127.0.0.1")}, {});
      return 10;
    } catch (const connectivity_check_not_configured& e) {
      if (std::string(e.what()).find("ConnectivityCheck") == std::string::npos) return 11;
    }
    return standin.records().empty() ? 0 : 12;
  });
}

// Two links to a router namespace whose own address 10.77.0.80 is the check
// host (and the echo target): vrl-n0 (10.9.0.2, default route via 10.9.0.1,
// metric 100) and vrl-n1 (10.8.0.2, default route via 10.8.0.1, metric 200).
// The router holds 10.8.0.1 when `n1_gateway` is true; else that gateway is
// silent, while the router still reaches 10.8.0.2, so an answer to a request
// sent from 10.8.0.2 out of vrl-n0 would find its way back. 0 when done,
// else the step that failed.
int ConnectTwoLinks(const vrl::testing::PeerNamespace& router, bool n1_gateway,
                    const std::string& settings_file) {
  if (!router.ok()) return 1;
  if (!router.link("vrl-n0", "10.9.0.2/24", "vrl-up0", "10.9.0.1/24") ||
      !router.link("vrl-n1", "10.8.0.2/24", "vrl-up1", n1_gateway ? "10.8.0.1/24" : "10.8.0.3/24"))
    return 2;
  if (!router.ip("addr add 10.77.0.80/32 dev lo") ||
      !vrl::testing::ip("route add default via 10.9.0.1 dev vrl-n0 metric 100") ||
      !vrl::testing::ip("route add default via 10.8.0.1 dev vrl-n1 metric 200"))
    return 3;
  write_file(settings_file,
             "[Services]\nConnectivityCheck=10.77.0.80:8080\nIPv4EchoTarget1=10.77.0.80\n");
  platform::set_services_settings_file(files::wide_path(settings_file));
  return 0;
}

// A link whose gateway is silent: its check and its echo fallback leave
// through that link, not by the better route out of the other link, which
// would have answered them.
TEST_F(ExecutorLab, AChecksRequestAndItsEchoLeaveOnlyThroughTheSourcesOwnLink) {
  isolated([&] {
    vrl::testing::PeerNamespace router;
    if (const int failed = ConnectTwoLinks(router, false, folder_.native("Support.ini")))
      return failed;
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080);
    if (!server.ok()) return 4;
    internet_connectivity_check_executor executor(nullptr, nullptr);
    grades results;
    executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2")}, {});
    std::fprintf(stderr, "grades %d %d; requests from 10.9.0.2: %d, from 10.8.0.2: %d\n",
                 static_cast<int>(results.at(0)), static_cast<int>(results.at(1)),
                 server.requests_from("10.9.0.2"), server.requests_from("10.8.0.2"));
    if (results != grades{kInternet, kLocal}) return 10;
    if (server.requests_from("10.8.0.2") != 0) return 11;
    return server.requests_from("10.9.0.2") == 1 ? 0 : 12;
  });
}

// The check of vrl-n1 reaches the host, which never answers it: the grade
// of vrl-n0's check is told while that pass still runs (it ends only when
// disabled).
TEST_F(ExecutorLab, EachGradeIsToldAsSoonAsItsOwnCheckHasEnded) {
  isolated([&] {
    vrl::testing::PeerNamespace router;
    if (const int failed = ConnectTwoLinks(router, true, folder_.native("Support.ini")))
      return failed;
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080, {"10.8.0.2"});
    if (!server.ok()) return 4;
    internet_connectivity_check_executor executor(nullptr, nullptr);
    std::mutex mutex;
    std::condition_variable told;
    std::map<std::size_t, connectivity_e> heard;
    bool disabled_thrown = false;
    std::thread pass([&] {
      grades results;
      try {
        executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2")},
                                             [&](std::size_t i, connectivity_e grade) {
                                               const std::lock_guard lock(mutex);
                                               heard[i] = grade;
                                               told.notify_all();
                                             });
      } catch (const connectivity_check_disabled&) {
        disabled_thrown = true;
      }
    });
    bool first_heard = false;
    {
      std::unique_lock lock(mutex);
      first_heard =
          told.wait_for(lock, vrl::testing::kLabAnswerWait, [&] { return heard.count(0) != 0; });
    }
    const bool held = server.wait_for_request_from("10.8.0.2", vrl::testing::kLabAnswerWait);
    std::map<std::size_t, connectivity_e> before_the_end;
    {
      const std::lock_guard lock(mutex);
      before_the_end = heard;
    }
    executor.disable();
    pass.join();
    if (!first_heard) return 10;
    if (!held) return 11;
    if (before_the_end != std::map<std::size_t, connectivity_e>{{0, kInternet}}) return 12;
    return disabled_thrown ? 0 : 13;
  });
}

// vrl-n1's gateway is silent: its check fails and its echo fallback (of
// the host's address, which cannot answer through vrl-n1) ends while
// vrl-n0's check is held at the host. The fallback's grade is told then,
// not once the pass ends (it ends only when disabled).
TEST_F(ExecutorLab, AFallbacksGradeIsToldWhileAnotherCheckStillRuns) {
  isolated([&] {
    vrl::testing::PeerNamespace router;
    if (const int failed = ConnectTwoLinks(router, false, folder_.native("Support.ini")))
      return failed;
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
    if (!server.ok()) return 4;
    internet_connectivity_check_executor executor(nullptr, nullptr);
    std::mutex mutex;
    std::condition_variable told;
    std::map<std::size_t, connectivity_e> heard;
    std::thread pass([&] {
      grades results;
      try {
        executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2")},
                                             [&](std::size_t i, connectivity_e grade) {
                                               const std::lock_guard lock(mutex);
                                               heard[i] = grade;
                                               told.notify_all();
                                             });
      } catch (const connectivity_check_disabled&) {
      }
    });
    std::map<std::size_t, connectivity_e> before_the_end;
    {
      std::unique_lock lock(mutex);
      told.wait_for(lock, vrl::testing::kLabAnswerWait, [&] { return heard.count(1) != 0; });
      before_the_end = heard;
    }
    const bool held = server.requests_from("10.9.0.2") == 1;
    executor.disable();
    pass.join();
    if (!held) return 10;
    return before_the_end == std::map<std::size_t, connectivity_e>{{1, kLocal}} ? 0 : 11;
  });
}

// The proxy of the machine's variables answers the check itself: a request
// in absolute form with the check's body, a tunnel (SOCKS) to the check
// host. Listening at `address` (of the router namespace of ConnectTwoLinks).
vrl::testing::ProxyStandIn::Options AnsweringProxy(int router, const std::string& address) {
  vrl::testing::ProxyStandIn::Options proxy;
  proxy.answer = vrl::testing::ProxyStandIn::Answer::tunnel;
  proxy.status = 200;
  proxy.body = "Network Connectivity Check";
  proxy.namespace_pid = router;
  proxy.address = address;
  proxy.port = 3128;
  proxy.reachable = {"10.77.0.80"};
  return proxy;
}

// The peers a stand-in's requests came from, apart by blanks.
std::string PeersOf(const vrl::testing::ProxyStandIn& proxy) {
  std::string text;
  for (const std::string& peer : proxy.peers()) text += (text.empty() ? "" : " ") + peer;
  return text;
}

// A proxy that is not on this machine, in the router namespace, as each
// variable names it: vrl-n1's gateway is silent, so nothing leaves
// vrl-n1, and its check through the proxy must not reach it by the better
// route out of vrl-n0 (which the router would answer). vrl-n0's check
// reaches the proxy from vrl-n0's address, also where vrl-n0 has no
// default route and the proxy sits on its own subnet, and also for an
// ordinary user.
TEST_F(ExecutorLab, AChecksRequestThroughAProxyElsewhereLeavesOnlyThroughTheSourcesOwnLink) {
  struct Case {
    const char* name;
    const char* variable;
    const char* proxy;       // "{A}" stands for the proxy's address
    const char* address;     // where the proxy listens
    bool n0_default = true;  // else vrl-n0 has no default route
    bool ordinary = false;   // the pass runs as uid 65534
  };
  const Case cases[] = {
      {"http_proxy", "http_proxy", "http://{A}:3128", "10.77.0.80"},
      {"all_proxy without a scheme", "all_proxy", "{A}:3128", "10.77.0.80"},
      {"ALL_PROXY", "ALL_PROXY", "http://{A}:3128", "10.77.0.80"},
      {"a SOCKS proxy that resolves the host", "all_proxy", "socks5h://{A}:3128", "10.77.0.80"},
      {"a proxy known by name", "http_proxy", "http://proxy.test:3128", "10.77.0.80"},
      {"the proxy on vrl-n0's subnet, vrl-n0 without a default route", "http_proxy",
       "http://{A}:3128", "10.9.0.1", false},
      {"as an ordinary user", "http_proxy", "http://{A}:3128", "10.77.0.80", true, true},
  };
  isolated_rows(cases, [](const Case& c, const std::string& folder) {
    vrl::testing::PeerNamespace router;
    if (const int failed = ConnectTwoLinks(router, false, folder + "/Support.ini")) return failed;
    if (!c.n0_default && !vrl::testing::ip("route del default via 10.9.0.1 dev vrl-n0")) return 5;
    write_file("/etc/hosts",
               std::string(vrl::testing::kLoopbackHosts) + c.address + " proxy.test\n");
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080);
    if (!server.ok()) return 4;
    const vrl::testing::ProxyStandIn proxy(AnsweringProxy(router.pid(), c.address));
    std::string value = c.proxy;
    if (const std::size_t at = value.find("{A}"); at != std::string::npos)
      value.replace(at, 3, c.address);
    ::setenv(c.variable, value.c_str(), 1);
    internet_connectivity_check_executor executor(nullptr, nullptr);
    if (c.ordinary &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      return 6;
    grades results;
    executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2")}, {});
    std::fprintf(stderr, "%s: grades %d %d; the proxy's requests from: %s\n", c.name,
                 static_cast<int>(results.at(0)), static_cast<int>(results.at(1)),
                 PeersOf(proxy).c_str());
    if (results != grades{kInternet, kLocal}) return 10;
    // One request, vrl-n0's; the proxy answered it (or tunnelled it to the host).
    return PeersOf(proxy) == "10.9.0.2" ? 0 : 11;
  });
}

// A proxy on this machine (its loopback, by address, by a name under
// "localhost" or by one the hosts file gives, or one of its own addresses)
// cannot tell which link its own
// requests leave through: it grades only vrl-n0, through which the route
// to the check host leaves (or the best default route, where the host's
// name is known to the proxy only). vrl-n1, whose gateway is silent, is
// checked directly and reaches nothing.
TEST_F(ExecutorLab, AProxyOnThisMachineGradesOnlyTheLinkOfTheRouteToTheCheckHost) {
  struct Case {
    const char* name;
    const char* listen;  // the stand-in's address
    const char* proxy;   // "{P}": its port
    const char* host;    // the check host
  };
  const Case cases[] = {
      {"on loopback", "127.0.0.1", "http://127.0.0.1:{P}", "10.77.0.80"},
      // A name libcurl takes for loopback without a lookup.
      {"on loopback by a name under localhost", "127.0.0.1", "http://proxy.localhost:{P}",
       "10.77.0.80"},
      // A connection to it comes back to this machine.
      {"on the unspecified address", "::1", "http://[::]:{P}", "10.77.0.80"},
      {"on an address of vrl-n1", "10.8.0.2", "http://10.8.0.2:{P}", "10.77.0.80"},
      {"a check host known to the proxy only", "127.0.0.1", "http://127.0.0.1:{P}", "ncc.test"},
      // Looked up as the check host is.
      {"on loopback by a name of the hosts file", "127.0.0.1", "http://proxy.test:{P}",
       "10.77.0.80"},
  };
  isolated_rows(cases, [](const Case& c, const std::string& folder) {
    vrl::testing::PeerNamespace router;
    if (const int failed = ConnectTwoLinks(router, false, folder + "/Support.ini")) return failed;
    write_file(folder + "/Support.ini",
               "[Services]\nConnectivityCheck=" + std::string(c.host) + ":8080\n");
    write_file("/etc/hosts", std::string(vrl::testing::kLoopbackHosts) + "127.0.0.1 proxy.test\n");
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080);
    if (!server.ok()) return 4;
    vrl::testing::ProxyStandIn::Options options;
    options.status = 200;
    options.body = "Network Connectivity Check";
    options.address = c.listen;
    const vrl::testing::ProxyStandIn proxy(options);
    ::setenv("http_proxy", proxy.filled(c.proxy).c_str(), 1);
    internet_connectivity_check_executor executor(nullptr, nullptr);
    grades results;
    executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2")}, {});
    std::fprintf(stderr, "%s: grades %d %d; the proxy's requests %zu, the host's %d\n", c.name,
                 static_cast<int>(results.at(0)), static_cast<int>(results.at(1)),
                 proxy.requests().size(),
                 server.requests_from("10.9.0.2") + server.requests_from("10.8.0.2"));
    if (results != grades{kInternet, kLocal}) return 10;
    if (proxy.requests().size() != 1) return 11;
    return server.requests_from("10.8.0.2") == 0 ? 0 : 12;
  });
}

// A proxy value whose host reads two ways (an "@" in the password, then a
// "#", "/" or "?"; libcurl would take "kx9w" for its host) is never handed
// to libcurl: no check goes through it, the stand-in it names on loopback
// hears nothing, and each source is graded as a failed check is (no echo
// target: local network). The log says why once for the value, over two
// passes of both links' sources, as the upload says it; refusals() names
// each source with that text until a pass sends its check. The same value
// %-encoded reaches the proxy, whose answer grades vrl-n0 (vrl-n1 is
// checked directly), and is told nowhere. No piece of the password is in
// any text. The same holds for an ordinary user.
TEST_F(ExecutorLab, AProxyValueThatReadsTwoWaysIsToldOnceAndNamedForEachSource) {
  struct Case {
    const char* name;
    const char* variable;
    const char* proxy;      // "{P}": the stand-in's port
    const char* shown;      // as the log names it; none: not refused
    bool ordinary = false;  // the passes run as uid 65534
  };
  const Case cases[] = {
      {"a #", "http_proxy", "http://ann:S3cret@kx9w#1@127.0.0.1:{P}", "http://ann:***"},
      {"a #, as an ordinary user", "http_proxy", "http://ann:S3cret@kx9w#1@127.0.0.1:{P}",
       "http://ann:***", true},
      {"a /", "http_proxy", "http://ann:S3cret@kx9w/1@127.0.0.1:{P}",
       "http://ann:***@127.0.0.1:{P}"},
      {"a ?, SOCKS", "all_proxy", "socks5h://ann:S3cret@kx9w?1@127.0.0.1:{P}", "socks5h://ann:***"},
      {"%-encoded", "http_proxy", "http://ann:S3cret%40kx9w%231@127.0.0.1:{P}", nullptr},
  };
  isolated_rows(cases, [](const Case& c, const std::string& folder) {
    vrl::testing::PeerNamespace router;
    const std::string settings = folder + "/Support.ini";
    if (const int failed = ConnectTwoLinks(router, true, settings)) return failed;
    write_file(settings, "[Services]\nConnectivityCheck=10.77.0.80:8080\n");
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080);
    if (!server.ok()) return 4;
    vrl::testing::ProxyStandIn::Options options;
    options.status = 200;
    options.body = "Network Connectivity Check";
    const vrl::testing::ProxyStandIn proxy(options);
    ::setenv(c.variable, proxy.filled(c.proxy).c_str(), 1);
    const auto log = std::make_shared<vrl::testing::CapturingLogger>(log::level::warning);
    internet_connectivity_check_executor executor(nullptr, log);
    if (c.ordinary &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      return 5;
    const std::vector<ip::addr> sources = {a("10.9.0.2"), a("10.8.0.2")};
    grades first, second;
    executor.check_internet_connectivity(first, sources, {});
    executor.check_internet_connectivity(second, sources, {});
    const check_refusals refused = executor.refusals();
    std::string texts;
    for (const std::string& text : log->texts()) texts += text + "\n";
    for (const auto& [source, refusal] : refused)
      texts +=
          source.to_string() + ": " + std::to_string(refusal.error) + " " + refusal.text + "\n";
    std::fprintf(stderr, "%s: grades %d %d; the proxy's requests %zu; told:\n%s", c.name,
                 static_cast<int>(second.at(0)), static_cast<int>(second.at(1)),
                 proxy.requests().size(), texts.c_str());
    if (texts.find(vrl::testing::kProxyPassword) != std::string::npos ||
        texts.find("kx9w") != std::string::npos)
      return 10;
    if (c.shown == nullptr) {
      if (first != grades{kInternet, kInternet} || second != first) return 11;
      return refused.empty() && log->texts().empty() ? 0 : 12;
    }
    if (first != grades{kLocal, kLocal} || second != first) return 13;
    if (!proxy.requests().empty()) return 14;
    const std::string told =
        "The connectivity check failed (error 12007): The proxy's value cannot be read: its host "
        "reads two ways. In a password, \"@\", \"#\", \"/\" and \"?\" are written as %40, %23, "
        "%2F and %3F (proxy " +
        proxy.filled(c.shown) + ")";
    if (log->texts() != std::vector<std::string>{told}) return 15;
    for (const ip::addr& source : sources) {
      const auto found = refused.find(source);
      if (found == refused.end() || found->second.error != 12007 ||
          "The connectivity check failed (error 12007): " + found->second.text != told)
        return 16;
    }
    if (refused.size() != sources.size()) return 16;
    // Without the variable the checks are sent, directly: none is refused.
    ::unsetenv(c.variable);
    executor.check_internet_connectivity(second, sources, {});
    if (second != grades{kInternet, kInternet}) return 17;
    return executor.refusals().empty() && log->texts().size() == 1 ? 0 : 18;
  });
}

// A proxy's own refusal or failure in place of the check host's answer says
// the source reaches the proxy, not what lies behind it: the echo fallback
// grades the source (here silent: local network; answering: no DNS). What
// a portal sends in place of the check's answer, through the proxy or as
// the proxy's, is still a portal. A SOCKS tunnel relays the check host's
// own answer: its 403 or 5xx is graded as one that comes directly.
TEST_F(ExecutorLab, AProxysOwnRefusalIsGradedByTheEchoFallbackAndNeverAsAPortal) {
  using Answer = vrl::testing::ProxyStandIn::Answer;
  struct Case {
    const char* name;
    const char* scheme;  // of the proxy
    // The answer to the check's request: the proxy's own, or through a
    // tunnel the check host's.
    int status;
    std::vector<std::string> headers;
    std::string body;
    bool echo;  // the echo targets answer
    connectivity_e grade;
    Answer answer = Answer::refuse;  // the proxy's
  };
  const Case cases[] = {
      {"502, it cannot reach the host", "http", 502, {}, "<html>no</html>", false, kLocal},
      {"503", "http", 503, {}, "", false, kLocal},
      {"504", "http", 504, {}, "", false, kLocal},
      {"403, refused", "http", 403, {}, "<html>denied</html>", false, kLocal},
      {"407, authentication",
       "http",
       407,
       {"Proxy-Authenticate: Basic realm=\"p\""},
       "",
       false,
       kLocal},
      {"502 beside answering echo targets", "http", 502, {}, "", true, kNoDns},
      {"a SOCKS refusal", "socks5h", 0, {}, "", false, kLocal},
      {"a SOCKS refusal beside answering echo targets", "socks5h", 0, {}, "", true, kNoDns},
      {"511, a portal's", "http", 511, {}, "<html>log in</html>", false, kPortal},
      {"a page of its own", "http", 200, {}, "<html>log in</html>", false, kPortal},
      {"404", "http", 404, {}, "", false, kPortal},
      {"the check's answer", "http", 200, {}, "Network Connectivity Check", false, kInternet},
      {"the host's 403 through a SOCKS tunnel",
       "socks5",
       403,
       {},
       "<html>denied</html>",
       false,
       kPortal,
       Answer::tunnel},
      {"the host's 502 through a SOCKS tunnel",
       "socks5",
       502,
       {},
       "",
       false,
       kPortal,
       Answer::tunnel},
  };
  isolated_rows(cases, [](const Case& c, const std::string& folder) {
    vrl::testing::ServiceStandIn standin;
    ExecutorRun settings(standin, folder);
    if (!c.echo) std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1";
    vrl::testing::ProxyStandIn::Options options;
    options.answer = c.answer;
    options.status = c.status;
    options.headers = c.headers;
    options.body = c.body;
    if (c.answer == Answer::tunnel)
      standin.script("/ncc.txt", {c.status, c.body, "length", 0, c.headers});
    const vrl::testing::ProxyStandIn proxy(options);
    ::setenv("http_proxy", proxy.url(c.scheme).c_str(), 1);
    internet_connectivity_check_executor executor(nullptr, nullptr);
    grades results;
    executor.check_internet_connectivity(results, {a("127.0.0.1")}, {});
    std::fprintf(stderr, "%s: %d\n", c.name, static_cast<int>(results.at(0)));
    if (proxy.requests().empty()) return 10;
    return results == grades{c.grade} ? 0 : 11;
  });
}

// vrl-n0's check is held at the host; at that named point vrl-n0 is
// deleted (an adapter unplugged): the check ends at once, long before its
// own limit (15 s), with no grade for 10.9.0.2 (DISCONNECTED, told to
// nobody) and no echo out of a link that is gone, and vrl-n1's check is
// graded as ever. A later check of 10.9.0.2 (a route event asks for it
// before the adapter's removal is known) has no grade either while no
// link holds it, and once vrl-n0 is back with it, its check grades it.
TEST_F(ExecutorLab, ACheckWhoseLinkGoesAwayEndsWithNoGradeForItsAddress) {
  isolated([&] {
    vrl::testing::PeerNamespace router;
    if (const int failed = ConnectTwoLinks(router, true, folder_.native("Support.ini")))
      return failed;
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
    if (!server.ok()) return 4;
    std::atomic<bool> unplugged{false};
    std::thread unplug([&] {
      if (server.wait_for_request_from("10.9.0.2", vrl::testing::kLabAnswerWait))
        unplugged = vrl::testing::ip("link del vrl-n0");
    });
    internet_connectivity_check_executor executor(nullptr, nullptr);
    std::map<std::size_t, connectivity_e> told;  // the pass's own thread
    grades results;
    const int echoes = vrl::testing::echo_requests_received();
    executor.check_internet_connectivity(
        results, {a("10.9.0.2"), a("10.8.0.2")},
        [&](std::size_t i, connectivity_e grade) { told[i] = grade; });
    unplug.join();
    std::fprintf(stderr, "grades %d %d\n", static_cast<int>(results.at(0)),
                 static_cast<int>(results.at(1)));
    if (!unplugged) return 5;
    if (results != grades{connectivity_e::DISCONNECTED, kInternet}) return 10;
    if (told != std::map<std::size_t, connectivity_e>{{1, kInternet}}) return 11;
    if (vrl::testing::echo_requests_received() != echoes) return 12;
    told.clear();
    executor.check_internet_connectivity(
        results, {a("10.9.0.2"), a("10.8.0.2")},
        [&](std::size_t i, connectivity_e grade) { told[i] = grade; });
    if (results != grades{connectivity_e::DISCONNECTED, kInternet}) return 13;
    if (told != std::map<std::size_t, connectivity_e>{{1, kInternet}}) return 14;
    server.release("10.9.0.2");
    if (!router.link("vrl-n0", "10.9.0.2/24", "vrl-up0", "10.9.0.1/24") ||
        !vrl::testing::ip("route add default via 10.9.0.1 dev vrl-n0 metric 100"))
      return 6;
    executor.check_internet_connectivity(results, {a("10.9.0.2")}, {});
    return results == grades{kInternet} ? 0 : 15;
  });
}

// An executor under a process limit of the test's: `refuse(n)` says
// whether its n-th thread (from 1) cannot be made. Each refusal and each
// echo fallback's start are named points (`refused`, `pinging`); it keeps
// the thread each fallback ran on.
class ThreadLimitedExecutor final : public internet_connectivity_check_executor {
 public:
  ThreadLimitedExecutor(std::shared_ptr<log::ILogger> logger, std::function<bool(int)> refuse,
                        std::function<void()> refused, std::function<void()> pinging = {})
      : internet_connectivity_check_executor(nullptr, std::move(logger)),
        refuse_(std::move(refuse)),
        refused_(std::move(refused)),
        pinging_(std::move(pinging)) {}
  std::vector<std::thread::id> fallback_threads() {
    const std::lock_guard lock(mutex_);
    return fallback_threads_;
  }
  std::unique_ptr<ping_test_intf> create_ping_test(std::shared_ptr<log::ILogger> logger,
                                                   log::trace_channel* channel,
                                                   const std::atomic<bool>* keep_going) override {
    {
      const std::lock_guard lock(mutex_);
      fallback_threads_.push_back(std::this_thread::get_id());
    }
    if (pinging_) pinging_();
    return internet_connectivity_check_executor::create_ping_test(std::move(logger), channel,
                                                                  keep_going);
  }

 protected:
  std::thread start_thread(std::function<void()> body) override {
    if (!refuse_(++calls_))
      return internet_connectivity_check_executor::start_thread(std::move(body));
    refused_();
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  }

 private:
  const std::function<bool(int)> refuse_;
  const std::function<void()> refused_, pinging_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::vector<std::thread::id> fallback_threads_;
};

// vrl-n1's gateway is silent: its two addresses' checks fail and each has
// an echo fallback. vrl-n0's check is held at the host until a thread is
// first refused. Where no thread at all can be made, the lookup and the
// fallbacks run on the pass's thread once the transfers have ended; where
// the lookup's helper and one fallback thread can be made, the second
// fallback waits for that thread, which takes it once it has pinged for
// the first (a target that cannot answer through vrl-n1, 2.5 s). Each check
// ends with its own grade either way, and the log says how many fallbacks
// waited.
TEST_F(ExecutorLab, WhereNoThreadCanBeMadeEachCheckStillEndsWithItsOwnGrade) {
  struct Case {
    const char* name;
    int allowed;        // threads made before the first refusal
    const char* echo;   // the echo target
    connectivity_e n1;  // the fallbacks' grade
    const char* waited;
  };
  const Case cases[] = {
      // The router's address on vrl-n1's own network answers at once.
      {"no thread", 0, "10.8.0.3", kNoDns, "for 2 of 2 echo fallbacks"},
      {"the lookup's and one fallback's", 2, "10.77.0.80", kLocal, "for 1 of 2 echo fallbacks"},
  };
  isolated_rows(cases, [](const Case& c, const std::string& folder) {
    const nevo::testing::Watchdog watchdog("the pass without threads", std::chrono::minutes(2));
    vrl::testing::PeerNamespace router;
    const std::string settings = folder + "/Support.ini";
    if (const int failed = ConnectTwoLinks(router, false, settings)) return failed;
    if (!vrl::testing::ip("addr add 10.8.0.4/24 dev vrl-n1")) return 4;
    write_file(settings, std::string("[Services]\nConnectivityCheck=10.77.0.80:8080\n") +
                             "IPv4EchoTarget1=" + c.echo + "\n");
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
    if (!server.ok()) return 5;
    const auto log = std::make_shared<vrl::testing::CapturingLogger>(log::level::warning);
    ThreadLimitedExecutor executor(
        log, [&](int n) { return n > c.allowed; }, [&] { server.release("10.9.0.2"); });
    grades results;
    executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2"), a("10.8.0.4")},
                                         {});
    const std::vector<std::thread::id> ran = executor.fallback_threads();
    const auto here =
        static_cast<std::size_t>(std::count(ran.begin(), ran.end(), std::this_thread::get_id()));
    std::fprintf(stderr, "%s: grades %d %d %d; %zu fallbacks, %zu on the pass's thread\n", c.name,
                 static_cast<int>(results.at(0)), static_cast<int>(results.at(1)),
                 static_cast<int>(results.at(2)), ran.size(), here);
    for (const std::string& text : log->texts()) std::fprintf(stderr, "log: %s\n", text.c_str());
    if (results != grades{kInternet, c.n1, c.n1}) return 10;
    if (ran.size() != 2) return 11;
    if (c.allowed == 0 ? here != 2 : here != 0 || ran[0] != ran[1]) return 12;
    return log->wait_for_text(c.waited, 1, std::chrono::milliseconds(0)) ? 0 : 13;
  });
}

// vrl-n1's gateway is silent: its check fails, and its echo fallback's
// thread is refused once (a thread of the process's limit was in use just
// then), while vrl-n0's check is held at the host until a fallback pings
// (the named point). The thread is made at a later turn of the pass, and
// the fallback pings on it while vrl-n0's check still runs; waiting for
// the pass's thread instead, it would wait for that check's own limit
// (15 s), which would grade it otherwise.
TEST_F(ExecutorLab, AFallbackThatFoundNoThreadGetsOneAtALaterTurnOfThePass) {
  isolated([&] {
    vrl::testing::PeerNamespace router;
    const std::string settings = folder_.native("Support.ini");
    if (const int failed = ConnectTwoLinks(router, false, settings)) return failed;
    write_file(settings,
               "[Services]\nConnectivityCheck=10.77.0.80:8080\nIPv4EchoTarget1=10.8.0.3\n");
    vrl::testing::PeerCheckServer server(router.pid(), "10.77.0.80", 8080, {"10.9.0.2"});
    if (!server.ok()) return 5;
    // The first thread is the lookup's helper, the second the fallback's.
    ThreadLimitedExecutor executor(
        nullptr, [](int n) { return n == 2; }, [] {}, [&] { server.release("10.9.0.2"); });
    grades results;
    executor.check_internet_connectivity(results, {a("10.9.0.2"), a("10.8.0.2")}, {});
    const std::vector<std::thread::id> ran = executor.fallback_threads();
    std::fprintf(stderr, "grades %d %d; %zu fallbacks\n", static_cast<int>(results.at(0)),
                 static_cast<int>(results.at(1)), ran.size());
    if (results != grades{kInternet, kNoDns}) return 10;
    return ran.size() == 1 && ran[0] != std::this_thread::get_id() ? 0 : 11;
  });
}

TEST(ConnectivityCheckExecutor, ADisabledPassThrowsBeforeSendingAnything) {
  platform::init_http_library();
  vrl::testing::TempFolder folder;
  write_file(folder.native("Support.ini"), "[Services]\nConnectivityCheck=127.0.0.1:9\n");
  platform::set_services_settings_file(folder.path("Support.ini"));
  internet_connectivity_check_executor executor(nullptr, nullptr);
  executor.disable();
  grades results;
  EXPECT_THROW(executor.check_internet_connectivity(results, {a("127.0.0.1")}, {}),
               connectivity_check_disabled);
  platform::set_services_settings_file({});
}

}  // namespace
}  // namespace vrl::nevo
