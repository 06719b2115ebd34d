// The present devices read from a fake sysfs and udev database.
#include "platform/sys_devices.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "platform/host_paths.h"
#include "platform/testing/allocation_failures.h"
#include "platform/testing/hardware_test_support.h"

namespace vrl::platform {
namespace {

// Every field of each device, one line per device.
std::vector<std::string> SysDeviceLines(const std::vector<sys_device>& devices) {
  std::vector<std::string> lines;
  for (const sys_device& d : devices) {
    lines.push_back(d.bus + " " + d.name + " " + d.instance_id + " " + d.subsystem + " " +
                    d.driver + " " + d.modalias + " | " + d.description + " | " + d.friendly_name);
  }
  return lines;
}

// Each listing of a machine of two buses, every allocation in it refused in
// turn (the first, the second, and so on to the last): it throws
// std::bad_alloc, for the job to tell, or gives the whole list. It never
// ends the process, as std::filesystem's directory_iterator does when its
// increment cannot allocate.
TEST(SysDevices, AListingThatMemoryStopsAnywhereThrowsOrIsWhole) {
  if (!vrl::testing::RefusedAllocation::usable()) {
    GTEST_SKIP() << "operator new cannot be replaced here";
  }
  testing::fake_root root;
  const std::string sata = "sys/devices/pci0000:00/0000:00:1f.2";
  root.write(sata + "/modalias", "pci:v00008086d00002922\n");
  root.link(sata + "/subsystem", "sys/bus/pci");
  root.link(sata + "/driver", "sys/bus/pci/drivers/ahci");
  root.link("sys/bus/pci/devices/0000:00:1f.2", sata);
  root.write("run/udev/data/+pci:0000:00:1f.2",
             "E:ID_VENDOR_FROM_DATABASE=Intel Corporation\n"
             "E:ID_MODEL_FROM_DATABASE=SATA Controller\n");
  const std::string stick = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  root.write(stick + "/dev", "189:1\n");
  root.link(stick + "/subsystem", "sys/bus/usb");
  root.link("sys/bus/usb/devices/1-1", stick);
  root.write("run/udev/data/c189:1", "E:ID_MODEL=Stick\n");
  const scoped_host_paths machine(current_host_paths()->below(root.path()));

  const std::vector<std::string> whole = {
      "pci 0000:00:1f.2 pci0000:00/0000:00:1f.2 pci ahci pci:v00008086d00002922 | SATA Controller "
      "| Intel Corporation SATA Controller",
      "usb 1-1 pci0000:00/0000:00:14.0/usb1/1-1 usb   | Stick | ",
  };
  ASSERT_EQ(SysDeviceLines(list_sys_devices()), whole);
  for (std::size_t before = 0;; ++before) {
    SCOPED_TRACE(before);
    const vrl::testing::RefusedAllocation refusal(1, before);
    try {
      const std::vector<sys_device> listed = list_sys_devices();
      if (!refusal.refused()) break;
      EXPECT_EQ(SysDeviceLines(listed), whole);
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(refusal.refused());
    }
  }
}

}  // namespace
}  // namespace vrl::platform
