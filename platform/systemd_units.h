// The service units of systemd, read over D-Bus from its manager
// (org.freedesktop.systemd1). Read-only: nothing here loads, starts, stops
// or changes a unit.
//
// Each call opens its own connection and closes it before returning, so
// several threads may call at once. A bus without the manager answers
// "no manager" rather than an error: that is a machine without systemd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vrl::platform {

// Where the manager is reached.
struct systemd_source {
  // A D-Bus address (tests: a private daemon); empty for the system bus.
  std::string bus_address;
};

struct service_unit {
  std::string name;          // "ssh.service"
  std::string description;   // empty for a unit that is only a file
  std::string load_state;    // "loaded", ...; empty for a unit that is only a file
  std::string active_state;  // "active", "failed", ...; "inactive" for a file only
  // From the unit files; none when the unit has no file the manager lists.
  std::optional<std::string> unit_file_state;  // "enabled", "disabled", ...
  // Of a loaded unit; details_read false when they could not be read (the
  // unit went away meanwhile).
  bool details_read = false;
  std::uint32_t main_pid = 0;
  std::int32_t exit_status = 0;  // ExecMainStatus
  bool can_stop = false;
  bool can_reload = false;
};

enum class systemd_result {
  ok,
  no_manager,   // connected, but no systemd answers on that bus
  unreachable,  // the bus cannot be reached; code says why
  failed,       // the manager failed to answer; code says why
};

// Every service unit: the loaded ones (but those whose file is not found)
// and those that are only a unit file, without templates ("x@.service")
// and aliases, sorted by name. On failure, `code` is the Win32 code.
systemd_result list_service_units(const systemd_source& source, std::vector<service_unit>& units,
                                  win::DWORD& code);

// The active state of one unit ("inactive" for a unit that exists only as
// a file). failed with ERROR_SERVICE_DOES_NOT_EXIST when there is no such
// unit.
systemd_result unit_active_state(const systemd_source& source, const std::string& name,
                                 std::string& active_state, win::DWORD& code);

}  // namespace vrl::platform
