/*
 * Fakes systemd's manager on a private bus for tests. start() launches a PrivateBus and connects
 * to it as a bus client, then adds a filter that records each incoming method call. Unless the
 * options say otherwise, it also registers the manager object and, for each unit not marked gone,
 * unit and service property objects, and claims the systemd name. serve() then dispatches messages
 * on its own thread until stop() writes the eventfd. Every handler's userdata points into
 * options_, so options_ must stay unchanged while the thread runs, and calls_ is shared with the
 * test thread under mutex_.
 */
#include "testing/systemd_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vrl::testing {
namespace {

constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";

using Unit = SystemdStandIn::Unit;
using Options = SystemdStandIn::Options;

// sd_bus_path_encode escapes the name into a valid object path under the unit prefix and allocates
// the result, so it is copied into a string before being freed. A failure throws.
std::string unit_path(const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path) < 0)
    throw std::runtime_error("cannot encode a unit path");
  std::string text = path;
  free(path);
  return text;
}

// Searches by exact name and includes gone units. GetUnit therefore hands out a path for a gone
// unit, but reading properties there fails because start() registered no object at it.
const Unit* find_unit(const Options& options, const char* name) {
  for (const Unit& unit : options.units)
    if (unit.name == name) return &unit;
  return nullptr;
}

// Builds the reply by hand so that the first failing append ends the loop and is returned. The r
// check at the loop's top carries a failure from opening the container. Each entry has a fixed
// sub-state "running", no followed unit, job id 0, an empty job type and job path "/".
int list_units(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  const auto& options = *static_cast<const Options*>(userdata);
  if (options.refuse_listing)
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
  for (const Unit& u : options.units) {
    if (r < 0) break;
    r = sd_bus_message_append(reply, "(ssssssouso)", u.name.c_str(), u.description.c_str(),
                              u.load_state.c_str(), u.active_state.c_str(), "running", "",
                              unit_path(u.name).c_str(), 0u, "", "/");
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // A null bus sends on the bus the reply message belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The same pattern as list_units, with no refusal option.
int list_unit_files(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const auto& options = *static_cast<const Options*>(userdata);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ss)");
  for (const auto& f : options.files) {
    if (r < 0) break;
    r = sd_bus_message_append(reply, "(ss)", f.path.c_str(), f.state.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int get_unit(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  const char* name = nullptr;
  int r = sd_bus_message_read(call, "s", &name);
  if (r < 0) return r;
  if (find_unit(*static_cast<const Options*>(userdata), name) == nullptr)
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.",
                             name);
  return sd_bus_reply_method_return(call, "o", unit_path(name).c_str());
}

// Matches the requested name against the last path component: "/lib/systemd/system/x.service"
// answers "x.service". The first match wins, and no match gives FileNotFound.
int get_unit_file_state(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  const char* name = nullptr;
  int r = sd_bus_message_read(call, "s", &name);
  if (r < 0) return r;
  for (const auto& f : static_cast<const Options*>(userdata)->files) {
    if (std::filesystem::path(f.path).filename() == name)
      return sd_bus_reply_method_return(call, "s", f.state.c_str());
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_FILE_NOT_FOUND, "No such file or directory");
}

// The userdata is the Unit inside options_.units that start() registered for this object path.
const Unit& unit_of(void* userdata) { return *static_cast<const Unit*>(userdata); }

int active_state(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", unit_of(userdata).active_state.c_str());
}
int can_stop(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  // A "b" value is passed to the varargs append as an int, hence the cast.
  return sd_bus_message_append(reply, "b", static_cast<int>(unit_of(userdata).can_stop));
}
int can_reload(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
               void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", static_cast<int>(unit_of(userdata).can_reload));
}
int main_pid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "u", unit_of(userdata).main_pid);
}
int exec_main_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", unit_of(userdata).exec_main_status);
}

