/*
 * Checks name_based_guid against a published version 5 UUID. It pins adapter_guid to fixed GUIDs
 * for address-based and name-based names. It also checks that read_machine_id reads only a file's
 * first line.
 */
#include "netenv/adapter_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "netenv/id_text.h"
#include "platform/testing/temp_paths.h"

namespace vrl::nevo {
namespace {

constexpr char kMachine[] = "0123456789abcdef0123456789abcdef";

TEST(AdapterIdentity, NameBasedGuidIsRfc4122Version5) {
  // The RFC's DNS namespace and a name whose UUID is widely published.
  const win::GUID dns = {
      0x6BA7B810, 0x9DAD, 0x11D1, {0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8}};
  EXPECT_EQ(guid_to_string(name_based_guid(dns, "python.org")),
            "{886313E1-3B8A-5372-9B90-0C9AEE199E5D}");
}

TEST(AdapterIdentity, GoldenGuidsByAddressElseByName) {
  const std::uint8_t six[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  // permanent holds six bytes; none is default-constructed and takes the interface-name path.
  const ip::macaddr_lite permanent(six, 6);
  const ip::macaddr_lite none;
  struct Case {
    const char* machine;
    const ip::macaddr_lite* address;
    const char* name;
    const char* guid;
  };
  // The last case shows that an empty machine id still yields a GUID, built from the name alone.
  const Case cases[] = {
      {kMachine, &permanent, "eth0", "{FC7FB414-7062-5617-BFAD-8561A8D45381}"},
      // The address decides: a renamed device keeps its GUID.
      {kMachine, &permanent, "enp3s0", "{FC7FB414-7062-5617-BFAD-8561A8D45381}"},
      {kMachine, &none, "eth0", "{B1A17592-CD8E-5037-A2B7-51026B4B850C}"},
      {"", &none, "eth0", "{7420CDF1-D32F-566A-8A75-E8F0EFBFB003}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guid_to_string(adapter_guid(c.machine, *c.address, c.name)), c.guid) << c.name;
  }
  // Without an address the interface name decides the GUID; with one, the machine id still changes
  // it.
  EXPECT_NE(adapter_guid(kMachine, none, "eth1"), adapter_guid(kMachine, none, "eth0"));
  EXPECT_NE(adapter_guid("another", permanent, "eth0"), adapter_guid(kMachine, permanent, "eth0"));
}

TEST(AdapterIdentity, MachineIdIsTheFirstLineOrEmpty) {
  const vrl::testing::ScratchFolder scratch("vrl_machine_id_");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path folder = scratch.path();
  // A second line is written to show that only the first is returned.
  std::ofstream(folder / "machine-id") << kMachine << "\nextra\n";
  EXPECT_EQ(read_machine_id((folder / "machine-id").string()), kMachine);
  // A missing file yields an empty string rather than throwing.
  EXPECT_EQ(read_machine_id((folder / "missing").string()), "");
}

}  // namespace
}  // namespace vrl::nevo
