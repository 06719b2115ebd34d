/*
 * Builds the two network health reports. Each job looks up its host in the services table, runs
 * the executor's ping or trace, formats the result as console-style text starting with a
 * byte-order mark, and saves it as a health file. When the lookup gives no usable host, the saved
 * file holds the single line from reportHost and no test runs. Formatting is kept apart from
 * running, so the text functions depend only on their arguments.
 */
#include "collection/collectors/network_reports.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "collection/collectors/health_output.h"
#include "core/exceptions.h"
#include "core/text/text.h"
#include "netdiag/test_executor.h"
#include "platform/endpoints.h"
#include "product/product_info.h"

namespace vrl::support_fwk {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
// This reply status prints as "Request timed out." instead of an ICMP error line.
constexpr std::uint32_t kTimedOut = 11010;  // IP_REQ_TIMED_OUT

// Whole numbers only: a loss that is not a number counts every request as
// lost, so a garbled record never reads as a clean result.
std::uint32_t lostRequests(std::uint32_t sent, double loss) {
  if (std::isnan(loss)) return sent;
  // Example: 22 sent with loss 15/22 gives 22 × 0.6818…, rounded to 15; rounding rather than
  // truncation keeps a product just under 15 from becoming 14. The clamp turns a loss of 7.5 into
  // every request lost, and the min bounds the result by sent.
  const double lost = std::round(static_cast<double>(sent) * std::clamp(loss, 0.0, 1.0));
  return std::min(sent, static_cast<std::uint32_t>(lost));
}

// The configured host of `key`, or the one line the report then holds.
struct ReportHost {
  std::wstring host;
  std::string unusable;  // the report's text when there is no host
};

// Maps the lookup outcome to either a host or a report line. Any status other than ok or malformed
// falls through the switch to the not-configured text.
ReportHost reportHost(std::wstring_view key) {
  // Only the host is used; the port is a placeholder for the parser.
  const platform::endpoint_lookup where = platform::find_endpoint(key, 1);
  switch (where.status) {
    case platform::endpoint_status::ok:
      return {to_wide_utf8(where.where.host), {}};
    case platform::endpoint_status::malformed:
      return {{},
              kByteOrderMark + std::string("The host of the ") + to_utf8(key) +
                  " service (section \"Services\" of the settings file) is not a host name or "
                  "address: \"" +
                  where.text + "\". Nothing is sent."};
    case platform::endpoint_status::not_configured:
      break;
  }
  return {{}, kByteOrderMark + platform::endpoint_not_configured_text(key) + " Nothing is sent."};
}

std::unique_ptr<net_diag::test_executor_intf> newExecutor() {
  return net_diag::diag_factory().create(nullptr);
}

}  // namespace

std::string FormatPingReport(const net_diag::ping_test_result& result, std::wstring_view host) {
  std::string report = kByteOrderMark;
  report += "Pinging [" + to_utf8(host) + "]:\r\n";
  std::int64_t minimum = std::numeric_limits<std::int64_t>::max();
  std::int64_t maximum = std::numeric_limits<std::int64_t>::min();
  std::int64_t sum = 0;
  for (const net_diag::ping_reply& reply : result.replies) {
    // Only status-0 replies feed the minimum, maximum and sum.
    if (reply.status == 0) {
      const auto time = static_cast<std::int64_t>(reply.round_trip_ms);
      report += "Reply from " + reply.from.to_string() + ": time=" + std::to_string(time) +
                "ms status=0\r\n";
      minimum = std::min(minimum, time);
      maximum = std::max(maximum, time);
      sum += time;
    } else if (reply.status == kTimedOut) {
      report += "Request timed out.\r\n";
    } else {
      report += "ICMP error: " + std::to_string(reply.status) + "\r\n";
    }
  }
  // Reply lines are written before this check, so a result with an error still shows the replies
  // it got.
  if (result.error != 0) {
    report += "\r\nPing failed: error " + std::to_string(result.error);
    return report;
  }
  // The statistics come from requests_sent and packet_loss, not from counting reply lines.
  const std::uint32_t sent = result.requests_sent;
  const std::uint32_t lost = lostRequests(sent, result.packet_loss);
  const std::uint32_t percent =
      sent == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{lost} * 100 / sent);
  const std::uint32_t received = sent - lost;
  report += "\r\nPing statistics:\r\n";
  report += "    Packets: Sent = " + std::to_string(sent) +
            ", Received = " + std::to_string(received) + ", Lost = " + std::to_string(lost) + " (" +
            std::to_string(percent) + "% loss),\r\n";
  // With nothing received the times line is left out, so the report ends with the Packets line's
  // CR LF.
  if (received != 0) {
    report += "Approximate round trip times in milli-seconds:\r\n    Minimum = " +
              std::to_string(minimum) + "ms, Maximum = " + std::to_string(maximum) +
              "ms, Average = " + std::to_string(sum / std::int64_t{received}) + "ms";
  }
  return report;
}

