/*
 * Checks that the client reaches one linked module that is loaded and cannot be unloaded, and that
 * a factory set through the test hook builds the process module's notifiers until an empty one
 * resets the hook.
 */
#include "netenv/module/nevo_module_client.h"

#include <gtest/gtest.h>

#include <memory>

#include "netenv/monitor/testing/fake_notifier.h"

namespace vrl::nevo {
namespace {

TEST(NevoModuleClientTest, TheClientReachesTheOneLinkedModule) {
  EXPECT_STREQ(nevo_module_interface::library_file(), "nevo.dll");
  const auto first = nevo_module_interface::get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(nevo_module_interface::get(), first);
  EXPECT_TRUE(nevo_module_interface().is_loaded());
  EXPECT_FALSE(nevo_module_interface().unload());
}

TEST(NevoModuleClientTest, TheProcessModuleBuildsNotifiersWithTheFactoryATestSets) {
  int made = 0;
  set_process_notifier_factory_ForTesting(
      [&made](std::shared_ptr<log::ILogger>,
              log::trace_channel*) -> std::unique_ptr<adapter_network_event_notifier_intf> {
        ++made;
        return std::make_unique<testing::FakeNotifier>();
      });
  // The notifier dies at the end of each round, so round 2 builds a new one and made goes from 1
  // to 2, even though the first was started.
  for (int round = 1; round <= 2; ++round) {
    const auto notifier = nevo_module_interface::get()->get_notifier();
    notifier->start();
    EXPECT_EQ(nevo_module_interface::get()->get_notifier(), notifier);
    EXPECT_EQ(made, round);
  }
  // Restores the system builder so later tests in the process get the real notifier.
  set_process_notifier_factory_ForTesting({});
}

}  // namespace
}  // namespace vrl::nevo