const sd_bus_vtable manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", list_units, 0),
    SD_BUS_METHOD("ListUnitFiles", "", "a(ss)", list_unit_files, 0),
    SD_BUS_METHOD("GetUnit", "s", "o", get_unit, 0),
    SD_BUS_METHOD("GetUnitFileState", "s", "s", get_unit_file_state, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable unit_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", active_state, 0, 0),
    SD_BUS_PROPERTY("CanStop", "b", can_stop, 0, 0),
    SD_BUS_PROPERTY("CanReload", "b", can_reload, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable service_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MainPID", "u", main_pid, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", exec_main_status, 0, 0),
    SD_BUS_VTABLE_END,
};

void check(int r, const char* what) {
  // sd-bus returns negative errno values, so -r names the error.
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

}  // namespace

std::string SystemdStandIn::unavailable() { return PrivateBus::unavailable(); }

// A constructor that throws gets no destructor call. stop() therefore undoes whatever start() got
// through (thread, eventfd, bus, daemon) before the exception leaves.
SystemdStandIn::SystemdStandIn(Options options) : options_(std::move(options)) {
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

void SystemdStandIn::start() {
  bus_daemon_ = std::make_unique<PrivateBus>();
  address_ = bus_daemon_->address();

  check(sd_bus_new(&bus_), "sd_bus_new");
  check(sd_bus_set_address(bus_, address_.c_str()), "sd_bus_set_address");
  check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
  check(sd_bus_start(bus_), "sd_bus_start");
  // The filter is added before any object or name exists, so it records every call, including
  // those for unknown objects or on a bus without the manager.
  check(sd_bus_add_filter(bus_, nullptr, &SystemdStandIn::record, this), "sd_bus_add_filter");
  if (options_.claim_name) {
    check(sd_bus_add_object_vtable(bus_, nullptr, manager_path, manager_interface, manager_vtable,
                                   &options_),
          "manager vtable");
    // Taken by reference because &unit becomes the objects' userdata; a loop copy would leave it
    // dangling.
    for (Unit& unit : options_.units) {
      if (unit.gone) continue;
      const std::string path = unit_path(unit.name);
      check(sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), "org.freedesktop.systemd1.Unit",
                                     unit_vtable, &unit),
            "unit vtable");
      check(sd_bus_add_object_vtable(bus_, nullptr, path.c_str(),
                                     "org.freedesktop.systemd1.Service", service_vtable, &unit),
            "service vtable");
    }
    // The name is claimed only after all objects are registered, so a client that sees the name
    // can already reach them.
    check(sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0), "sd_bus_request_name");
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

SystemdStandIn::~SystemdStandIn() { stop(); }

// Writing the eventfd wakes serve()'s poll, and joining comes before the bus is closed because
// serve() uses bus_. A second call does nothing: the thread is no longer joinable, the fd is -1
// and the bus is null.
void SystemdStandIn::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  stop_fd_ = -1;
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  bus_daemon_.reset();
}

void SystemdStandIn::serve() {
  while (true) {
    int r;
    // Handles every queued message before sleeping, since sd_bus_process returns 0 only once
    // nothing is left.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) return;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {stop_fd_, POLLIN, 0}};
    // On EINTR the loop goes round again. revents are still zero then, because fds is rebuilt on
    // each pass.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

// Runs on the serving thread for each incoming message. Only method calls with a member are kept,
// so property reads appear as "Get" or "GetAll". Returning 0 lets normal dispatch go on.
int SystemdStandIn::record(sd_bus_message* message, void* self, sd_bus_error*) {
  std::uint8_t type = 0;
  sd_bus_message_get_type(message, &type);
  const char* member = sd_bus_message_get_member(message);
  if (type == SD_BUS_MESSAGE_METHOD_CALL && member != nullptr) {
    auto* stand_in = static_cast<SystemdStandIn*>(self);
    std::lock_guard lock(stand_in->mutex_);
    stand_in->calls_.emplace_back(member);
  }
  return 0;
}

// Returns a copy so that the caller never holds calls_ while the serving thread appends to it.
std::vector<std::string> SystemdStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace vrl::testing
