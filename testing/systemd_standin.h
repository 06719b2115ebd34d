// A stand-in of systemd's manager for tests: a private dbus-daemon (a child
// process, its socket in a temporary folder) and, on a thread of the test,
// the manager's name and the calls the service queries use (ListUnits,
// ListUnitFiles, GetUnit, GetUnitFileState, the unit and service properties).
// It records the name of every method called on it, so that tests can
// check that nothing but questions were asked.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/private_bus.h"

namespace vrl::testing {

class SystemdStandIn {
 public:
  struct Unit {
    std::string name;
    std::string description;
    std::string active_state = "active";
    std::string load_state = "loaded";
    std::uint32_t main_pid = 0;
    std::int32_t exec_main_status = 0;
    bool can_stop = true;
    bool can_reload = false;
    // Listed, but its object is gone: its properties cannot be read.
    bool gone = false;
  };
  struct UnitFile {
    std::string path;   // "/lib/systemd/system/x.service"
    std::string state;  // "enabled", "disabled", "static", "alias", ...
  };
  struct Options {
    std::vector<Unit> units;
    std::vector<UnitFile> files;
    bool claim_name = true;       // false: a bus without the manager
    bool refuse_listing = false;  // ListUnits answers AccessDenied
  };

  // Empty when the stand-in can run here; else why not (for a skip).
  static std::string unavailable();

  explicit SystemdStandIn(Options options);
  ~SystemdStandIn();
  SystemdStandIn(const SystemdStandIn&) = delete;
  SystemdStandIn& operator=(const SystemdStandIn&) = delete;

  // The private bus's address.
  const std::string& address() const { return address_; }
  // The methods called so far ("ListUnits", "Get", ...), in order.
  std::vector<std::string> calls() const;

 private:
  void start();
  void stop();
  void serve();
  static int record(sd_bus_message* message, void* self, sd_bus_error* error);

  Options options_;
  std::unique_ptr<PrivateBus> bus_daemon_;
  std::string address_;
  sd_bus* bus_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vrl::testing
