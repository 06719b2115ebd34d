/*
 * Reads systemd's manager through sd-bus. Each public call opens a bus, either the system bus or a
 * given address, sets a 10 s method timeout, makes its manager calls and frees the bus, its
 * messages and its errors through RAII holders. list_service_units merges ListUnits and
 * ListUnitFiles into a map keyed by name, then reads service properties of the loaded units.
 * unit_active_state asks GetUnit, and falls back to GetUnitFileState for a unit that is not
 * loaded.
 */
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/last_error.h"
#include "platform/systemd_units.h"

namespace vrl::platform {
namespace {

constexpr const char* manager_name = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char* service_interface = "org.freedesktop.systemd1.Service";
// A manager that does not answer within this is taken as failed; the
// collectors must not hang on a stuck bus.
constexpr std::uint64_t call_timeout_us = 10'000'000;

// Flushes anything queued, closes the connection and drops the reference.
struct bus_closer {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_closer>;

struct message_unref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;

// Owns one sd_bus_error and frees it on scope exit. It cannot be copied, because a copy would free
// the same name and message twice.
struct bus_error {
  sd_bus_error e{};  // empty, as SD_BUS_ERROR_NULL (a C compound literal) makes it
  bus_error() = default;
  bus_error(const bus_error&) = delete;
  bus_error& operator=(const bus_error&) = delete;
  ~bus_error() { sd_bus_error_free(&e); }
  bool is(const char* name) const { return sd_bus_error_has_name(&e, name) != 0; }
};

// Accepts either sign, so -ENOENT and ENOENT map to the same Win32 code.
win::DWORD code_of(int r) { return win::error_from_errno(r < 0 ? -r : r); }

// 0, or a negative errno.
int open_bus(const systemd_source& source, bus_ptr& bus) {
  sd_bus* raw = nullptr;
  // With no address the system bus is used. Otherwise a bare bus is set up as a bus client at that
  // address and started.
  if (source.bus_address.empty()) {
    const int r = sd_bus_open_system(&raw);
    if (r < 0) return r;
    // The bus is owned before any later step, so every early return frees it.
    bus.reset(raw);
  } else {
    int r = sd_bus_new(&raw);
    if (r < 0) return r;
    bus.reset(raw);
    if ((r = sd_bus_set_address(raw, source.bus_address.c_str())) < 0) return r;
    if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return r;
    if ((r = sd_bus_start(raw)) < 0) return r;
  }
  // Returns 0 or the negative errno of the timeout setter.
  return sd_bus_set_method_call_timeout(bus.get(), call_timeout_us);
}

// The result for a failed manager call: a bus without the manager is a
// machine without systemd.
systemd_result call_failure(int r, const bus_error& error, win::DWORD& code) {
  // Both names mean that nothing owns systemd's name on this bus. code is left as the caller set
  // it, 0.
  if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return systemd_result::no_manager;
  }
  code = code_of(r);
  return systemd_result::failed;
}

bool is_listed_service(std::string_view name) {
  constexpr std::string_view suffix = ".service";
  return name.size() > suffix.size() && name.ends_with(suffix) && !name.ends_with("@.service");
}

void read_details(sd_bus* bus, const char* path, service_unit& unit) {
  bus_error error;
  std::uint32_t pid = 0;
  std::int32_t status = 0;
  int can_stop = 0;
  int can_reload = 0;
  // The calls short-circuit, so the shared error is filled at most once. The first failing
  // property stops the reads.
  unit.details_read = sd_bus_get_property_trivial(bus, manager_name, path, service_interface,
                                                  "MainPID", &error.e, 'u', &pid) >= 0 &&
                      sd_bus_get_property_trivial(bus, manager_name, path, service_interface,
                                                  "ExecMainStatus", &error.e, 'i', &status) >= 0 &&
                      sd_bus_get_property_trivial(bus, manager_name, path, unit_interface,
                                                  "CanStop", &error.e, 'b', &can_stop) >= 0 &&
                      sd_bus_get_property_trivial(bus, manager_name, path, unit_interface,
                                                  "CanReload", &error.e, 'b', &can_reload) >= 0;
  // On failure the fields keep their defaults of zero and false.
  if (!unit.details_read) return;
  unit.main_pid = pid;
  unit.exit_status = status;
  unit.can_stop = can_stop != 0;
  unit.can_reload = can_reload != 0;
}

}  // namespace

systemd_result list_service_units(const systemd_source& source, std::vector<service_unit>& units,
                                  win::DWORD& code) {
  units.clear();
  code = 0;
  // The boot check applies only to the system bus, so a private daemon at a given address is still
  // asked.
  if (source.bus_address.empty() && sd_booted() <= 0) return systemd_result::no_manager;
  bus_ptr bus;
  if (const int r = open_bus(source, bus); r < 0) {
    code = code_of(r);
    return systemd_result::unreachable;
  }

  // std::map keeps the units ordered by name, which gives the sorted output without a separate
  // sort.
  std::map<std::string, service_unit> by_name;
  // The names and paths are copied out of the reply so that details can be read after both
  // listings, once the reply is freed.
  std::vector<std::pair<std::string, std::string>> paths;  // loaded unit, object path
  {
    bus_error error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus.get(), manager_name, manager_path, manager_interface,
                               "ListUnits", &error.e, &raw, "");
    // The reply is owned before r is checked, so it is released on every path.
    message_ptr reply(raw);
    if (r < 0) return call_failure(r, error, code);
    if ((r = sd_bus_message_enter_container(raw, 'a', "(ssssssouso)")) < 0) {
      code = code_of(r);
      return systemd_result::failed;
    }
    const char *name, *description, *load, *active, *sub, *following, *path, *job_type, *job_path;
    std::uint32_t job_id = 0;
    while ((r = sd_bus_message_read(raw, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                    &following, &path, &job_id, &job_type, &job_path)) > 0) {
      // Units whose load state is "not-found" are dropped here, so only a unit file can bring them
      // back.
      if (!is_listed_service(name) || std::string_view(load) == "not-found") continue;
      service_unit unit;
      unit.name = name;
      unit.description = description;
      unit.load_state = load;
      unit.active_state = active;
      paths.emplace_back(name, path);
      by_name[unit.name] = std::move(unit);
    }
    if (r < 0) {
      code = code_of(r);
      return systemd_result::failed;
    }
  }
  {
    bus_error error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus.get(), manager_name, manager_path, manager_interface,
                               "ListUnitFiles", &error.e, &raw, "");
    message_ptr reply(raw);
    if (r < 0) return call_failure(r, error, code);
    if ((r = sd_bus_message_enter_container(raw, 'a', "(ss)")) < 0) {
      code = code_of(r);
      return systemd_result::failed;
    }
    const char *file, *state;
    while ((r = sd_bus_message_read(raw, "(ss)", &file, &state)) > 0) {
      const std::string_view path(file);
      // Keeps the part after the last slash: "/lib/systemd/system/ssh.service" gives
      // "ssh.service". With no slash, npos + 1 wraps to 0 and the whole string is kept.
      const std::string name(path.substr(path.rfind('/') + 1));
      if (!is_listed_service(name) || std::string_view(state) == "alias") continue;
      // A unit known only by its file gets "inactive" and empty description and load state. A
      // loaded unit keeps its states and only gains the file state.
      auto [it, added] = by_name.try_emplace(name);
      if (added) {
        it->second.name = name;
        it->second.active_state = "inactive";
      }
      it->second.unit_file_state = state;
    }
    if (r < 0) {
      code = code_of(r);
      return systemd_result::failed;
    }
  }
  // Only units from ListUnits have an object path, so file-only units are never asked for details.
  for (const auto& [name, path] : paths) read_details(bus.get(), path.c_str(), by_name[name]);
  units.reserve(by_name.size());
  for (auto& [name, unit] : by_name) units.push_back(std::move(unit));
  return systemd_result::ok;
}

