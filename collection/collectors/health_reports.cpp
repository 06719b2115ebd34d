/*
 * Runs the plan's "health" items: an item's job attribute picks a row of a fixed table, and the
 * row's function builds one report and stores it under "health/" through SaveHealthOutput. Text
 * reports pass through one joiner that puts the byte-order mark first and CR LF only between
 * lines, while tool reports keep the tool's captured bytes. RunHealthReport wraps each run in a
 * performance scope, catches every exception, and names the entry as unsaved when a failure or a
 * shortage kept it from the package. One mutex guards the two test hooks, the network list and the
 * service source, which the report functions copy before use.
 */
#include "collection/collectors/health_reports.h"

#include <array>
#include <exception>
#include <mutex>
#include <utility>

#include "collection/actions/file_list.h"
#include "collection/collectors/health_output.h"
#include "collection/collectors/network_reports.h"
#include "collection/collectors/report_gatherer.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/item_failure.h"
#include "collection/engine/log_source.h"
#include "collection/engine/plan_variables.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "core/log/log.h"
#include "core/text/text.h"
#include "netenv/monitor/nlm_network.h"
#include "platform/proc_processes.h"
#include "platform/shortages.h"
#include "platform/thread_cancel.h"
#include "tasks/perf_log.h"

namespace vrl::support_fwk {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Declared ahead so the function pointer type can take the row it belongs to, which lets one
// function such as storeToolOutput serve several rows.
struct ReportRow;
using ReportFunction = void (*)(const ReportRow& row);

// One report: job is compared with the item's attribute, scope names the performance scope, and
// file is the entry's name under "health/", which RunHealthReport also looks for in the package
// afterwards. tool and arguments stay null where the function ignores them.
struct ReportRow {
  const wchar_t* job;
  const char* scope;
  const wchar_t* file;
  ReportFunction run;
  const wchar_t* tool;  // the tools' reports: the tool and its arguments
  const wchar_t* arguments;
};

// Guards both hooks below; each reader copies the hook under the lock and calls it after releasing
// it, so a slow hook never holds the lock.
std::mutex g_testingMutex;
// Empty unless a test sets it; when set, it replaces the Network List Manager.
NlmNetworkDumps g_nlmForTesting;
// A default-constructed source reads the machine's services.
systools::service_source g_serviceSource;

// Answers the test hook's dumps when one is set, otherwise one text dump per network the Network
// List Manager lists.
std::vector<std::wstring> nlmNetworkDumps() {
  NlmNetworkDumps dumps;
  {
    std::lock_guard<std::mutex> lock(g_testingMutex);
    dumps = g_nlmForTesting;
  }
  if (dumps) return dumps();
  std::vector<nevo::VrlWinNLMNetwork> networks;
  const win::HRESULT hr = nevo::VrlWinNLMManager().ListNetworks(networks, false);
  // A process without a Network List Manager (no backend installed) knows
  // no network.
  if (hr == win::REGDB_E_CLASSNOTREG) return {};
  // Any other failing result throws with the HRESULT, which RunHealthReport logs; nothing is
  // stored.
  if (win::failed(hr)) throw exceptions::error(hr, "VrlWinNLMManager::ListNetworks");
  std::vector<std::wstring> out;
  for (const auto& network : networks) {
    std::wstring text;
    network.dump(text);
    out.push_back(std::move(text));
  }
  return out;
}

// Lists every process from the platform's process source; those without an image path drop out in
// FormatProcessList.
void storeProcesses(const ReportRow& row) {
  SaveHealthOutput(
      row.file, FormatProcessList(systools::EnumerateProcesses(L"", platform::process_source())));
}

// Own-process and shared-process services; kernel, file-system and
// recognizer drivers.
constexpr std::uint32_t kServiceTypes = 0x30;
constexpr std::uint32_t kDriverTypes = 0x0B;

// Copies the source under the lock, then enumerates outside it with the given type mask; the two
// callers differ only in that mask.
void storeServiceList(const ReportRow& row, std::uint32_t types) {
  systools::service_source source;
  {
    std::lock_guard<std::mutex> lock(g_testingMutex);
    source = g_serviceSource;
  }
  SaveHealthOutput(row.file, FormatServiceList(systools::ServiceManager::EnumerateServicesDetailed(
                                 types, source)));
}

void storeServices(const ReportRow& row) { storeServiceList(row, kServiceTypes); }
void storeDrivers(const ReportRow& row) { storeServiceList(row, kDriverTypes); }

// The row is unused: the file-list writers fix their own names, which must stay equal to the rows'
// file so RunHealthReport's unsaved check looks for the entry actually written.
void storeLogFiles(const ReportRow&) { WriteLogFilesReport(); }
void storeProgramFiles(const ReportRow&) { WriteProgramFilesReport(); }

void storeNlmNetworks(const ReportRow& row) {
  // The stand-in's first reading may run on this thread, which a storm of
  // link changes keeps going: the run's cancel ends it.
  const platform::scoped_thread_cancel cancel(CurrentRun().CancelCheck());
  const std::vector<std::wstring> dumps = nlmNetworkDumps();
  // No networks means no file; the entry is then missing from the package, but with no failure and
  // no shortage RunHealthReport names nothing.
  if (!dumps.empty()) SaveHealthOutput(row.file, FormatNlmNetworks(dumps));
}

// These writers choose their own file; the row only supplies the name that RunHealthReport checks
// afterwards.
void storePing(const ReportRow&) { WritePingReport(); }
void storeTraceRoute(const ReportRow&) { WriteTraceRouteReport(); }

// Resolves the row's tool to a system path and stores its captured output byte for byte; five rows
// share this function with different tools and arguments.
void storeToolOutput(const ReportRow& row) {
  SaveHealthOutput(row.file, FormatToolOutput(health::ReportGatherer::GetProcessOutput(
                                 health::SystemToolPath(row.tool), row.arguments)));
}

// The row's tool is null here; RunMsInfo picks its own program and takes only the row's arguments.
void storeMsInfo(const ReportRow& row) {
  SaveHealthOutput(row.file, FormatToolOutput(health::RunMsInfo(row.arguments)));
}

// In the order names are compared.
constexpr std::array<ReportRow, 15> kReports = {{
    {L"processesReport", "processesReport", L"ProcessList.txt", &storeProcesses, nullptr, nullptr},
    {L"servicesReport", "servicesReport", L"ServiceList.txt", &storeServices, nullptr, nullptr},
    {L"driversReport", "driversReport", L"DriverList.txt", &storeDrivers, nullptr, nullptr},
    {L"logFilesReport", "logFilesReport", L"LogFiles.txt", &storeLogFiles, nullptr, nullptr},
    {L"programFilesReport", "programFilesReport", L"ProgramFiles.txt", &storeProgramFiles, nullptr,
     nullptr},
    {L"nlmNetworksReport", "nlmNetworksReport", L"NlmNetworks.txt", &storeNlmNetworks, nullptr,
     nullptr},
    {L"ipConfigReport", "ipConfigReport", L"IpConfig.txt", &storeToolOutput, L"ip",
     L"address show"},
    {L"pingReport", "pingReport", L"Ping.txt", &storePing, nullptr, nullptr},
    {L"traceRouteReport", "traceRouteReport", L"TraceRoute.txt", &storeTraceRoute, nullptr,
     nullptr},
    {L"netStatReport", "netStatReport", L"NetStat.txt", &storeToolOutput, L"ss", L"-tuanp"},
    {L"msInfoReport", "msInfoReport", L"MsInfo.nfo", &storeMsInfo, nullptr, L"-xml"},
    {L"netshFiltersReport", "netshFiltersReport", L"netsh_wfp_show_filters.xml", &storeToolOutput,
     L"nft", L"list ruleset"},
    {L"netshEventsReport", "netshNeteventsReport", L"netsh_wfp_show_netevents.xml",
     &storeToolOutput, L"journalctl", L"-k -b --no-pager"},
    {L"netshStateReport", "netshStateReport", L"netsh_wfp_show_state.xml", &storeToolOutput, L"ip",
     L"route show table all"},
    {L"netshSysportsReport", "netshSysportsReport", L"netsh_wfp_show_sysports.xml",
     &storeToolOutput, L"ss", L"-lntup"},
}};

// Expands plan variables in the folder text through the Environment, then lists every file under
// it; digests chooses the listing that adds each file's digest.
void storeFileList(const wchar_t* folderText, const wchar_t* file, bool digests) {
  const std::wstring folder = Environment::instance()->expandPath(folderText);
  SaveHealthOutput(
      file, WriteFileList(digests ? ListFilesWithDigests(folder, L"*") : ListFiles(folder, L"*")));
}

// Joins texts with CR LF behind the byte-order mark.
template <typename Range, typename Text>
std::string textReport(const Range& items, Text&& text) {
  // Starts with the mark, so an empty range, or one whose items all drop, yields the mark alone.
  std::string report = kByteOrderMark;
  bool first = true;
  for (const auto& item : items) {
    std::wstring line;
    // The callback returns false to drop an item, and a dropped item adds no line break: items
    // empty, "a", empty, "b" give the mark + "a\r\nb".
    if (!text(item, line)) continue;
    if (!first) report += "\r\n";
    first = false;
    // Each line is built as wide text and converted to UTF-8 on its own.
    report += to_utf8(line);
  }
  return report;
}

}  // namespace

