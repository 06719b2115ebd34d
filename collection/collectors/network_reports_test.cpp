/*
 * Checks the report formatting against exact golden texts and runs both jobs with unusable hosts.
 * The ping cases build ping_test_result values by hand, pinning down loss rounding, clamping, NaN
 * handling, error results and IPv6 addresses. The trace cases cover an empty hop list, wide
 * numbers and a three-digit hop count. The job test writes a settings file, sets the brand, runs
 * the jobs into a health package and reads back both files, then resets the global settings it
 * changed.
 */
#include "collection/collectors/network_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "collection/collectors/health_reports.h"
#include "collection/engine/xml_node.h"
#include "collection/testing/health_package.h"
#include "core/testing/temp_folder.h"
#include "platform/endpoints.h"
#include "product/product_info.h"

namespace vrl::support_fwk {
namespace {

constexpr char kReportMark[] = "\xEF\xBB\xBF";

// Golden bytes are compared as hex, so a stray blank or line end shows.
std::string hex(const std::string& bytes) {
  // Each byte becomes two lowercase digits, high half first; a CR becomes 0d.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Using unsigned char keeps bytes above 127, such as the mark's, from shifting as negative
  // values.
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// A successful reply: status 0, the sender's address and the round trip in ms.
net_diag::ping_reply reply(const char* from, std::uint64_t ms) {
  return {0, ip::addr::from_string(from), ms};
}
// A reply with a non-zero status and an empty address; its time is never printed.
net_diag::ping_reply failed(std::uint32_t status) { return {status, ip::addr(), 5000}; }

// requests_sent and packet_loss drive the statistics, while the replies drive only the reply lines
// and times.
net_diag::ping_test_result result(std::uint32_t sent, double loss,
                                  std::vector<net_diag::ping_reply> replies,
                                  std::uint32_t error = 0) {
  net_diag::ping_test_result r;
  r.error = error;
  r.requests_sent = sent;
  r.packet_loss = loss;
  r.replies = std::move(replies);
  return r;
}

TEST(PingReportTest, GoldenTexts) {
  const std::string header = std::string(kReportMark) + "Pinging [web.test]:\r\n";
  const std::string stats = "\r\nPing statistics:\r\n    Packets: ";
  const std::string times = "Approximate round trip times in milli-seconds:\r\n    ";
  // Seven requests with two timeouts, matching a loss of 2/7.
  const std::vector<net_diag::ping_reply> fiveOfSeven = {
      reply("10.0.0.1", 1), reply("10.0.0.1", 2), failed(11010),       reply("10.0.0.1", 3),
      reply("10.0.0.1", 4), failed(11010),        reply("10.0.0.1", 5)};
  // Seven replies of 4 ms followed by fifteen timeouts.
  std::vector<net_diag::ping_reply> sevenOfTwentyTwo;
  for (int i = 0; i < 22; ++i)
    sevenOfTwentyTwo.push_back(i < 7 ? reply("10.0.0.1", 4) : failed(11010));
  // Each case holds a name for failure messages, the input, and the whole expected text. An empty
  // text marks the twenty-two case, which is checked by its tail below.
  const struct {
    const char* name;
    net_diag::ping_test_result result;
    std::string text;
  } cases[] = {
      {"one reply of each kind",
       result(3, 2.0 / 3, {reply("10.0.0.1", 12), failed(11010), failed(11003)}),
       header +
           "Reply from 10.0.0.1: time=12ms status=0\r\nRequest timed out.\r\n"
           "ICMP error: 11003\r\n" +
           stats + "Sent = 3, Received = 1, Lost = 2 (66% loss),\r\n" + times +
           "Minimum = 12ms, Maximum = 12ms, Average = 12ms"},
      {"5 with loss 0.4",
       result(5, 0.4,
              {reply("10.0.0.1", 10), failed(11010), reply("10.0.0.1", 20), failed(11010),
               reply("10.0.0.1", 31)}),
       header +
           "Reply from 10.0.0.1: time=10ms status=0\r\nRequest timed out.\r\n"
           "Reply from 10.0.0.1: time=20ms status=0\r\nRequest timed out.\r\n"
           "Reply from 10.0.0.1: time=31ms status=0\r\n" +
           stats + "Sent = 5, Received = 3, Lost = 2 (40% loss),\r\n" + times +
           "Minimum = 10ms, Maximum = 31ms, Average = 20ms"},
      {"7 with 2/7: the percentage truncated", result(7, 2.0 / 7, fiveOfSeven),
       header +
           "Reply from 10.0.0.1: time=1ms status=0\r\nReply from 10.0.0.1: time=2ms status=0\r\n"
           "Request timed out.\r\nReply from 10.0.0.1: time=3ms status=0\r\n"
           "Reply from 10.0.0.1: time=4ms status=0\r\nRequest timed out.\r\n"
           "Reply from 10.0.0.1: time=5ms status=0\r\n" +
           stats + "Sent = 7, Received = 5, Lost = 2 (28% loss),\r\n" + times +
           "Minimum = 1ms, Maximum = 5ms, Average = 3ms"},
      {"22 with 15 lost: 15, not 14", result(22, 15.0 / 22, sevenOfTwentyTwo), ""},
      {"every request lost", result(2, 1.0, {failed(11010), failed(11010)}),
       header + "Request timed out.\r\nRequest timed out.\r\n" + stats +
           "Sent = 2, Received = 0, Lost = 2 (100% loss),\r\n"},
      {"an IPv6 target", result(1, 0.0, {reply("fd13::2", 0)}),
       header + "Reply from fd13::2: time=0ms status=0\r\n" + stats +
           "Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n" + times +
           "Minimum = 0ms, Maximum = 0ms, Average = 0ms"},
      {"nothing sent", result(0, 0.0, {}),
       header + stats + "Sent = 0, Received = 0, Lost = 0 (0% loss),\r\n"},
      {"a loss that is not a number is no clean result",
       result(4, std::nan(""), {failed(11010), failed(11010), failed(11010), failed(11010)}),
       header +
           "Request timed out.\r\nRequest timed out.\r\nRequest timed out.\r\n"
           "Request timed out.\r\n" +
           stats + "Sent = 4, Received = 0, Lost = 4 (100% loss),\r\n"},
      {"a loss out of range is held to it",
       result(3, 7.5, {failed(11010), failed(11010), failed(11010)}),
       header + "Request timed out.\r\nRequest timed out.\r\nRequest timed out.\r\n" + stats +
           "Sent = 3, Received = 0, Lost = 3 (100% loss),\r\n"},
      {"the name did not resolve", result(0, 0.0, {}, 11001),
       header + "\r\nPing failed: error 11001"},
      {"a stopped series keeps its replies",
       result(2, 0.5, {reply("10.0.0.1", 7), failed(1223)}, 1223),
       header + "Reply from 10.0.0.1: time=7ms status=0\r\nICMP error: 1223\r\n"
                "\r\nPing failed: error 1223"},
      {"no access to ICMP", result(0, 0.0, {}, 5), header + "\r\nPing failed: error 5"},
  };
  // Worked values: 3 sent with loss 2/3 gives 2 lost and 200 / 3 = 66%. 5 sent with 0.4 averages
  // 61 / 3 = 20 ms. A NaN loss and a loss of 7.5 both count every request as lost.
  for (const auto& c : cases) {
    const std::string text = FormatPingReport(c.result, L"web.test");
    if (c.text.empty()) {
      // Twenty-two lines: only the statistics are compared.
      const std::string tail = stats + "Sent = 22, Received = 7, Lost = 15 (68% loss),\r\n" +
                               times + "Minimum = 4ms, Maximum = 4ms, Average = 4ms";
      // Guards substr against a text shorter than the tail.
      ASSERT_GE(text.size(), tail.size()) << c.name;
      // 15 lost of 22 gives 1500 / 22 = 68%, and seven replies of 4 ms average 28 / 7 = 4 ms.
      EXPECT_EQ(hex(text.substr(text.size() - tail.size())), hex(tail)) << c.name;
    } else {
      // The plain text follows the hex in the message, so a mismatch can be read.
      EXPECT_EQ(hex(text), hex(c.text)) << c.name << "\n" << text;
    }
  }
}

// Arguments come in the order min, avg, max, as the struct stores them, while the report prints
// min, max, avg. The cases would therefore catch a swapped column.
net_diag::trace_hop_result hop(const char* address, std::uint32_t min, std::uint32_t avg,
                               std::uint32_t max) {
  return {0, ip::addr::from_string(address), min, avg, max};
}

TEST(TraceRouteReportTest, GoldenTexts) {
  // The column header that follows the title in every trace report.
  const std::string head = "\r\n      min      max      avg\r\n";
  const struct {
    const char* name;
    std::vector<net_diag::trace_hop_result> hops;
    std::string text;
  } cases[] = {
      {"no hop",
       {},
       std::string(kReportMark) + "Tracing route to trace.test over a 0 hops:\r\n" + head +
           "\r\nTrace complete."},
      {"columns min, max, avg; long times widen their fields",
       {hop("10.11.0.2", 1, 2, 3),
        hop("10.12.0.2", 100000, 123456, 4000000),
        {1460, ip::addr::from_string("0.0.0.0"), 0, 0, 0}},
       std::string(kReportMark) + "Tracing route to trace.test over a 3 hops:\r\n" + head +
           "  1     1 ms     3 ms     2 ms  10.11.0.2\r\n"
           "  2100000 ms4000000 ms123456 ms  10.12.0.2\r\n"
           "  3     0 ms     0 ms     0 ms  0.0.0.0\r\n"
           "\r\nTrace complete."},
      {"IPv6 hops",
       {hop("fd11::2", 0, 0, 1), hop("2001:db8:0:1::1", 99999, 99999, 99999)},
       std::string(kReportMark) + "Tracing route to trace.test over a 2 hops:\r\n" + head +
           "  1     0 ms     1 ms     0 ms  fd11::2\r\n"
           "  2 99999 ms 99999 ms 99999 ms  2001:db8:0:1::1\r\n"
           "\r\nTrace complete."},
  };
  // In the second case the third hop's first field plays no part in its line; only the address and
  // the three times print.
  for (const auto& c : cases)
    EXPECT_EQ(hex(FormatTraceRouteReport(c.hops, L"trace.test")), hex(c.text)) << c.name;

  // The hundredth hop widens the number's field.
  std::vector<net_diag::trace_hop_result> hundred(99, hop("10.0.0.1", 1, 1, 1));
  // Ninety-nine identical hops and then one more, so hop 100 fills the counter's three places with
  // no leading blank.
  hundred.push_back(hop("10.0.0.9", 7, 8, 9));
  const std::string text = FormatTraceRouteReport(hundred, L"trace.test");
  const std::string tail =
      "\r\n 99     1 ms     1 ms     1 ms  10.0.0.1\r\n"
      "100     7 ms     9 ms     8 ms  10.0.0.9\r\n\r\nTrace complete.";
  const std::string header =
      std::string(kReportMark) + "Tracing route to trace.test over a 100 hops:\r\n";
  // The title counts all hundred hops.
  EXPECT_EQ(text.substr(0, header.size()), header);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(hex(text.substr(text.size() - tail.size())), hex(tail));
}

void runJob(const wchar_t* job) {
  // Same driver as in the namespace test: a health item naming the job.
  RunHealthReport(
      XmlNode::parseString(std::wstring(L"<item action=\"health\" job=\"") + job + L"\"/>"));
}

// Without a usable host nothing is sent: each report says so in one line.
TEST(NetworkReportJobsTest, HostsNotConfiguredOrMalformedSendNothing) {
  testing::TempFolder folder;
  const struct {
    const char* name;
    const char* settings;
    Brand brand;
    std::string ping, trace;
  } cases[] = {
      {"unset", "[Services]\n", Brand::vorel,
       "No host is configured for the PingHost service (section \"Services\" of the settings "
       "file). Nothing is sent.",
       "No host is configured for the TraceRouteHost service (section \"Services\" of the "
       "settings file). Nothing is sent."},
      // A wrong pick would ping loopback only.
      {"brand 4 has its own host", "[Services]\nPingHost=127.0.0.1\n", Brand::velquist,
       "No host is configured for the PingHostVelquist service (section \"Services\" of the "
       "settings file). Nothing is sent.",
       "No host is configured for the TraceRouteHost service (section \"Services\" of the "
       "settings file). Nothing is sent."},
      {"malformed", "[Services]\nPingHost=web/path\nTraceRouteHost=fd13::2\n", Brand::vorel,
       "The host of the PingHost service (section \"Services\" of the settings file) is not a "
       "host name or address: \"web/path\". Nothing is sent.",
       "The host of the TraceRouteHost service (section \"Services\" of the settings file) is "
       "not a host name or address: \"fd13::2\". Nothing is sent."},
  };
  // Each case rewrites the same settings file and sets the brand again, so nothing from the
  // previous case is read.
  for (const auto& c : cases) {
    std::ofstream(folder.native("Support.ini")) << c.settings;
    platform::set_services_settings_file(folder.path("Support.ini"));
    product_info product;
    product.brand = c.brand;
    set_product_info_ForTesting(product);
    // A fresh package per case collects both files.
    testing::HealthPackage package;
    runJob(L"pingReport");
    runJob(L"traceRouteReport");
    const testing::PackageEntries entries = package.closeAndRead();
    // In the velquist case PingHost is set but unused, so the ping still reports its own key as
    // unset. In the malformed case even the address fd13::2 is rejected.
    EXPECT_EQ(package.entry(entries, "health/Ping.txt"), kReportMark + c.ping) << c.name;
    EXPECT_EQ(package.entry(entries, "health/TraceRoute.txt"), kReportMark + c.trace) << c.name;
    EXPECT_TRUE(package.workContent().empty()) << c.name;
  }
  // Restores the product info and the settings file, so later tests do not read this test's
  // values.
  reset_product_info_ForTesting();
  platform::set_services_settings_file({});
}

}  // namespace
}  // namespace vrl::support_fwk
