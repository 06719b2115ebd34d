/*
 * Tests the network status job: a scripted notifier supplies network profiles and their adapters,
 * the job runs through the engine or through GetNetworkStatus, and the text it stores as
 * health/nevo.txt in the health package is compared byte for byte with a golden report. The
 * fixture opens a package and clears the services settings, so no address service is configured.
 * It also installs the notifier source that each test picks, and its destructor clears both again.
 * Further tests cover refused connectivity checks, cancellation, the wait for checks, and failures
 * that are logged while the job goes on. The external IP query is tested against a local HTTPS
 * service named in a settings file.
 */
#include "collection/collectors/network_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/collectors/external_ip.h"
#include "collection/engine/job_table.h"
#include "collection/testing/engine_log.h"
#include "collection/testing/health_package.h"
#include "core/exceptions.h"
#include "core/testing/temp_folder.h"
#include "core/text/text.h"
#include "netenv/module/nevo_module_client.h"
#include "netenv/monitor/testing/fake_notifier.h"
#include "platform/endpoints.h"
#include "product/product_info.h"
#include "testing/proxy_secrets.h"
#include "testing/service_standin.h"

namespace vrl::support_fwk {
namespace {

using nevo::connectivity_e;
using nevo::testing::FakeNotifier;
using ServiceStandInReply = testing::ServiceStandIn::Reply;

// Golden bytes are compared as hex, so a stray blank or line end shows.
std::wstring hexOf(const std::string& bytes) {
  return bytes_to_hex(bytes.data(), bytes.size(), true);
}

// Only Data1, Data2, Data3 and the last Data4 byte are set; guidOf(0xA, 0xB) appears in the golden
// report as 0000000a-abcd-0123-0000-00000000000b, so each network and adapter can be told apart by
// its first and last parts.
win::GUID guidOf(std::uint32_t first, std::uint8_t last) {
  win::GUID guid;
  guid.Data1 = first;
  guid.Data2 = 0xABCD;
  guid.Data3 = 0x0123;
  guid.Data4[7] = last;
  return guid;
}

ip::addr address(const char* text) { return ip::addr::from_string(text); }

// Builds one shared connection of the kind a profile's connections set holds, pairing an adapter
// with the connectivity reported for it.
std::shared_ptr<nevo::nevo_connection> connection(nevo::adapter_record adapter,
                                                  nevo::connectivity_pair connectivity) {
  auto made = std::make_shared<nevo::nevo_connection>();
  made->adapter = std::move(adapter);
  made->connectivity = connectivity;
  return made;
}

// Two networks that are reported and one that is left out.
std::shared_ptr<FakeNotifier> scriptedNotifier() {
  auto notifier = std::make_shared<FakeNotifier>();

  nevo::adapter_record wired;
  wired.adapter_name = "{0000000A-ABCD-0123-0000-00000000000B}";
  wired.guid = guidOf(0xA, 0xB);
  wired.friendly_name = L"eth0";
  wired.description = L"Ethernet on veth";
  wired.adapter_type = 6;
  wired.dns_suffix = L"lan";
  wired.is_connected = true;
  wired.ipv4.addresses = {{address("192.168.1.10"), {}, {}, {}}, {address("10.0.0.5"), {}, {}, {}}};
  wired.gateways = {{address("192.168.1.1"), {}}};
  wired.dns = {address("192.168.1.1")};
  wired.driver_version = "6.1.0";
  wired.driver_description = "veth";
  auto home = std::make_shared<nevo::network_profile>();
  home->network_id = guidOf(0x1, 0xEE);
  home->network_friendly_name = L"Home";
  home->display_name = L"Home";
  // Disconnected on one family and internet on the other, and the golden report's connectivity
  // line for Home reads internet.
  home->connectivity = {connectivity_e::DISCONNECTED, connectivity_e::INTERNET};
  // In the golden report category 255 reads not defined and kind 2 reads class identified; the
  // cafe profile's category 1 and kind 3 read private and unidentified.
  home->category = 255;
  home->kind = 2;
  home->connections.insert(connection(wired, {connectivity_e::INTERNET, connectivity_e::NONE}));
  notifier->set_profile(home);

  nevo::adapter_record wireless;
  // Neither this name nor the driver description below is valid UTF-8; the golden report shows the
  // bytes written in their place, and the parsed name still comes from the guid field.
  wireless.adapter_name = "wl\xff";
  wireless.guid = guidOf(0xC, 0x1);
  wireless.friendly_name = L"wlan0";
  wireless.description = L"Caf\u00e9 card";
  // In the golden report type 53 prints as unknown, while 6 on the wired adapter prints as
  // ethernet.
  wireless.adapter_type = 53;
  wireless.is_wireless = true;
  wireless.is_virtual = true;
  wireless.is_company_vpn = true;
  wireless.ssid = "Caf\xe9";  // Latin-1, not UTF-8
  wireless.ipv6.addresses = {{address("2001:db8::5"), {}, {}}, {address("fe80::1"), {}, {}}};
  wireless.driver_version = "1.0";
  wireless.driver_description = "Wi\xc3";
  auto cafe = std::make_shared<nevo::network_profile>();
  cafe->network_id = guidOf(0x2, 0x01);
  // The SSID's bytes as a lenient decoder leaves them.
  cafe->network_friendly_name = to_wide_utf8(wireless.ssid);
  cafe->display_name = L"Caf\u00e9 2";
  cafe->connectivity = {connectivity_e::LOCAL_NETWORK, connectivity_e::NONE};
  cafe->category = 1;
  cafe->kind = 3;
  cafe->connections.insert(connection(wireless, {connectivity_e::NONE, connectivity_e::NONE}));
  notifier->set_profile(cafe);

  // Left with default connectivity, this profile is not reported, so the golden report has only
  // two blocks.
  auto gone = std::make_shared<nevo::network_profile>();
  gone->network_id = guidOf(0x3, 0x03);
  gone->network_friendly_name = L"Gone";
  notifier->set_profile(gone);  // disconnected on both families
  return notifier;
}

// One block per reported network: its profile lines, then its adapter's lines after a marker.
// Blocks are parted by a line of 80 dashes, and each line ends in CRLF except the last.
const std::string kGoldenReport =
    "id: 00000001-abcd-0123-0000-0000000000ee\r\n"
    "friendly name: Home\r\n"
    "suggested name: Home\r\n"
    "connectivity: internet\r\n"
    "category: not defined\r\n"
    "class: identified\r\n"
    "\r\n"
    "--- adapter used in connection ^ >>>\r\n"
    "\r\n"
    "name: {0000000A-ABCD-0123-0000-00000000000B}\r\n"
    "parsed name: 0000000a-abcd-0123-0000-00000000000b\r\n"
    "friendly name: eth0\r\n"
    "description: Ethernet on veth\r\n"
    "type: ethernet\r\n"
    "dns suffix: lan\r\n"
    "ipv4: 10.0.0.5,192.168.1.10\r\n"
    "ipv6: none\r\n"
    "gateways: 192.168.1.1\r\n"
    "dns: 192.168.1.1\r\n"
    "connectivity: internet\r\n"
    "is wireless: false\r\n"
    "is connected: true\r\n"
    "is virtual: false\r\n"
    "is company vpn: false\r\n"
    "driver version: 6.1.0\r\n"
    "driver description: veth\r\n"
    "\r\n" +
    std::string(80, '-') +
    "\r\n"
    "\r\n"
    "id: 00000002-abcd-0123-0000-000000000001\r\n"
    "friendly name: Caf\xef\xbf\xbd\r\n"
    "suggested name: Caf\xc3\xa9 2\r\n"
    "connectivity: local network\r\n"
    "category: private\r\n"
    "class: unidentified\r\n"
    "\r\n"
    "--- adapter used in connection ^ >>>\r\n"
    "\r\n"
    "name: wl\xef\xbf\xbd\r\n"
    "parsed name: 0000000c-abcd-0123-0000-000000000001\r\n"
    "friendly name: wlan0\r\n"
    "description: Caf\xc3\xa9 card\r\n"
    "type: unknown\r\n"
    "dns suffix: \r\n"
    "ipv4: none\r\n"
    "ipv6: 2001:db8::5,fe80::1\r\n"
    "gateways: none\r\n"
    "dns: none\r\n"
    "connectivity: none\r\n"
    "is wireless: true\r\n"
    "is connected: false\r\n"
    "is virtual: true\r\n"
    "is company vpn: true\r\n"
    "driver version: 1.0\r\n"
    "driver description: Wi\xef\xbf\xbd";

// A package open in the engine, no address service configured, and the
// job's notifier source set by the test.
class NetworkStatusTest : public ::testing::Test {
 protected:
  // With no services settings file, no IpInfo or connectivity-check host is configured unless a
  // test writes one.
  NetworkStatusTest() { platform::set_services_settings_file({}); }
  // Clears the notifier source and settings so the next test starts from the defaults.
  ~NetworkStatusTest() override {
    SetNotifierSourceForTesting({});
    platform::set_services_settings_file({});
  }