// Processes with an empty image path are skipped.
std::string FormatProcessList(const std::vector<systools::ProcessEntry>& processes) {
  return textReport(processes, [](const systools::ProcessEntry& p, std::wstring& line) {
    line = p.image_path;
    return !line.empty();
  });
}

std::string FormatServiceList(const std::vector<systools::ServiceManager::ServiceEntry>& services) {
  return textReport(
      services, [](const systools::ServiceManager::ServiceEntry& service, std::wstring& line) {
        // The state is written as its number, so a running service with state 4 becomes
        // "ssh.service: 4".
        line = service.service_name + L": " + std::to_wstring(service.status.dwCurrentState);
        return true;
      });
}

// Each dump is one item, so CR LF inside a dump stays and one more CR LF separates two dumps.
std::string FormatNlmNetworks(const std::vector<std::wstring>& dumps) {
  return textReport(dumps, [](const std::wstring& dump, std::wstring& line) {
    line = dump;
    return true;
  });
}

// Copies verbatim: no mark and no conversion, so NUL and any other byte survive.
std::string FormatToolOutput(const std::vector<std::uint8_t>& output) {
  return std::string(output.begin(), output.end());
}

// Set under the mutex; an empty function restores the Network List Manager.
void SetNlmNetworkDumpsForTesting(NlmNetworkDumps dumps) {
  std::lock_guard<std::mutex> lock(g_testingMutex);
  g_nlmForTesting = std::move(dumps);
}

