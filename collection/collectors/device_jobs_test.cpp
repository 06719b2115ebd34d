// Devices from a fake sysfs and udev database.
#include "collection/collectors/device_jobs.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/host_paths.h"
#include "platform/testing/hardware_test_support.h"

namespace vrl::support_fwk {
namespace {

using platform::testing::fake_root;

// Makes one "name=value" line per child, with an empty name or "?" for a missing part. The cast
// holds because CollectInstalledDevices puts only leaves in a device's folder.
std::vector<std::wstring> texts(const cNode& device) {
  std::vector<std::wstring> lines;
  for (const auto& leaf : device.Children()) {
    lines.push_back(leaf->ShortDesc().value_or(L"") + L"=" +
                    static_cast<const cLeaf&>(*leaf).FormatValue().value_or(L"?"));
  }
  return lines;
}

TEST(InstalledDevices, FromSysfsAndUdev) {
  fake_root root;
  // The bound SATA controller has a modalias, the pci subsystem, the ahci driver, and a udev
  // record named by "+", its bus and its address, giving vendor and model.
  const std::string sata = "sys/devices/pci0000:00/0000:00:1f.2";
  root.write(sata + "/modalias", "pci:v00008086d00002922sv0sd0bc01sc06i01\n");
  root.link(sata + "/subsystem", "sys/bus/pci");
  root.link(sata + "/driver", "sys/bus/pci/drivers/ahci");
  root.link("sys/bus/pci/devices/0000:00:1f.2", sata);
  root.write("run/udev/data/+pci:0000:00:1f.2",
             "I:1\nE:ID_VENDOR_FROM_DATABASE=Intel Corporation\n"
             "E:ID_MODEL_FROM_DATABASE=SATA Controller\n");
  // Unbound, without modalias or record.
  const std::string video = "sys/devices/pci0000:00/0000:00:02.0";
  root.write(video + "/vendor", "0x8086\n");
  root.link(video + "/subsystem", "sys/bus/pci");
  root.link("sys/bus/pci/devices/0000:00:02.0", video);
  // A character device: its record is named by its number.
  const std::string stick = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  // The dev number 189:1 names the record c189:1. Its ID_MODEL alone gives a description and
  // leaves the friendly name empty.
  root.write(stick + "/dev", "189:1\n");
  root.link(stick + "/subsystem", "sys/bus/usb");
  root.link(stick + "/driver", "sys/bus/usb/drivers/usb");
  root.link("sys/bus/usb/devices/1-1", stick);
  root.write("run/udev/data/c189:1", "E:ID_MODEL=Stick\n");
  // Outside sys/devices: left out.
  root.write("elsewhere/x", "");
  // This bus link leads out of sys/devices, so its device is not listed: three children, not four.
  root.link("sys/bus/acpi/devices/bogus", "elsewhere");

  cFolder item;
  // Held in an optional so that emplace can point the host paths at another root later in the
  // test.
  std::optional<platform::scoped_host_paths> machine(
      std::in_place, platform::current_host_paths()->below(root.path()));
  EXPECT_EQ(CollectInstalledDevices(&item), 0);
  // The two pci devices come first, ordered by name with 02.0 before 1f.2, then the usb stick.
  ASSERT_EQ(item.Children().size(), 3u);
  EXPECT_EQ(item.Children()[0]->ShortDesc(), L"pci0000:00/0000:00:02.0");
  EXPECT_EQ(texts(*item.Children()[0]),
            (std::vector<std::wstring>{L"Device description=", L"Class of a device=pci",
                                       L"Friendly name=", L"Hardware ID="}));
  EXPECT_EQ(item.Children()[1]->ShortDesc(), L"pci0000:00/0000:00:1f.2");
  // The friendly name joins vendor and model with a blank, the description is the model alone, and
  // the modalias becomes the hardware ID.
  EXPECT_EQ(
      texts(*item.Children()[1]),
      (std::vector<std::wstring>{L"Device description=SATA Controller", L"Class of a device=pci",
                                 L"Friendly name=Intel Corporation SATA Controller",
                                 L"Hardware ID=pci:v00008086d00002922sv0sd0bc01sc06i01"}));
  EXPECT_EQ(item.Children()[2]->ShortDesc(), L"pci0000:00/0000:00:14.0/usb1/1-1");
  EXPECT_EQ(texts(*item.Children()[2])[0], L"Device description=Stick");
  EXPECT_EQ(texts(*item.Children()[2])[2], L"Friendly name=");

  const auto entries = systools::EnumerateDevices();
  ASSERT_EQ(entries.size(), 3u);
  // The entries keep the same order: [0] is the unbound video device with an empty service, [1]
  // the SATA controller with its driver's name.
  EXPECT_EQ(entries[1].service, L"ahci");
  EXPECT_EQ(entries[0].service, L"");

  cFolder none;
  // A root without sysfs gives no devices and still returns 0.
  machine.emplace(platform::current_host_paths()->below(root.path() + "/nowhere"));
  EXPECT_EQ(CollectInstalledDevices(&none), 0);
  EXPECT_TRUE(none.Children().empty());
  // The fake root is restored before the null-folder call, which returns 0 without reading
  // anything.
  machine.emplace(platform::current_host_paths()->below(root.path()));
  EXPECT_EQ(CollectInstalledDevices(nullptr), 0);
}

TEST(InstalledDevices, RealMachineListsItsBuses) {
  // Whatever the machine has: every entry leads into /sys/devices.
  for (const auto& device : systools::EnumerateDevices()) {
    EXPECT_FALSE(device.instance_id.empty());
    // Instance ids are paths below /sys/devices, so none may climb out of it with ../.
    EXPECT_NE(device.instance_id.substr(0, 3), L"../");
  }
}

}  // namespace
}  // namespace vrl::support_fwk