  void useNotifier(std::shared_ptr<FakeNotifier> notifier) {
    // The lambda holds the shared notifier, so every call of the source returns this same object
    // and the test can inspect it after the run.
    SetNotifierSourceForTesting([notifier] { return notifier; });
  }
  void runJob(cNode& folder) {
    // Runs the networkStatus job as the engine would from a custom item, on the package's run,
    // adding its nodes under folder.
    RunCustomJob(package_.run().run(),
                 XmlNode::parseString(L"<item action=\"custom\" job=\"networkStatus\"/>"), &folder);
  }
  // The "external IP" folder the job added, checked to hold its leaf.
  static const cNode& externalIpFolder(const cNode& parent) {
    EXPECT_EQ(parent.GetChildCount(), 1u);
    const cNode& folder = *parent.Children().at(0);
    EXPECT_EQ(folder.GetKind(), 2);
    EXPECT_EQ(folder.ShortDesc(), L"external IP");
    EXPECT_EQ(folder.GetChildCount(), 1u);
    EXPECT_EQ(folder.Children().at(0)->ShortDesc(), L"external IP");
    return folder;
  }

  testing::HealthPackage package_;
};

TEST_F(NetworkStatusTest, TheReportListsReportedNetworksWithTheirAdapters) {
  const auto notifier = scriptedNotifier();
  useNotifier(notifier);
  cFolder folder;
  runJob(folder);
  // The job must have started the notifier it was given.
  EXPECT_TRUE(notifier->is_started());

  // Closing the package makes its entries readable, and entry picks health/nevo.txt from them.
  const testing::PackageEntries entries = package_.closeAndRead();
  EXPECT_EQ(hexOf(package_.entry(entries, "health/nevo.txt")), hexOf(kGoldenReport));
  // Nothing stays behind in the temporary folder: the file lists adapters,
  // addresses, gateways and DNS servers.
  EXPECT_TRUE(package_.workContent().empty());
}

// Checks the notifier names as refused unsent: each adapter whose
// addresses' checks were refused says why beside its grade, each text
// once however many of its addresses share it; an address no adapter
// holds is told nowhere.
TEST_F(NetworkStatusTest, ARefusedCheckIsToldBesideItsAdaptersGrade) {
  const auto notifier = scriptedNotifier();
  const std::string why = "The proxy's value cannot be read (proxy http://ann:***)";
  notifier->set_check_refusals({{address("192.168.1.10"), {12007, why}},
                                {address("10.0.0.5"), {12007, why}},
                                {address("2001:db8::5"), {12007, "Another (proxy p:***)"}},
                                {address("10.0.0.99"), {12007, "Held by no adapter"}}});
  useNotifier(notifier);
  cFolder folder;
  runJob(folder);

  std::string expected = kGoldenReport;
  // After an adapter's grade, which "is wireless" follows.
  const auto tell = [&](const std::string& grade, const std::string& line) {
    // Searches for the grade followed by is wireless so only an adapter's grade line matches:
    // Home's own connectivity: internet line is followed by category, not is wireless.
    const std::size_t at = expected.find(grade + "is wireless");
    ASSERT_NE(at, std::string::npos) << grade;
    // The refusal line goes right after the grade and before is wireless.
    expected.insert(at + grade.size(), line + "\r\n");
  };
  // Both wired addresses carry this same text, yet the wired adapter gets a single line.
  tell("connectivity: internet\r\n", "connectivity check: failed (error 12007): " + why);
  // The wireless adapter's grade is none, and its one refused address brings its own text.
  tell("connectivity: none\r\n", "connectivity check: failed (error 12007): Another (proxy p:***)");
  EXPECT_EQ(hexOf(package_.entry(package_.closeAndRead(), "health/nevo.txt")), hexOf(expected));
}

TEST_F(NetworkStatusTest, NoReportedNetworkGivesAnEmptyEntry) {
  // Only one profile, disconnected on both families, so nothing is reported, yet the entry is
  // stored and empty.
  const auto notifier = std::make_shared<FakeNotifier>();
  auto cut = std::make_shared<nevo::network_profile>();
  cut->connectivity = {connectivity_e::DISCONNECTED, connectivity_e::DISCONNECTED};
  notifier->set_profile(cut);
  useNotifier(notifier);
  cFolder folder;
  runJob(folder);
  EXPECT_EQ(package_.entry(package_.closeAndRead(), "health/nevo.txt"), "");
}

TEST_F(NetworkStatusTest, AnUnavailableAddressServiceMarksTheFolderAndTheReportGoesOn) {
  // A loopback port with nothing listening, so the query is refused when it connects.
  const std::string refused = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  const struct {
    const char* name;
    std::string ipInfo;  // empty: not configured
    std::int32_t status;
    std::string why;  // what the log line about it says
  } cases[] = {
      {"not configured", "", 1168, "No host is configured for the IpInfo service"},
      {"refused", refused, 13, "(" + refused + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineLog log;
    testing::TempFolder settings;
    if (!c.ipInfo.empty()) {
      // Only the refused case writes a settings file naming an IpInfo host; the other keeps the
      // fixture's empty settings.
      std::ofstream(settings.native("Support.ini")) << "[Services]\nIpInfo=" << c.ipInfo << "\n";
      platform::set_services_settings_file(settings.path("Support.ini"));
    }
    useNotifier(scriptedNotifier());
    cFolder parent;
    runJob(parent);
    const cNode& folder = externalIpFolder(parent);
    EXPECT_EQ(folder.Status(), c.status);
    const auto& leaf = static_cast<const cLeaf&>(*folder.Children().at(0));
    EXPECT_EQ(leaf.Status(), c.status);
    EXPECT_FALSE(leaf.HasValue());
    // The log line starts with the status number and carries the case's reason.
    EXPECT_TRUE(log.has("The external IP was not read (error " + std::to_string(c.status), c.why))
        << log.text();
    // Reset each round so no host outlives its case.
    platform::set_services_settings_file({});
  }
  const testing::PackageEntries entries = package_.closeAndRead();
  // Both external IP failures leave the stored report identical to the golden one.
  EXPECT_EQ(package_.entry(entries, "health/nevo.txt"), kGoldenReport);
}

// A proxy setting with a password that libcurl cannot read fails the
// ip-info query before anything is sent: the log says why, naming the
// setting with the password hidden, and neither the log nor the package
// holds the password.
TEST_F(NetworkStatusTest, AFailedAddressQueryThroughAProxyWithAPasswordLogsItHidden) {
  const std::string port = std::to_string(testing::closed_loopback_port());
  testing::TempFolder settings;
  // The IpInfo host is the closed loopback port, and each proxy below gets that port too, so no
  // request can be answered.
  std::ofstream(settings.native("Support.ini")) << "[Services]\nIpInfo=127.0.0.1:" << port << "\n";
  platform::set_services_settings_file(settings.path("Support.ini"));
  testing::EngineLog log;
  for (const testing::SecretProxy& secret : testing::kSecretProxies) {
    SCOPED_TRACE(secret.what);
    // ScopedEnv sets https_proxy only for this round.
    const testing::ScopedEnv proxy("https_proxy", testing::WithPort(secret.value, port));
    useNotifier(scriptedNotifier());
    cFolder parent;
    runJob(parent);
    EXPECT_EQ(externalIpFolder(parent).Status(), 13);
    EXPECT_TRUE(log.has("The external IP was not read (error 13)",
                        testing::WithPort(secret.shown, port).substr(0, 50)))
        << log.text();
  }
  // After all rounds the password must appear in neither the log nor any package entry.
  EXPECT_EQ(log.text().find(testing::kProxyPassword), std::string::npos) << log.text();
  for (const auto& [name, content] : package_.closeAndRead())
    EXPECT_EQ(content.find(testing::kProxyPassword), std::string::npos) << name;
  platform::set_services_settings_file({});
}

// The run's cancel ends the report: one that comes while the notifier
// starts leaves no walk and no report behind, and is no failure.
TEST_F(NetworkStatusTest, TheRunsCancelDuringTheStartEndsTheReportWithoutItsWalk) {
  testing::EngineLog log;
  const auto notifier = scriptedNotifier();
  // Its on_started raises the run's cancel flag, so the cancel arrives while the notifier starts,
  // before any walk.
  struct CancelOnStart final : nevo::adapter_network_change_handler {
    explicit CancelOnStart(SupportEngineState& state) : state(state) {}
    void on_started() override { state.cancel = 1; }
    SupportEngineState& state;
  } cancelOnStart(package_.run().state());
  const auto registration = notifier->register_handler(cancelOnStart);
  useNotifier(notifier);
  cFolder folder;
  runJob(folder);
  // Cleared once the job returns, so only the job saw the cancel.
  package_.run().state().cancel = 0;
  EXPECT_TRUE(notifier->is_started());
  EXPECT_TRUE(log.has("[info", "the job was cancelled")) << log.text();
  // An error prefix with empty text would match any error line, so no error was logged at all.
  EXPECT_FALSE(log.has("[error", "")) << log.text();
  // entry gives <missing> here, unlike the empty text of the no-network test, so no report entry
  // was stored.
  EXPECT_EQ(package_.entry(package_.closeAndRead(), "health/nevo.txt"), "<missing>");
}

// Only with a check host is there a grade to wait for: the report waits for
// the checks within kConnectivityCheckWait and the run's cancel, and lists
// what it has when they do not all answer.
TEST_F(NetworkStatusTest, TheReportWaitsForTheConnectivityChecksOnlyWithACheckHost) {
  const struct {
    const char* name;
    const char* settings;
    int waits;
  } cases[] = {
      {"no check host", "[Services]\n", 0},
      {"a check host", "[Services]\nConnectivityCheck=127.0.0.1:9\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder settings;
    std::ofstream(settings.native("Support.ini")) << c.settings;
    platform::set_services_settings_file(settings.path("Support.ini"));
    // A package of this round's own; the report is read back from it below.
    testing::HealthPackage package;
    const auto notifier = scriptedNotifier();
    std::chrono::steady_clock::duration bound{};
    bool cancelledBefore = true, cancelledAfter = false;
    // The notifier hands its wait deadline and cancel check to this script, which measures the
    // time left, toggles the run's cancel around two calls of the check, and returns false, as if
    // not every check answered.
    notifier->script_await([&](std::chrono::steady_clock::time_point deadline,
                               const std::function<bool()>& cancelled) {
      bound = deadline - std::chrono::steady_clock::now();
      cancelledBefore = cancelled();
      package.run().state().cancel = 1;
      cancelledAfter = cancelled();
      package.run().state().cancel = 0;
      return false;
    });
    useNotifier(notifier);
    cFolder folder;
    GetNetworkStatus(&folder);
    // Without a check host the job never waits; with one it waits exactly once.
    EXPECT_EQ(notifier->awaited_checks(), c.waits);
    if (c.waits != 0) {
      // The time left at the wait lies between half of kConnectivityCheckWait and all of it, so
      // the deadline is taken from that constant shortly before waiting.
      EXPECT_LE(bound, kConnectivityCheckWait);
      EXPECT_GT(bound, kConnectivityCheckWait / 2);
      EXPECT_FALSE(cancelledBefore);
      EXPECT_TRUE(cancelledAfter);
    }
    // The unanswered wait changes nothing in the report.
    EXPECT_EQ(hexOf(package.entry(package.closeAndRead(), "health/nevo.txt")),
              hexOf(kGoldenReport));
  }
}

// The address service's stand-in, configured as the job's IpInfo host.
class AddressServiceTest : public NetworkStatusTest {
 protected:
  void SetUp() override {
    // Skips the test, giving the reason, when the local service cannot run.
    if (const std::string why = testing::ServiceStandIn::unavailable(); !why.empty())
      GTEST_SKIP() << why;
    // Built only after the skip check, hence the optional.
    service_.emplace();
    // CaFile names the service's CA file, and IpInfo points at its HTTPS port on localhost.
    std::ofstream(settings_.native("Support.ini"))
        << "[Services]\nCaFile=" << service_->ca_file()
        << "\nIpInfo=localhost:" << service_->https_port() << "\n";
    platform::set_services_settings_file(settings_.path("Support.ini"));
    useNotifier(scriptedNotifier());
  }

  testing::TempFolder settings_;
  std::optional<testing::ServiceStandIn> service_;
};

TEST_F(AddressServiceTest, TheEnginesCancelEndsTheAddressQuery) {
  // An answer that would come only after the client's own limits.
  ServiceStandInReply stalled;
  stalled.body = R"({"ip":"2001:db8::7"})";
  // A 60000 ms stall outlasts the test, so only the cancel can end the query.
  stalled.stall_ms = 60000;
  service_->script("/v2/info", stalled);
  // Raised before the run so the query sees it from the start, and the folder then takes status
  // 995.
  package_.run().state().cancel = 1;
  cFolder parent;
  runJob(parent);
  package_.run().state().cancel = 0;
  EXPECT_EQ(externalIpFolder(parent).Status(), 995);
}

// An answer that moves just above the low-speed limit would hold the job
// for as long as its bytes last; the query's own limit ends it as a failure.
// The limit is the query's default (30 s), divided by 60 here; the answer
// needs a minute.
TEST_F(AddressServiceTest, AnAnswerTricklingPastTheQuerysLimitLeavesNoAddress) {
  // Divides the query's limit for this test only and restores divisor 1 when the scope ends.
  struct LimitGuard {
    LimitGuard() { SetExternalIpQueryLimitDivisorForTesting(60); }
    ~LimitGuard() { SetExternalIpQueryLimitDivisorForTesting(1); }
  } limit;
  // The body is the 20-byte JSON plus 1200 blanks, 1220 bytes; at 20 bytes a second that takes 61
  // seconds, far past the 30 s / 60 = 0.5 s limit.
  ServiceStandInReply trickled{200, R"({"ip":"2001:db8::7"})" + std::string(1200, ' '), "trickle"};
  trickled.trickle_ms = 50;  // 20 bytes a second
  service_->script("/v2/info", trickled);
  testing::EngineLog log;
  cFolder parent;
  runJob(parent);
  const cNode& folder = externalIpFolder(parent);
  EXPECT_EQ(folder.Status(), 13);
  const auto& leaf = static_cast<const cLeaf&>(*folder.Children().at(0));
  EXPECT_EQ(leaf.Status(), 13);
  EXPECT_FALSE(leaf.HasValue());
  // The log gives the timeout as the reason.
  EXPECT_TRUE(log.has("The external IP was not read (error 13)", "timed out")) << log.text();
}

TEST_F(AddressServiceTest, TheLeafHoldsTheAddressTheServiceSees) {
  testing::ServiceStandIn& service = *service_;
  service.script("/v2/info", {200, R"({"ip":"2001:db8::7"})"});
  cFolder parent;
  runJob(parent);

  const auto& leaf = static_cast<const cLeaf&>(*externalIpFolder(parent).Children().at(0));
  // Value type 2 holds 2001:db8::7 as wide text: 11 characters at two bytes each plus two more
  // bytes gives a size of 24.
  EXPECT_EQ(leaf.ValueType(), 2u);
  EXPECT_EQ(leaf.FormatValue(), L"2001:db8::7");
  EXPECT_EQ(leaf.ValueSize(), 2u * 11 + 2);
  // Exactly one request reached the service, and one of its headers starts with the User-Agent
  // built from the product's brand name.
  const auto records = service.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string agent = "User-Agent: " + to_utf8(get_product_info().brand_name) + " Caddiwex/";
  EXPECT_NE(std::find_if(records[0].headers.begin(), records[0].headers.end(),
                         [&](const std::string& h) { return h.rfind(agent, 0) == 0; }),
            records[0].headers.end());
}

TEST_F(NetworkStatusTest, FailuresOfTheReportAreLoggedAndTheJobGoesOn) {
  testing::EngineLog log;
  // When the source throws, GetNetworkStatus still returns 1 and still adds the external IP
  // folder, and the error text reaches the log.
  SetNotifierSourceForTesting([]() -> std::shared_ptr<nevo::adapter_network_event_notifier_intf> {
    throw exceptions::error(1722, "no notifier here");
  });
  cFolder first;
  EXPECT_EQ(GetNetworkStatus(&first), 1);
  externalIpFolder(first);
  EXPECT_TRUE(log.has("[error", "no notifier here")) << log.text();

  const auto failing = std::make_shared<FakeNotifier>();
  // This time the notifier is built but its next start throws; the job logs it and returns 1
  // again.
  failing->fail_next_start(std::make_exception_ptr(exceptions::error(50, "start refused")));
  useNotifier(failing);
  cFolder second;
  EXPECT_EQ(GetNetworkStatus(&second), 1);
  EXPECT_TRUE(log.has("[error", "start refused")) << log.text();

  // Outside a generation the report cannot be stored.
  useNotifier(scriptedNotifier());
  {
    // A run with no folder gives the report nowhere to be stored, so storing nevo.txt fails and is
    // logged.
    const testing::TestRun outside;  // a run without a folder
    cFolder third;
    EXPECT_EQ(GetNetworkStatus(&third), 1);
  }
  EXPECT_TRUE(log.has("[error", "Failed to store nevo.txt")) << log.text();
  // None of the three runs left anything in the fixture's package.
  EXPECT_TRUE(package_.closeAndRead().empty());
}

// Through the module: each run gets, starts and releases a notifier of
// its own.
TEST_F(NetworkStatusTest, EachRunBuildsAFreshNotifierThroughTheModule) {
  int made = 0;
  // Each notifier the factory makes holds one profile whose id starts with the count so far, so a
  // report's first line tells which notifier served the run: 00000001 for the first, 00000002 for
  // the second.
  nevo::set_process_notifier_factory_ForTesting(
      [&made](std::shared_ptr<log::ILogger>,
              log::trace_channel*) -> std::unique_ptr<nevo::adapter_network_event_notifier_intf> {
        ++made;
        auto fake = std::make_unique<FakeNotifier>();
        auto profile = std::make_shared<nevo::network_profile>();
        profile->network_id = guidOf(static_cast<std::uint32_t>(made), 0);
        profile->connectivity.ipv4 = connectivity_e::NONE;
        fake->set_profile(profile);
        return fake;
      });
  cFolder first;
  GetNetworkStatus(&first);
  // The first package is closed before the second opens, so each run stores into its own package.
  EXPECT_EQ(package_.entry(package_.closeAndRead(), "health/nevo.txt").substr(0, 16),
            "id: 00000001-abc");
  {
    testing::HealthPackage next;
    cFolder second;
    GetNetworkStatus(&second);
    EXPECT_EQ(next.entry(next.closeAndRead(), "health/nevo.txt").substr(0, 16), "id: 00000002-abc");
  }
  EXPECT_EQ(made, 2);
  // Asking the module for its notifier calls the factory once more, so made becomes 3, and the
  // notifier it returns is not started.
  if (const auto module = nevo::nevo_module_interface::get()) {
    EXPECT_FALSE(module->get_notifier()->is_started());  // none was left behind
    EXPECT_EQ(made, 3);
  } else {
    ADD_FAILURE() << "no module";
  }
  // Clears the factory so later tests do not use this counting one.
  nevo::set_process_notifier_factory_ForTesting({});
}

}  // namespace
}  // namespace vrl::support_fwk
