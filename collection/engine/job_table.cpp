#include "collection/engine/job_table.h"

#include <array>
#include <memory>
#include <string>

#include "collection/collectors/device_jobs.h"
#include "collection/collectors/network_status.h"
#include "collection/collectors/process_jobs.h"
#include "collection/collectors/product_reports.h"
#include "collection/collectors/protection_check.h"
#include "collection/collectors/security_center_report.h"
#include "collection/collectors/service_jobs.h"
#include "collection/collectors/startup_jobs.h"
#include "collection/collectors/system_info.h"
#include "collection/engine/support_engine.h"
#include "collection/engine/xml_processor.h"
#include "core/exceptions.h"
#include "core/log/log.h"
#include "core/text/text.h"
#include "tasks/perf_log.h"

namespace vrl::support_fwk {
namespace {

// What a job receives.
enum class JobFolder {
  Item,       // the item's folder
  None,       // nothing: the job adds files to the package
  NewFolder,  // a folder made inside the item's folder, named by the row
};

struct JobRow {
  const wchar_t* name;
  JobFolder folder;
  const wchar_t* newFolder;  // for JobFolder::NewFolder
  // The job's function: the one place where each job is connected when it
  // is built. Null: not built yet, reported as unknown.
  JobFunction run;
};

// The built jobs, as the table calls them.
void RunStartupLinks(cNode* folder) { CollectStartupLinks(folder); }
void RunInstalledDevices(cNode* folder) { CollectInstalledDevices(folder); }
void RunBrowserToolbars(cNode* folder) { CollectBrowserToolbars(folder); }
void RunProcesses(cNode* folder) { CollectProcesses(folder, EngineState()); }
void RunProtectionCheck(cNode* folder) { CollectProtectionStatus(folder, CurrentTreeRoot()); }
void RunSecurityCenter(cNode*) { CollectSecurityCenter(); }
void RunServices(cNode* folder) { CollectServices(folder); }
void RunProductDumps(cNode*) { CollectProductDumps(); }
void RunSystemInfo(cNode* folder) { CollectSystemInfo(folder); }
void RunProductInfo(cNode* folder) { CollectProductInfo(folder); }
void RunMicroupdates(cNode*) { GetVorelMicroupdates(); }
void RunNetworkStatus(cNode* folder) { GetNetworkStatus(folder); }

// In the order names are compared.
constexpr std::array<JobRow, 12> kJobs = {{
    {L"autorunsCheck", JobFolder::Item, nullptr, &RunStartupLinks},
    {L"vorelDump", JobFolder::None, nullptr, &RunProductDumps},
    {L"vorelInfo", JobFolder::Item, nullptr, &RunProductInfo},
    {L"vorelMicroupdates", JobFolder::None, nullptr, &RunMicroupdates},
    {L"installedDevices", JobFolder::Item, nullptr, &RunInstalledDevices},
    {L"internetBrowsersToolbars", JobFolder::Item, nullptr, &RunBrowserToolbars},
    {L"networkStatus", JobFolder::Item, nullptr, &RunNetworkStatus},
    {L"processesCheck", JobFolder::NewFolder, L"List of running processes", &RunProcesses},
    {L"protectionCheck", JobFolder::Item, nullptr, &RunProtectionCheck},
    {L"securityCenter", JobFolder::None, nullptr, &RunSecurityCenter},
    {L"servicesCheck", JobFolder::NewFolder, L"Services Status", &RunServices},
    {L"systemInfo", JobFolder::Item, nullptr, &RunSystemInfo},
}};

// Test replacements, by row.
std::array<std::function<void(cNode*)>, kJobs.size()>& replacements() {
  static auto* const instance = new std::array<std::function<void(cNode*)>, kJobs.size()>;
  return *instance;
}

}  // namespace

void RunCustomJob(const XmlNode& item, cNode* folder) {
  const std::wstring* job = item.getAttribute(L"job");
  std::size_t row = kJobs.size();
  if (job != nullptr) {
    for (std::size_t i = 0; i < kJobs.size(); ++i) {
      if (*job == kJobs[i].name && (kJobs[i].run != nullptr || replacements()[i])) {
        row = i;
        break;
      }
    }
  }
  if (row == kJobs.size()) {
    log::log_exception(engine_log_source, exceptions::error(120, "XmlProcessor::customAction"));
    return;
  }
  const JobRow& entry = kJobs[row];
  const std::function<void(cNode*)> run =
      replacements()[row] ? replacements()[row] : std::function<void(cNode*)>(entry.run);
  perflog::perf_log_scope scope(log::get_default_logger(), log::source_tag(engine_log_source),
                                to_utf8(entry.name));
  switch (entry.folder) {
    case JobFolder::None:
      run(nullptr);
      break;
    case JobFolder::Item:
      if (folder != nullptr) run(folder);
      break;
    case JobFolder::NewFolder:
      if (folder != nullptr) {
        auto made = std::make_unique<cFolder>();
        made->SetShortDesc(entry.newFolder);
        cNode* const target = made.get();
        folder->AddChild(std::move(made));
        run(target);
      }
      break;
  }
}

bool SetJobForTesting(std::wstring_view name, std::function<void(cNode*)> job) {
  for (std::size_t i = 0; i < kJobs.size(); ++i) {
    if (name == kJobs[i].name) {
      replacements()[i] = std::move(job);
      return true;
    }
  }
  return false;
}

}  // namespace vrl::support_fwk
