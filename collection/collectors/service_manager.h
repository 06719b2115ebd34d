// The services and drivers of the machine in the records of Windows'
// service manager: systemd's service units (each an own-process service)
// and the loaded kernel modules (kernel drivers; file-system drivers for
// the modules of a file system). Read-only: nothing here starts, stops or
// changes a unit.
//
// A machine without systemd has no services, only drivers. Each call opens
// its own connection to the manager; several threads may call at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/systemd_units.h"

namespace vrl::systools {

// Where the services are read: the manager's bus. The drivers come from
// the host's /proc (platform/host_paths.h). Tests point both at fixtures.
struct service_source {
  platform::systemd_source systemd;
};

class ServiceManager {
 public:
  // Service types, states and accepted controls, with Windows' values.
  static constexpr std::uint32_t kKernelDriver = 0x1;
  static constexpr std::uint32_t kFileSystemDriver = 0x2;
  static constexpr std::uint32_t kOwnProcess = 0x10;
  static constexpr std::uint32_t kStopped = 1;
  static constexpr std::uint32_t kStartPending = 2;
  static constexpr std::uint32_t kStopPending = 3;
  static constexpr std::uint32_t kRunning = 4;
  static constexpr std::uint32_t kAcceptStop = 0x1;
  static constexpr std::uint32_t kAcceptParamChange = 0x8;
  // Win32ExitCode of a failed unit, whose exit status is then the
  // service-specific code.
  static constexpr std::uint32_t kServiceSpecificError = 1066;
  // Start types of the configuration.
  static constexpr std::uint32_t kAutoStart = 2;
  static constexpr std::uint32_t kDemandStart = 3;
  static constexpr std::uint32_t kDisabled = 4;

  struct ServiceStatus {
    std::uint32_t dwServiceType = 0;
    std::uint32_t dwCurrentState = 0;
    std::uint32_t dwControlsAccepted = 0;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
    std::uint32_t dwWaitHint = 0;
  };
  struct ServiceStatusProcess : ServiceStatus {
    std::uint32_t dwProcessId = 0;
    std::uint32_t dwServiceFlags = 0;
  };
  // One service of the enumeration.
  struct EnumServiceStatus {
    std::wstring service_name;  // the unit or module name, "ssh.service"
    std::wstring display_name;  // the unit's description, else its name
    ServiceStatus status;
  };
  struct ServiceEntry {
    std::wstring service_name;
    std::wstring display_name;
    ServiceStatus status;
    // From the unit file's state (enabled: auto, disabled or masked:
    // disabled, else demand); drivers and units without a listed file have
    // none. The binary path stays empty: units name no single program.
    bool config_read = false;
    std::uint32_t start_type = 0;
    std::wstring binary_path;
    ServiceStatusProcess process_status;
    bool process_status_read = false;
  };

  // Calls `callback` once per service or driver whose type is in
  // `type_mask`: the service units by name, then the drivers in the
  // kernel's order. Raises "Unable to open the service control manager!"
  // when the manager cannot be reached and "Unable to enumerate system
  // services!" when it fails to answer, each with the Win32 code.
  static void EnumerateServices(std::uint32_t type_mask,
                                const std::function<void(const EnumServiceStatus&)>& callback,
                                const service_source& source = {});

  // The services with their process status. A unit whose details could not
  // be read (it went away meanwhile) is listed with process_status_read
  // false. Raises as EnumerateServices.
  static std::vector<ServiceEntry> EnumerateServicesDetailed(std::uint32_t type_mask,
                                                             const service_source& source = {});

  // Only asks: true when the unit ("x" stands for "x.service") is active.
  // Never creates anything nor starts a unit, and never waits. Raises
  // "Unable to open the service '{}'!" (1060) for a unit that does not
  // exist (every unit where systemd does not run), "Unable to open the
  // service control manager!" when the bus cannot be reached, and "Unable
  // to query status of the service '{}'!" when the manager fails to answer.
  static bool StartService(const std::wstring& name, const service_source& source = {});
};

}  // namespace vrl::systools