std::string FormatTraceRouteReport(const std::vector<net_diag::trace_hop_result>& hops,
                                   std::wstring_view host) {
  std::string report = kByteOrderMark;
  report +=
      "Tracing route to " + to_utf8(host) + " over a " + std::to_string(hops.size()) + " hops:\r\n";
  // The header order is min, max, avg, matching the order of the snprintf arguments below.
  report += "\r\n      min      max      avg\r\n";
  std::size_t number = 0;
  for (const net_diag::trace_hop_result& hop : hops) {
    char line[96];
    // Field widths are minimums. A time of more than five digits fills its field with no blank
    // before it, as in "2100000 ms", and hop 100 fills the three-place counter.
    std::snprintf(line, sizeof line, "%3zu%6" PRIu32 " ms%6" PRIu32 " ms%6" PRIu32 " ms  ",
                  ++number, hop.min_ms, hop.max_ms, hop.average_ms);
    report += line;
    report += hop.address.to_string() + "\r\n";
  }
  report += "\r\nTrace complete.";
  return report;
}

net_diag::ping_test_result RunPingTest(const std::wstring& host) {
  const std::unique_ptr<net_diag::test_executor_intf> executor = newExecutor();
  net_diag::test_stopper stopper;
  return executor->ping(host, std::chrono::milliseconds(5000), 5, stopper);
}

std::vector<net_diag::trace_hop_result> RunTraceRouteTest(const std::wstring& host,
                                                          net_diag::test_stopper& stopper) {
  const std::unique_ptr<net_diag::test_executor_intf> executor = newExecutor();
  std::vector<net_diag::trace_hop_result> hops;
  try {
    // The caller's stopper serves the IPv6 attempt only.
    hops = executor->trace_route_v6(host, stopper);
  } catch (const exceptions::error&) {
    // No IPv6 route, no AAAA record: IPv4 decides.
  }
  if (!hops.empty()) return hops;
  net_diag::test_stopper second;
  // Both an empty IPv6 result and a caught error reach here. The IPv4 trace gets its own new
  // stopper, and its exceptions propagate to the caller.
  return executor->trace_route_v4(host, second);
}

void WritePingReport() {
  // The velquist brand reads its own ping key; every other brand uses the shared one.
  const std::wstring_view key = get_product_info().brand == Brand::velquist
                                    ? platform::ping_host_velquist_key
                                    : platform::ping_host_key;
  const ReportHost where = reportHost(key);
  if (where.host.empty()) {
    SaveHealthOutput(L"Ping.txt", where.unusable);
    return;
  }
  SaveHealthOutput(L"Ping.txt", FormatPingReport(RunPingTest(where.host), where.host));
}

void WriteTraceRouteReport() {
  const ReportHost where = reportHost(platform::trace_route_host_key);
  if (where.host.empty()) {
    SaveHealthOutput(L"TraceRoute.txt", where.unusable);
    return;
  }
  std::vector<net_diag::trace_hop_result> hops;
  {
    net_diag::test_stopper stopper;
    hops = RunTraceRouteTest(where.host, stopper);
  }
  SaveHealthOutput(L"TraceRoute.txt", FormatTraceRouteReport(hops, where.host));
}

}  // namespace vrl::support_fwk
