/*
 * Tests read_link_details against a fake machine root built in a temporary folder: sysfs device
 * folders with speed files, class/net symlinks to them, procfs disable_ipv6 switches and one udev
 * data file. SetUp builds the whole tree first and only then redirects host paths below it through
 * a scoped_host_paths kept in an optional, so TearDown can end the redirect before it deletes the
 * tree. fake_driver answers the driver query for eth0 and vrl-a and returns false for any other
 * name. Each expectation is tagged with the link name, so a failing row shows which one.
 */
#include "platform/link_details.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/host_paths.h"
#include "platform/testing/temp_paths.h"

namespace vrl::platform {
namespace {

namespace fs = std::filesystem;

// A fake root: sys/devices holding one real and one virtual link, their
// class/net links, udev data and procfs switches.
class LinkDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = vrl::testing::temp_pattern("vrl_link_details_");
    // mkdtemp fills the pattern in place with the folder it created, so pattern holds the real
    // path afterwards; null means no folder was made, and the assertion ends SetUp there.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    add_link("eth0", "devices/pci0000:00/0000:00:1f.6/net/eth0", "1000", "0");
    add_link("vrl-a", "devices/virtual/net/vrl-a", "10000", "1");
    // A negative speed file; the case table expects speed 0 for odd0.
    add_link("odd0", "devices/virtual/net/odd0", "-1", "0");
    fs::create_directories(root_ / "run/udev/data");
    // Named after eth0's index 2 in the cases. Both model keys are present so the first case shows
    // ID_MODEL_FROM_DATABASE winning over ID_MODEL.
    std::ofstream(root_ / "run/udev/data/n2")
        << "I:123\nE:ID_MODEL_FROM_DATABASE=Ethernet Connection I219-LM\n"
           "E:ID_MODEL=fallback\n";
    machine_.emplace(current_host_paths()->below(root_.string()));
  }
  void TearDown() override {
    // The redirect must end before remove_all takes the tree it points into.
    machine_.reset();
    fs::remove_all(root_);
  }

  void add_link(const std::string& name, const std::string& device, const std::string& speed,
                const std::string& ipv6_disabled) {
    fs::create_directories(root_ / "sys" / device);
    std::ofstream(root_ / "sys" / device / "speed") << speed << "\n";
    fs::create_directories(root_ / "sys/class/net");
    // The link target is relative to sys/class/net, so
    // "../../devices/pci0000:00/0000:00:1f.6/net/eth0" resolves to
    // root/sys/devices/pci0000:00/0000:00:1f.6/net/eth0, as sysfs lays it out.
    fs::create_symlink("../../" + device, root_ / "sys/class/net" / name);
    fs::create_directories(root_ / "proc/sys/net/ipv6/conf" / name);
    std::ofstream(root_ / "proc/sys/net/ipv6/conf" / name / "disable_ipv6")
        << ipv6_disabled << "\n";
  }

  fs::path root_;
  std::optional<scoped_host_paths> machine_;
};

bool fake_driver(const std::string& name, std::string& driver, std::string& version) {
  if (name != "eth0" && name != "vrl-a") return false;
  driver = name == "eth0" ? "e1000e" : "veth";
  version = name == "eth0" ? "6.1.0" : "1.0";
  return true;
}

TEST_F(LinkDetailsTest, RealAndVirtualLinks) {
  struct Case {
    const char* name;
    std::uint32_t index;
    const char* alias;
    const char* kind;
    const char* description;
    bool is_virtual;
    const char* driver;
    std::uint64_t speed;
    bool ipv6_disabled;
  };
  // Speed is read in Mb/s and expected in bits per second: 1000 gives 1'000'000'000. An alias
  // replaces the udev model as the description, and a kind does so when there is no model. gone0
  // has no files at all, yet expects ipv6_disabled true.
  const Case cases[] = {
      {"eth0", 2, "", "", "Ethernet Connection I219-LM", false, "e1000e", 1'000'000'000, false},
      {"eth0", 2, "uplink", "", "uplink", false, "e1000e", 1'000'000'000, false},
      {"vrl-a", 5, "", "veth", "veth", true, "veth", 10'000'000'000, true},
      {"odd0", 6, "", "bridge", "bridge", true, "", 0, false},
      {"gone0", 7, "", "", "", false, "", 0, true},
      {"..", 8, "", "", "", false, "", 0, false},
  };
  for (const auto& c : cases) {
    const auto d = read_link_details(c.name, c.index, c.alias, c.kind, fake_driver);
    EXPECT_EQ(d.description, c.description) << c.name;
    EXPECT_EQ(d.is_virtual, c.is_virtual) << c.name;
    EXPECT_EQ(d.driver, c.driver) << c.name;
    EXPECT_EQ(d.speed, c.speed) << c.name;
    EXPECT_EQ(d.ipv6_disabled, c.ipv6_disabled) << c.name;
  }
}

TEST_F(LinkDetailsTest, UdevModelFallsBackAndSpeedRejectsNoise) {
  // Truncating leaves only ID_MODEL, so the model must come from the fallback key.
  std::ofstream(root_ / "run/udev/data/n2", std::ios::trunc) << "E:ID_MODEL=Plain model\n";
  // Twenty nines exceed UINT64_MAX (18446744073709551615), so the value cannot be parsed and the
  // speed must read as 0.
  std::ofstream(root_ / "sys/devices/pci0000:00/0000:00:1f.6/net/eth0/speed", std::ios::trunc)
      << "99999999999999999999\n";
  const auto d = read_link_details("eth0", 2, "", "", fake_driver);
  EXPECT_EQ(d.model, "Plain model");
  EXPECT_EQ(d.description, "Plain model");
  EXPECT_EQ(d.driver_version, "6.1.0");
  EXPECT_EQ(d.speed, 0u);
}

}  // namespace
}  // namespace vrl::platform
