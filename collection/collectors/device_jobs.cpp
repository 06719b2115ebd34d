/*
 * Turns each device from platform::list_sys_devices into a DeviceEntry of wide strings, then into
 * the item tree. CollectInstalledDevices adds one folder per device, named by its instance id,
 * with four text leaves. RegisterDeviceJobs binds CollectInstalledDevices to the job
 * installedDevices. The driver, instance id and subsystem are converted with path_to_wide; the two
 * names and the modalias are converted from UTF-8.
 */
#include "collection/collectors/device_jobs.h"

#include <memory>

#include "collection/collectors/internal/append_node.h"
#include "collection/engine/dispatch_tables.h"
#include "collection/engine/run_context.h"
#include "platform/sys_devices.h"
#include "platform/unicode.h"

namespace vrl::systools {

std::vector<DeviceEntry> EnumerateDevices() {
  std::vector<DeviceEntry> entries;
  for (const platform::sys_device& device : platform::list_sys_devices()) {
    DeviceEntry entry;
    entry.service = unicode::path_to_wide(device.driver);
    entry.friendly_name = unicode::utf8_to_wide(device.friendly_name);
    entry.device_description = unicode::utf8_to_wide(device.description);
    entry.instance_id = unicode::path_to_wide(device.instance_id);
    entry.class_name = unicode::path_to_wide(device.subsystem);
    entry.hardware_id = unicode::utf8_to_wide(device.modalias);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vrl::systools

namespace vrl::support_fwk {

int CollectInstalledDevices(cNode* folder) {
  // A null folder returns 0 before any device is read.
  if (folder == nullptr) return 0;
  for (const systools::DeviceEntry& device : systools::EnumerateDevices()) {
    cFolder& node = internal::AppendNode<cFolder>(*folder, device.instance_id);
    // Pointers into device, which lives through this iteration. The array's order is the order of
    // the leaves in the folder.
    const std::pair<const wchar_t*, const std::wstring*> leaves[] = {
        {L"Device description", &device.device_description},
        {L"Class of a device", &device.class_name},
        {L"Friendly name", &device.friendly_name},
        {L"Hardware ID", &device.hardware_id},
    };
    for (const auto& [name, text] : leaves) internal::AppendNode<cLeaf>(node, name).SetText(*text);
  }
  return 0;
}

void RegisterDeviceJobs(DispatchTables& tables) {
  // The job drops CollectInstalledDevices' result, which is 0 on both of its paths.
  tables.AddJob(L"installedDevices", JobFolder::Item,
                [](const RunContext&, cNode* folder) { CollectInstalledDevices(folder); });
}

}  // namespace vrl::support_fwk
