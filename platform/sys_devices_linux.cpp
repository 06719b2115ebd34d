/*
 * Builds the device list by walking the devices entries of each bus folder under the host's sys
 * tree. Each entry is resolved to its real folder below sys/devices, then its subsystem and driver
 * links and its modalias attribute are read. udev's record, found by a name derived from the
 * device, supplies the description and friendly name. Anything unreadable leaves a field empty or
 * the entry out, and the list is sorted once at the end.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/folder_names.h"
#include "platform/host_paths.h"
#include "platform/small_file.h"
#include "platform/sys_devices.h"

namespace vrl::platform {
namespace {

namespace fs = std::filesystem;

// Caps read_small_file: 4096 bytes for a sysfs attribute and 1 MiB (1 << 20) for a udev record.
constexpr std::size_t attribute_limit = 4096;
constexpr std::size_t record_limit = 1 << 20;

std::string link_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  // A missing or unreadable link gives an empty string, which is how an unbound device ends up
  // with no driver.
  return ec ? std::string() : target.filename().string();
}

std::string attribute(const fs::path& file) {
  std::string text;
  if (read_small_file(file.string(), attribute_limit, text) != 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// udev names its record by the device number ("b8:0", "c4:64"), the
// interface index of a network device ("n2"), or subsystem and name.
std::string udev_record_name(const fs::path& dir, const sys_device& device) {
  // Net is checked first: a network device whose ifindex is 2 gets "n2" even when it has a dev
  // attribute.
  if (device.subsystem == "net") {
    const std::string index = attribute(dir / "ifindex");
    if (!index.empty()) return "n" + index;
  }
  const std::string number = attribute(dir / "dev");
  // A dev of "189:1" in a non-block subsystem gives "c189:1", and "8:0" under block gives "b8:0".
  if (!number.empty()) return (device.subsystem == "block" ? "b" : "c") + number;
  // Without a device number, a PCI device gets a name such as "+pci:0000:00:1f.2".
  return "+" + device.subsystem + ":" + device.name;
}

}  // namespace

std::vector<sys_device> list_sys_devices() {
  std::vector<sys_device> devices;
  const auto host = current_host_paths();
  std::error_code ec;
  // Resolving the root as well makes the comparison at the relative step run between two real
  // paths. A missing devices folder gives an empty list.
  const fs::path devices_root = fs::canonical(host->sys + "/devices", ec);
  if (ec) return devices;
  const fs::path buses = fs::path(host->sys) / "bus";
  for (const std::string& bus : sorted_folder_names(buses.string())) {
    const fs::path listed = buses / bus / "devices";
    for (const std::string& name : sorted_folder_names(listed.string())) {
      std::error_code resolve_ec;
      const fs::path dir = fs::canonical(listed / name, resolve_ec);
      if (resolve_ec) continue;
      const fs::path relative = dir.lexically_relative(devices_root);
      // An empty relative path, meaning the devices root itself, or a leading "..", meaning
      // outside it, leaves the entry out.
      if (relative.empty() || *relative.begin() == "..") continue;
      sys_device device;
      device.bus = bus;
      device.name = name;
      device.instance_id = relative.string();
      device.subsystem = link_name(dir / "subsystem");
      device.driver = link_name(dir / "driver");
      device.modalias = attribute(dir / "modalias");
      std::string record;
      if (read_small_file(host->udev + "/data/" + udev_record_name(dir, device), record_limit,
                          record) == 0) {
        std::string model, vendor;
        const bool has_model = find_udev_property(record, "ID_MODEL_FROM_DATABASE", model);
        // ID_MODEL_FROM_DATABASE wins. Otherwise find_udev_property writes ID_MODEL straight into
        // description.
        if (has_model || find_udev_property(record, "ID_MODEL", device.description)) {
          if (has_model) device.description = model;
        }
        // The friendly name needs both database names: "Intel Corporation" and "SATA Controller"
        // give "Intel Corporation SATA Controller".
        if (has_model && find_udev_property(record, "ID_VENDOR_FROM_DATABASE", vendor)) {
          device.friendly_name = vendor + " " + model;
        }
      }
      devices.push_back(std::move(device));
    }
  }
  // A final sort by bus, then name, makes the order the header promises independent of the order
  // of the walk.
  std::sort(devices.begin(), devices.end(), [](const sys_device& a, const sys_device& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.name < b.name;
  });
  return devices;
}

}  // namespace vrl::platform
