// The health reports that test the path to the internet: "pingReport"
// (five echo requests to the brand's web host, "Ping.txt") and
// "traceRouteReport" (the route to the trace host, "TraceRoute.txt"). The
// hosts are endpoints of the services table (platform/endpoints.h); without
// one the report is a single line saying so, and nothing is sent.
//
// Both jobs run on their own item threads, possibly at once; each makes its
// own executor and stoppers and shares nothing else. Neither can be stopped
// from outside: each ends by its own time-outs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netdiag/results.h"
#include "netdiag/test_stopper.h"

namespace vrl::support_fwk {

// The report texts: the UTF-8 byte-order mark, lines joined by CR LF, the
// look of the console tools. Pure functions of their arguments.
//
// A result with an error ends after its reply lines with
// "\r\nPing failed: error <code>", without statistics.
std::string FormatPingReport(const net_diag::ping_test_result& result, std::wstring_view host);
std::string FormatTraceRouteReport(const std::vector<net_diag::trace_hop_result>& hops,
                                   std::wstring_view host);

// Five requests of 5000 ms each to `host`. Throws what the executor throws.
net_diag::ping_test_result RunPingTest(const std::wstring& host);
// The IPv6 trace when it gives any hop (its failure is dropped), else the
// IPv4 trace, whose failure (exceptions::error) leaves.
std::vector<net_diag::trace_hop_result> RunTraceRouteTest(const std::wstring& host,
                                                          net_diag::test_stopper& stopper);

// The jobs: each runs its test to its configured host and stores its file
// with SaveHealthOutput.
void WritePingReport();
void WriteTraceRouteReport();

}  // namespace vrl::support_fwk
