#include "netenv/monitor/internal/link_namer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/host_paths.h"
#include "platform/netlink_identity.h"

namespace vrl::nevo::internal {
namespace {

namespace nl = platform::netlink;

nl::link_row link(std::uint32_t index, bool deleted = false) {
  nl::link_row row;
  row.index = index;
  row.name = "vrl-" + std::to_string(index);
  row.arphrd = 1;  // ARPHRD_ETHER
  row.deleted = deleted;
  return row;
}

class LinkNamer : public ::testing::Test {
 protected:
  const platform::scoped_host_paths machine_{
      platform::current_host_paths()->below("/nonexistent-root-of-the-test")};
  std::vector<nl::link_row> kernel;
  int reads = 0;
  link_namer names{{}, [this](std::uint32_t index, nl::link_row& out) {
                     ++reads;
                     for (const auto& row : kernel) {
                       if (row.index != index) continue;
                       out = row;
                       return 0;
                     }
                     return ENODEV;
                   }};
};

TEST_F(LinkNamer, KeepsTheLiveLinksAndABoundedMemoryOfTheGoneOnes) {
  // Links come and go by the thousand, as a storm makes them.
  for (std::uint32_t index = 10; index < 2010; ++index) {
    EXPECT_EQ(names.luid(link(index)), nl::interface_luid(nl::kIfTypeEthernet, index));
    names.luid(link(index, true));
  }
  EXPECT_EQ(names.remembered(), link_namer::kGoneMemory);
  // The last ones gone still name their late routes and addresses, unasked.
  EXPECT_EQ(names.luid(2009u), nl::interface_luid(nl::kIfTypeEthernet, 2009));
  EXPECT_EQ(reads, 0);
  // A full reading forgets what it does not list.
  kernel = {link(1), link(2)};
  for (const auto& row : kernel) names.luid(row);
  names.luid(link(3));
  names.live(kernel);
  EXPECT_EQ(names.remembered(), link_namer::kGoneMemory + 2);
  // An index never seen is asked from the kernel, alone.
  kernel.push_back(link(4));
  EXPECT_EQ(names.luid(4u), nl::interface_luid(nl::kIfTypeEthernet, 4));
  EXPECT_EQ(names.luid(4u), nl::interface_luid(nl::kIfTypeEthernet, 4));
  EXPECT_EQ(names.luid(99999u), 0u);
  EXPECT_EQ(reads, 2);
  // A link read again that is gone goes to the memory of the gone ones.
  kernel = {link(1)};
  nl::link_row row;
  EXPECT_EQ(names.read(2, row), ENODEV);
  EXPECT_EQ(names.luid(2u), nl::interface_luid(nl::kIfTypeEthernet, 2));
  EXPECT_EQ(reads, 3);
}

TEST_F(LinkNamer, ARenamedIndexIsAnotherLink) {
  auto first = link(5);
  const win::GUID before = names.guid(first);
  auto renamed = first;
  renamed.name = "vrl-other";
  EXPECT_NE(names.guid(renamed), before);
  EXPECT_EQ(names.guid(renamed), names.guid(renamed));
  // The alias is taken from every row; the rest of the description stays.
  renamed.kind = "veth";
  EXPECT_EQ(names.details(renamed).description, "veth");
  renamed.alias = "uplink";
  EXPECT_EQ(names.details(renamed).description, "uplink");
}

}  // namespace
}  // namespace vrl::nevo::internal