systemd_result unit_active_state(const systemd_source& source, const std::string& name,
                                 std::string& active_state, win::DWORD& code) {
  code = 0;
  active_state.clear();
  if (source.bus_address.empty() && sd_booted() <= 0) return systemd_result::no_manager;
  bus_ptr bus;
  if (const int r = open_bus(source, bus); r < 0) {
    code = code_of(r);
    return systemd_result::unreachable;
  }
  bus_error error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus.get(), manager_name, manager_path, manager_interface, "GetUnit",
                             &error.e, &raw, "s", name.c_str());
  message_ptr reply(raw);
  if (r < 0) {
    // Any error other than NoSuchUnit goes through the common mapping, so a missing manager still
    // answers no_manager.
    if (!error.is("org.freedesktop.systemd1.NoSuchUnit")) return call_failure(r, error, code);
    // Not loaded: it exists when the manager knows its file.
    bus_error file_error;
    sd_bus_message* file_raw = nullptr;
    r = sd_bus_call_method(bus.get(), manager_name, manager_path, manager_interface,
                           "GetUnitFileState", &file_error.e, &file_raw, "s", name.c_str());
    message_ptr file_reply(file_raw);
    if (r >= 0) {
      active_state = "inactive";
      return systemd_result::ok;
    }
    // Any failure of GetUnitFileState, whatever its cause, is reported as a unit that does not
    // exist.
    code = win::ERROR_SERVICE_DOES_NOT_EXIST;
    return systemd_result::failed;
  }
  const char* path = nullptr;
  // path points into the reply, which stays alive until the function returns.
  if ((r = sd_bus_message_read(raw, "o", &path)) < 0) {
    code = code_of(r);
    return systemd_result::failed;
  }
  char* state = nullptr;
  bus_error state_error;
  r = sd_bus_get_property_string(bus.get(), manager_name, path, unit_interface, "ActiveState",
                                 &state_error.e, &state);
  if (r < 0) {
    code = code_of(r);
    return systemd_result::failed;
  }
  active_state = state;
  // sd_bus_get_property_string hands back a malloc'd copy, which is released with free once it has
  // been copied.
  free(state);
  return systemd_result::ok;
}

}  // namespace vrl::platform
