// The plan's "health" items: each names one report job, whose result is
// stored as a file of the package folder "health/".
//
//   processesReport      ProcessList.txt    the programs of the running processes
//   servicesReport       ServiceList.txt    systemd's service units and their states
//   driversReport        DriverList.txt     the loaded kernel modules
//   logFilesReport       LogFiles.txt       the product's log folder, file by file
//   programFilesReport   ProgramFiles.txt   the product's program folder, with digests
//   nlmNetworksReport    NlmNetworks.txt    the known networks (nothing without any)
//   ipConfigReport       IpConfig.txt       ip address show
//   pingReport           Ping.txt           five echo requests to the brand's web host
//   traceRouteReport     TraceRoute.txt     the route to the trace host
//   netStatReport        NetStat.txt        ss -tuanp
//   msInfoReport         MsInfo.nfo         lshw -xml
//   netshFiltersReport   netsh_wfp_show_filters.xml    nft list ruleset
//   netshEventsReport    netsh_wfp_show_netevents.xml  journalctl -k -b --no-pager
//   netshStateReport     netsh_wfp_show_state.xml      ip route show table all
//   netshSysportsReport  netsh_wfp_show_sysports.xml   ss -lntup
//
// The file names are the ones the package's readers know. Job names are
// compared exactly; each job runs in a performance scope of its name
// ("netshEventsReport" in "netshNeteventsReport").
//
// The interpreter runs each item on one of its bounded workers, so reports
// run in parallel, never more at once than that bound. A report's failure,
// whatever its type, is logged and leaves that report out; the others go on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collection/collectors/process_queries.h"
#include "collection/collectors/service_manager.h"
#include "collection/engine/xml_node.h"

namespace vrl::support_fwk {

class DispatchTables;

// Writers: each answers the report's bytes. Text reports begin with the
// UTF-8 byte-order mark and join their lines with CR LF, none after the last.

// The image path of each process that has one.
std::string FormatProcessList(const std::vector<systools::ProcessEntry>& processes);
// "name: state" of each service or driver, the state as Windows numbers
// it (1 stopped, 4 running, ...).
std::string FormatServiceList(const std::vector<systools::ServiceManager::ServiceEntry>& services);
// The dumps of the networks, one block each.
std::string FormatNlmNetworks(const std::vector<std::wstring>& dumps);
// The bytes as they are.
std::string FormatToolOutput(const std::vector<std::uint8_t>& output);

// The text dump of every known network, connected or not. Until the
// network list is connected it knows none, and no report is stored.
using NlmNetworkDumps = std::function<std::vector<std::wstring>()>;
// Replaces the network list (empty: the program's own). Tests only; not
// while a report runs.
void SetNlmNetworkDumpsForTesting(NlmNetworkDumps dumps);

// Where the services and drivers reports read (default: the machine's).
// Tests only; not while a report runs.
void SetServiceSourceForTesting(systools::service_source source);

// The two file-list reports; each stores its file.
void WriteLogFilesReport();
void WriteProgramFilesReport();

// Runs the report that the item's "job" attribute names and stores it: the
// attribute's name is found without regard to case, its value must match a
// report's name exactly. An unknown job logs error 120
// "XmlProcessor::healthAction"; any other failure is logged. Never throws.
void RunHealthReport(const XmlNode& item);

// Registers the action "health" (on a worker): RunHealthReport.
void RegisterHealthAction(DispatchTables& tables);

}  // namespace vrl::support_fwk