void SetServiceSourceForTesting(systools::service_source source) {
  std::lock_guard<std::mutex> lock(g_testingMutex);
  g_serviceSource = std::move(source);
}

// Digests are left out for the log folder and kept for the program folder below.
void WriteLogFilesReport() { storeFileList(L"%VrlDataDirectory%/log", L"LogFiles.txt", false); }

void WriteProgramFilesReport() {
  storeFileList(L"%VrlProgramDirectoryRoot%", L"ProgramFiles.txt", true);
}

// Finds the row, runs it inside a performance scope and a shortage scope, catches every exception,
// then names the entry as unsaved when a reason exists and the package lacks the entry.
void RunHealthReport(const XmlNode& item) {
  const std::wstring* job = item.getAttribute(L"job");
  const ReportRow* row = nullptr;
  // A missing attribute leaves row null and leads to the unknown-job error.
  if (job != nullptr) {
    for (const ReportRow& candidate : kReports) {
      // Exact, case-sensitive comparison, so "ipconfigreport" matches nothing.
      if (*job == candidate.job) {
        row = &candidate;
        break;
      }
    }
  }
  // Returning before the performance scope is made means an unknown job logs no Begin or End line.
  if (row == nullptr) {
    log::log_exception(engine_log_source, exceptions::error(120, "XmlProcessor::healthAction"));
    return;
  }
  // Named by scope, not job, so netshEventsReport logs as netshNeteventsReport.
  perflog::perf_log_scope scope(log::get_default_logger(), log::source_tag(engine_log_source),
                                row->scope);
  // Whatever one report raises ends that report alone. A report that memory
  // or a limit kept from the package, or an error no report expects, is
  // named; one whose source is not there is the log's alone.
  const platform::shortage_scope met;
  // Zero means there is no reason to name the entry.
  std::uint32_t reason = 0;
  try {
    row->run(*row);
  } catch (const std::exception& e) {
    log::log_exception(engine_log_source, e);
    // ReasonOfFailure maps the caught exception to a code; it may answer zero, as for an error
    // whose source is not there, and then the shortages are asked instead.
    reason = ReasonOfFailure(std::current_exception());
  } catch (...) {
    log::log_stream(log::level::error, engine_log_source) << "Unknown exception";
    reason = ReasonOfFailure(std::current_exception());
  }
  // Shortages noted while the report ran count only when no exception gave a reason.
  if (reason == 0) reason = ReasonOfShortages(met.counts());
  const std::wstring entry = std::wstring(L"health/") + row->file;
  // A report that met a shortage but was still stored names nothing, because PackageHolds finds
  // its entry.
  if (reason != 0 && !PackageHolds(entry)) CurrentRun().NoteUnsaved(entry, reason);
}

void RegisterHealthAction(DispatchTables& tables) {
  // Each item runs RunHealthReport, which never throws, and returns no node.
  tables.AddAction(L"health", true,
                   [](XmlProcessor&, const XmlNode& item, cNode*) -> std::unique_ptr<cNode> {
                     RunHealthReport(item);
                     return nullptr;
                   });
}

}  // namespace vrl::support_fwk
