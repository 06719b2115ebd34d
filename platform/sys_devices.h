// The present devices as sysfs lists them on its buses, with the names udev
// keeps for them, read from the host's /sys and /run/udev (host_paths.h;
// tests point them at a fake tree). Nothing here throws; what cannot be
// read is empty. Any thread.
#pragma once

#include <string>
#include <vector>

namespace vrl::platform {

struct sys_device {
  std::string bus;          // the bus folder under sys/bus
  std::string name;         // the device's entry there, such as "0000:00:1f.2"
  std::string instance_id;  // its path below sys/devices, such as "pci0000:00/0000:00:1f.2"
  std::string subsystem;    // the last part of the "subsystem" link
  std::string driver;       // the last part of the "driver" link; empty when unbound
  std::string modalias;     // the "modalias" attribute, without its line end
  // From udev's record of the device: ID_MODEL_FROM_DATABASE, else
  // ID_MODEL; and ID_VENDOR_FROM_DATABASE then ID_MODEL_FROM_DATABASE,
  // joined by a blank, when both are known.
  std::string description;
  std::string friendly_name;
};

// Every entry of /sys/bus/*/devices, sorted by bus, then name. An entry that
// does not lead into /sys/devices is left out.
std::vector<sys_device> list_sys_devices();

}  // namespace vrl::platform
