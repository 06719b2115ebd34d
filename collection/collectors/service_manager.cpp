/*
 * Turns systemd's service units and the kernel's loaded modules into Windows-style service
 * records. `collect` asks the manager for the units only when the mask holds the own-process bit,
 * and reads the modules only when it holds a driver bit. Each unit becomes a record through
 * `unit_entry`, and each module through `driver_entry`. Both enumerations hand out `collect`'s
 * vector. `StartService` only reads one unit's active state. A bus without the manager yields no
 * services, while an unreachable or failing manager raises an `exceptions::error` that carries the
 * manager's code.
 */
#include "collection/collectors/service_manager.h"

#include <string_view>

#include "core/exceptions.h"
#include "platform/kernel_modules.h"
#include "platform/unicode.h"
#include "platform/win32.h"

namespace vrl::systools {
namespace {

using SM = ServiceManager;

// "reloading" (and "refreshing") units keep running while they do it.
std::uint32_t state_of(std::string_view active_state) {
  // Any other state falls through to stopped, "inactive" and "failed" among them. For example,
  // "reloading" gives kRunning (4), "activating" gives kStartPending (2) and "failed" gives
  // kStopped (1).
  if (active_state == "active" || active_state == "reloading" || active_state == "refreshing")
    return SM::kRunning;
  if (active_state == "activating") return SM::kStartPending;
  if (active_state == "deactivating") return SM::kStopPending;
  return SM::kStopped;
}

// Unit-file states map to start types: "enabled" gives auto (2); "disabled" or "masked" gives
// disabled (4). Anything else gives demand (3), so "static" gives 3.
std::uint32_t start_type_of(std::string_view file_state) {
  if (file_state == "enabled" || file_state == "enabled-runtime") return SM::kAutoStart;
  if (file_state == "disabled" || file_state == "masked" || file_state == "masked-runtime")
    return SM::kDisabled;
  return SM::kDemandStart;
}

// "Live" and any unknown module state count as running; only "Loading" and "Unloading" are
// pending.
std::uint32_t driver_state_of(std::string_view module_state) {
  if (module_state == "Loading") return SM::kStartPending;
  if (module_state == "Unloading") return SM::kStopPending;
  return SM::kRunning;
}

SM::ServiceEntry unit_entry(const platform::service_unit& unit) {
  SM::ServiceEntry entry;
  entry.service_name = unicode::utf8_to_wide(unit.name);
  // An empty description falls back to the unit name, so both names can be the same.
  entry.display_name =
      unicode::utf8_to_wide(unit.description.empty() ? unit.name : unit.description);
  SM::ServiceStatus& s = entry.status;
  s.dwServiceType = SM::kOwnProcess;
  s.dwCurrentState = state_of(unit.active_state);
  // A failed unit is stopped but carries kServiceSpecificError (1066), and its exit status becomes
  // the specific code; exit status 203 gives 1066/203.
  if (unit.active_state == "failed") {
    s.dwWin32ExitCode = SM::kServiceSpecificError;
    s.dwServiceSpecificExitCode = static_cast<std::uint32_t>(unit.exit_status);
  }
  // Controls are offered only while running, and "reloading" counts as running. A unit that cannot
  // stop but can reload therefore gets 0x8, and one that can do both gets 0x9.
  if (s.dwCurrentState == SM::kRunning) {
    if (unit.can_stop) s.dwControlsAccepted |= SM::kAcceptStop;
    if (unit.can_reload) s.dwControlsAccepted |= SM::kAcceptParamChange;
  }
  // Without a listed unit-file state, config_read stays false and start_type stays 0.
  if (unit.unit_file_state) {
    entry.config_read = true;
    entry.start_type = start_type_of(*unit.unit_file_state);
  }
  // A unit that is only a file has nothing more to read.
  entry.process_status_read = unit.load_state.empty() || unit.details_read;
  if (entry.process_status_read) {
    // Copies the base `ServiceStatus` part into the process status, leaving `dwServiceFlags` at 0.
    static_cast<SM::ServiceStatus&>(entry.process_status) = s;
    // A stopped unit reports process id 0 even when systemd still names a main PID, so an inactive
    // unit with PID 99 gives 0.
    entry.process_status.dwProcessId = s.dwCurrentState == SM::kStopped ? 0 : unit.main_pid;
  }
  return entry;
}

// A driver's display name is its module name, it has no configuration, and its process status
// always counts as read.
SM::ServiceEntry driver_entry(const platform::kernel_module& module) {
  SM::ServiceEntry entry;
  entry.service_name = unicode::utf8_to_wide(module.name);
  entry.display_name = entry.service_name;
  entry.status.dwServiceType = module.file_system ? SM::kFileSystemDriver : SM::kKernelDriver;
  entry.status.dwCurrentState = driver_state_of(module.state);
  static_cast<SM::ServiceStatus&>(entry.process_status) = entry.status;
  entry.process_status_read = true;
  return entry;
}

// Every entry whose type is in the mask, services first.
std::vector<SM::ServiceEntry> collect(std::uint32_t type_mask, const service_source& source) {
  std::vector<SM::ServiceEntry> entries;
  // Only this bit makes the manager be asked, so a mask holding only driver bits never raises a
  // manager error.
  if (type_mask & SM::kOwnProcess) {
    std::vector<platform::service_unit> units;
    win::DWORD code = 0;
    switch (platform::list_service_units(source.systemd, units, code)) {
      case platform::systemd_result::ok:
        for (const platform::service_unit& unit : units) entries.push_back(unit_entry(unit));
        break;
      // No manager on the bus means a machine without systemd: no services, and the drivers are
      // still read.
      case platform::systemd_result::no_manager:
        break;
      case platform::systemd_result::unreachable:
        throw exceptions::error(static_cast<int>(code),
                                "Unable to open the service control manager!");
      case platform::systemd_result::failed:
        throw exceptions::error(static_cast<int>(code), "Unable to enumerate system services!");
    }
  }
  // Either driver bit reads the whole module list, and each module is then kept only if its own
  // type bit is in the mask.
  if (type_mask & (SM::kKernelDriver | SM::kFileSystemDriver)) {
    std::vector<platform::kernel_module> modules;
    platform::list_kernel_modules(modules);
    for (const platform::kernel_module& module : modules) {
      const std::uint32_t type = module.file_system ? SM::kFileSystemDriver : SM::kKernelDriver;
      if (type_mask & type) entries.push_back(driver_entry(module));
    }
  }
  return entries;
}

}  // namespace

// The whole list is built first, so a manager error is raised before `callback` runs even once.
void ServiceManager::EnumerateServices(
    std::uint32_t type_mask, const std::function<void(const EnumServiceStatus&)>& callback,
    const service_source& source) {
  for (const ServiceEntry& entry : collect(type_mask, source)) {
    callback(EnumServiceStatus{entry.service_name, entry.display_name, entry.status});
  }
}

std::vector<ServiceManager::ServiceEntry> ServiceManager::EnumerateServicesDetailed(
    std::uint32_t type_mask, const service_source& source) {
  return collect(type_mask, source);
}

bool ServiceManager::StartService(const std::wstring& name, const service_source& source) {
  std::string unit = unicode::wide_to_utf8(name);
  // A name without a dot is taken as a service unit, so "ssh" asks for "ssh.service".
  if (unit.find('.') == std::string::npos) unit += ".service";
  std::string active_state;
  win::DWORD code = 0;
  switch (platform::unit_active_state(source.systemd, unit, active_state, code)) {
    case platform::systemd_result::ok:
      // Only reports whether the state maps to running; "activating" and "failed" both give false.
      return state_of(active_state) == kRunning;
    case platform::systemd_result::no_manager:
      // Without systemd every name is treated as unknown and raises code 1060.
      throw exceptions::error(static_cast<int>(win::ERROR_SERVICE_DOES_NOT_EXIST),
                              L"Unable to open the service '{}'!", name);
    case platform::systemd_result::unreachable:
      throw exceptions::error(static_cast<int>(code),
                              "Unable to open the service control manager!");
    case platform::systemd_result::failed:
      break;
  }
  // A failed query that returned the does-not-exist code is reported as an unknown service; any
  // other code reports a failed status query.
  if (code == win::ERROR_SERVICE_DOES_NOT_EXIST) {
    throw exceptions::error(static_cast<int>(code), L"Unable to open the service '{}'!", name);
  }
  throw exceptions::error(static_cast<int>(code), L"Unable to query status of the service '{}'!",
                          name);
}

}  // namespace vrl::systools
