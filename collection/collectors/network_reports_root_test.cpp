// The ping and trace-route reports over a chain of namespaces:
// client -- r1 -- r2 -- server, both families on every link. The client's
// hosts file names the server.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "collection/collectors/health_reports.h"
#include "collection/collectors/network_reports.h"
#include "collection/engine/xml_node.h"
#include "collection/testing/health_package.h"
#include "core/testing/temp_folder.h"
#include "netdiag/testing/echo_lab.h"
#include "platform/endpoints.h"
#include "product/product_info.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

// The byte-order mark that every report file starts with.
constexpr char kMark[] = "\xEF\xBB\xBF";

// This fixture builds the namespace chain and skips the test whenever the lab is not usable.
class ReportLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
    // Keeps the chain's first namespace, the client, in which the checks and jobs run.
    client_ = lab_.add_chain({"client", "r1", "r2", "server"}, 31).front();
    // "server" resolves to both families and "v4only" to the IPv4 address alone. These addresses
    // are the last entries of kV4Hops and kV6Hops.
    lab_.write_etc(client_, "hosts",
                   "127.0.0.1 localhost\n10.33.0.2 server v4only\nfd33::2 server\n");
    // Writing the hosts file can itself leave the lab unusable, so usability is checked again.
    if (!lab_.usable()) GTEST_SKIP() << lab_.why();
  }

  vrl::testing::NetworkLab lab_;
  std::string client_;
};

std::vector<ip::addr> addresses(const std::vector<net_diag::trace_hop_result>& hops) {
  std::vector<ip::addr> list;
  for (const auto& hop : hops) list.push_back(hop.address);
  return list;
}

// The three expected hops in order, ending at the server's address from the hosts file.
const std::vector<ip::addr> kV4Hops = {ip::addr::from_string("10.31.0.2"),
                                       ip::addr::from_string("10.32.0.2"),
                                       ip::addr::from_string("10.33.0.2")};
const std::vector<ip::addr> kV6Hops = {ip::addr::from_string("fd31::2"),
                                       ip::addr::from_string("fd32::2"),
                                       ip::addr::from_string("fd33::2")};

// Runs one trace with a fresh stopper and keeps only the hop addresses, for comparison with the
// lists above.
std::vector<ip::addr> traced(const wchar_t* host) {
  net_diag::test_stopper stopper;
  return addresses(RunTraceRouteTest(host, stopper));
}

TEST_F(ReportLab, ADualStackHostIsTracedOverIPv6AndOthersOverIPv4) {
  // The checks run in the client's namespace in an isolated run, whose exit code carries their
  // outcome.
  const vrl::testing::IsolatedRun both = lab_.run_in(client_, [] {
    VRL_CHILD_CHECK(traced(L"server") == kV6Hops);
    // v4only has no IPv6 address, so the IPv6 attempt gives no hop and the IPv4 trace decides.
    VRL_CHILD_CHECK(traced(L"v4only") == kV4Hops);
    return 0;
  });
  ASSERT_TRUE(both.ran) << both.why;
  EXPECT_EQ(both.exit_code, 0);

  // Without an IPv6 default route, the dual-stack server is also traced over IPv4.
  lab_.exec(client_, "ip -6 route del default");
  ASSERT_TRUE(lab_.usable()) << lab_.why();
  const vrl::testing::IsolatedRun v4 = lab_.run_in(client_, [] {
    VRL_CHILD_CHECK(traced(L"server") == kV4Hops);
    return 0;
  });
  ASSERT_TRUE(v4.ran) << v4.why;
  EXPECT_EQ(v4.exit_code, 0);
}

// Drives a job through RunHealthReport as a health item naming that job.
void runJob(const wchar_t* job) {
  RunHealthReport(
      XmlNode::parseString(std::wstring(L"<item action=\"health\" job=\"") + job + L"\"/>"));
}

// Points both reports at the server and the ping at the running brand's key.
void configureServer(const vrl::testing::TempFolder& folder) {
  std::ofstream(folder.native("Support.ini"))
      << "[Services]\nPingHost=server\nTraceRouteHost=server\n";
  platform::set_services_settings_file(folder.path("Support.ini"));
  product_info product;
  // vorel is not velquist, so the ping job reads PingHost.
  product.brand = Brand::vorel;
  set_product_info_ForTesting(product);
}

bool hasLine(const std::string& text, const std::string& line) {
  // Padding both sides with CR LF lets the first and last lines match as whole lines too.
  return ("\r\n" + text + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(ReportLab, BothReportsInAPackage) {
  // The range "0 0" lets group 0 open unprivileged ping sockets.
  lab_.sysctl(client_, "net.ipv4.ping_group_range", "0 0");
  const vrl::testing::IsolatedRun run = lab_.run_in(client_, [] {
    vrl::testing::TempFolder folder;
    configureServer(folder);
    vrl::testing::HealthPackage package;
    runJob(L"pingReport");
    runJob(L"traceRouteReport");
    const vrl::testing::PackageEntries entries = package.closeAndRead();
    // The package must hold exactly the two report files.
    VRL_CHILD_CHECK(entries.size() == 2);
    const std::string ping = package.entry(entries, "health/Ping.txt");
    // rfind at position 0 tests that the text starts with the prefix.
    VRL_CHILD_CHECK(ping.rfind(std::string(kMark) + "Pinging [server]:\r\nReply from ", 0) == 0);
    VRL_CHILD_CHECK(hasLine(ping, "    Packets: Sent = 5, Received = 5, Lost = 0 (0% loss),"));
    VRL_CHILD_CHECK(ping.find("Request timed out.") == std::string::npos);
    VRL_CHILD_CHECK(ping.find("Approximate round trip times in milli-seconds:\r\n    Minimum = ") !=
                    std::string::npos);
    const std::string trace = package.entry(entries, "health/TraceRoute.txt");
    VRL_CHILD_CHECK(trace.rfind(std::string(kMark) + "Tracing route to server over a 3 hops:\r\n" +
                                    "\r\n      min      max      avg\r\n  1 ",
                                0) == 0);
    // The dual-stack server is traced over IPv6, so the hops are the fd addresses.
    for (const char* hop :
         {"  fd31::2\r\n  2 ", "  fd32::2\r\n  3 ", "  fd33::2\r\n\r\nTrace complete."})
      VRL_CHILD_CHECK(trace.find(hop) != std::string::npos);
    // Checks that the text ends with the closing line.
    VRL_CHILD_CHECK(trace.size() >= 15 &&
                    trace.compare(trace.size() - 15, 15, "Trace complete.") == 0);
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

// Without ping sockets and without CAP_NET_RAW no echo can be sent: the
// report says that the ping failed, not that nothing was lost.
TEST_F(ReportLab, AUserWhoMayNotPingGetsTheFailureLine) {
  // A range whose start exceeds its end lets no group open ping sockets.
  lab_.sysctl(client_, "net.ipv4.ping_group_range", "1 0");
  const vrl::testing::IsolatedRun run = lab_.run_in(client_, [] {
    const gid_t nobody = 65534;
    // Supplementary groups and the group are dropped before the user, while the process still has
    // the privilege to change them.
    VRL_CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0);
    vrl::testing::TempFolder folder;
    configureServer(folder);
    vrl::testing::HealthPackage package;
    runJob(L"pingReport");
    const vrl::testing::PackageEntries entries = package.closeAndRead();
    const std::string ping = package.entry(entries, "health/Ping.txt");
    // No reply line and no statistics: the error alone ends the report.
    VRL_CHILD_CHECK(ping == std::string(kMark) + "Pinging [server]:\r\n\r\nPing failed: error 5");
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::support_fwk
