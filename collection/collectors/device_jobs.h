// The present devices (vrl::systools::EnumerateDevices) and the job
// "installedDevices" that lists them in the item tree. Any thread for the
// query; the job runs on the plan interpreter's thread.
#pragma once

#include <string>
#include <vector>

#include "collection/engine/item_tree.h"

namespace vrl::systools {

// The device properties the collectors show, mapped from sysfs and udev:
// service = the bound driver, device instance id = the device's path below
// /sys/devices, class = its subsystem, hardware id = its modalias, the two
// names from udev's hardware database. Missing ones are empty.
struct DeviceEntry {
  std::wstring service;
  std::wstring friendly_name;
  std::wstring device_description;
  std::wstring instance_id;
  std::wstring class_name;
  std::wstring hardware_id;
};

// Sorted by bus, then device name; empty when sysfs cannot be read.
// Read from the host's /sys and /run/udev (platform/host_paths.h).
std::vector<DeviceEntry> EnumerateDevices();

}  // namespace vrl::systools

namespace vrl::support_fwk {

class DispatchTables;

// Appends one folder per device, named by its instance id, with the text
// leaves "Device description", "Class of a device", "Friendly name" and
// "Hardware ID" (empty text for a missing property). 0; 0 for no folder.
int CollectInstalledDevices(cNode* folder);

// Registers the job "installedDevices" (the item's folder).
void RegisterDeviceJobs(DispatchTables& tables);

}  // namespace vrl::support_fwk
