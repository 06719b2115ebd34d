/*
 * Turns Windows service status into tree leaves. CollectServices enumerates services and drivers
 * from a source, skips entries whose process status was not read, and for each remaining entry
 * AddServiceInfo appends the type, state and accepted controls as text, plus six numeric fields,
 * under a folder named by the display name. RegisterServiceJobs binds this to the servicesCheck
 * job.
 */
#include "collection/collectors/service_jobs.h"

#include <utility>

#include "collection/collectors/internal/append_node.h"
#include "collection/collectors/internal/flag_text.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/run_context.h"
#include "core/exceptions.h"
#include "platform/win32.h"

namespace vrl::support_fwk {
namespace {

// Each table pairs a bit value with its name for internal::FlagText.
constexpr internal::FlagName service_types[] = {
    {0x2, L"SERVICE_FILE_SYSTEM_DRIVER"},
    {0x1, L"SERVICE_KERNEL_DRIVER"},
    {0x10, L"SERVICE_WIN32_OWN_PROCESS"},
    {0x20, L"SERVICE_WIN32_SHARE_PROCESS"},
};

constexpr internal::FlagName accepted_controls[] = {
    {0x10, L"SERVICE_ACCEPT_NETBINDCHANGE"}, {0x8, L"SERVICE_ACCEPT_PARAMCHANGE"},
    {0x2, L"SERVICE_ACCEPT_PAUSE_CONTINUE"}, {0x100, L"SERVICE_ACCEPT_PRESHUTDOWN"},
    {0x4, L"SERVICE_ACCEPT_SHUTDOWN"},       {0x1, L"SERVICE_ACCEPT_STOP"},
};

// Indexed by state minus one, so state values 1 through 7 have names.
constexpr const wchar_t* state_names[] = {
    L"SERVICE_STOPPED", L"SERVICE_START_PENDING",    L"SERVICE_STOP_PENDING",
    L"SERVICE_RUNNING", L"SERVICE_CONTINUE_PENDING", L"SERVICE_PAUSE_PENDING",
    L"SERVICE_PAUSED",
};

}  // namespace

std::wstring ServiceTypeText(std::uint32_t service_type) {
  return internal::FlagText(service_type, service_types);
}

std::wstring ControlsAcceptedText(std::uint32_t controls) {
  return internal::FlagText(controls, accepted_controls);
}

std::wstring ServiceStateText(std::uint32_t state) {
  // Values outside 1..7, including 0, give empty text; for example state 4 gives SERVICE_RUNNING.
  if (state < 1 || state > std::size(state_names)) return {};
  return state_names[state - 1];
}

void AddServiceInfo(const systools::ServiceManager::ServiceStatusProcess& status, cNode& folder) {
  internal::AppendNode<cLeaf>(folder, L"Service Type")
      .SetText(ServiceTypeText(status.dwServiceType));
  cLeaf& state = internal::AppendNode<cLeaf>(folder, L"Current State");
  // An unknown state still appends the Current State leaf, but leaves it without text.
  if (const std::wstring text = ServiceStateText(status.dwCurrentState); !text.empty())
    state.SetText(text);
  internal::AppendNode<cLeaf>(folder, L"Controls Accepted")
      .SetText(ControlsAcceptedText(status.dwControlsAccepted));
  const std::pair<const wchar_t*, std::uint32_t> numbers[] = {
      {L"Win32ExitCode", status.dwWin32ExitCode},
      {L"ServiceSpecificExitCode", status.dwServiceSpecificExitCode},
      {L"CheckPoint", status.dwCheckPoint},
      {L"WaitHint", status.dwWaitHint},
      {L"ProcessId", status.dwProcessId},
      {L"ServiceFlags", status.dwServiceFlags},
  };
  for (const auto& [name, value] : numbers)
    internal::AppendNode<cLeaf>(folder, name).SetInt32(static_cast<std::int32_t>(value));
}

int CollectServices(cNode* folder, const systools::service_source& source) {
  // A null folder is rejected before anything is enumerated.
  if (folder == nullptr) return static_cast<int>(win::ERROR_INVALID_PARAMETER);
  std::vector<systools::ServiceManager::ServiceEntry> entries;
  try {
    // Every kind of service and driver.
    entries = systools::ServiceManager::EnumerateServicesDetailed(0x3FF, source);
  } catch (const exceptions::error& e) {
    // An enumeration error returns its code and nothing is appended.
    return e.code();
  }
  for (const auto& entry : entries) {
    if (!entry.process_status_read) continue;
    AddServiceInfo(entry.process_status,
                   internal::AppendNode<cFolder>(*folder, entry.display_name));
  }
  return 0;
}

void RegisterServiceJobs(DispatchTables& tables) {
  tables.AddJob(
      L"servicesCheck", JobFolder::NewFolder,
      [](const RunContext&, cNode* folder) { CollectServices(folder); }, L"Services Status");
}

}  // namespace vrl::support_fwk
