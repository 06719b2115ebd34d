#include "platform/host_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/temp_folder.h"

namespace vrl::platform {
namespace {

TEST(HostPaths, TheEnvironmentGivesThePrefixAndTheRegistryRootAndNothingElse) {
  struct Case {
    const char* prefix;
    const char* registry;
    std::string want_prefix, want_registry;
  };
  const Case cases[] = {
      {nullptr, nullptr, "", ""},
      {"", "", "", ""},
      {"/tmp/fixture", "/tmp/store", "/tmp/fixture", "/tmp/store"},
  };
  for (const Case& c : cases) {
    const vrl::testing::ScopedEnv prefix("VRL_FOLDER_PREFIX", c.prefix);
    const vrl::testing::ScopedEnv registry("VRL_REGISTRY_ROOT", c.registry);
    const host_paths paths = host_paths::from_environment();
    EXPECT_EQ(paths.folder_prefix, c.want_prefix);
    EXPECT_EQ(paths.registry_root, c.want_registry);
    EXPECT_EQ(paths.proc, "/proc");
    EXPECT_EQ(paths.sys, "/sys");
    EXPECT_EQ(paths.udev, "/run/udev");
  }
}

TEST(HostPaths, TheRecordInForceIsReadOnceAndALaterVariableChangesNothing) {
  const std::string before = current_host_paths()->folder_prefix;
  const vrl::testing::ScopedEnv prefix("VRL_FOLDER_PREFIX", before + "/moved-later");
  EXPECT_EQ(current_host_paths()->folder_prefix, before);
}

TEST(HostPaths, ScopesNestAndARecordHandedOutOutlivesItsScope) {
  const auto outside = current_host_paths();
  std::shared_ptr<const host_paths> inner_record;
  {
    const scoped_host_paths machine(outside->below("/tmp/m").with_registry_root("/tmp/r"));
    EXPECT_EQ(current_host_paths()->proc, "/tmp/m/proc");
    EXPECT_EQ(current_host_paths()->sys, "/tmp/m/sys");
    EXPECT_EQ(current_host_paths()->udev, "/tmp/m/run/udev");
    EXPECT_EQ(current_host_paths()->folder_prefix, outside->folder_prefix);
    {
      const scoped_host_paths prefix(current_host_paths()->with_folder_prefix("/tmp/p"));
      inner_record = current_host_paths();
      EXPECT_EQ(inner_record->folder_prefix, "/tmp/p");
      EXPECT_EQ(inner_record->registry_root, "/tmp/r");
      EXPECT_EQ(host_paths_of_machine("")->folder_prefix, "/tmp/p");
      EXPECT_EQ(host_paths_of_machine("/tmp/fake")->proc, "/tmp/fake/proc");
    }
    EXPECT_EQ(current_host_paths()->folder_prefix, outside->folder_prefix);
    EXPECT_EQ(current_host_paths()->registry_root, "/tmp/r");
  }
  EXPECT_EQ(current_host_paths(), outside);
  EXPECT_EQ(inner_record->proc, "/tmp/m/proc");
}

// Readers on other threads see either record whole while a scope comes and
// goes (ThreadSanitizer checks the hand-over).
TEST(HostPaths, ReadersOnOtherThreadsSeeWholeRecords) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto paths = current_host_paths();
      const bool fake = paths->proc == "/tmp/h/proc";
      if (fake != (paths->udev == "/tmp/h/run/udev")) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    const scoped_host_paths machine(current_host_paths()->below("/tmp/h"));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vrl::platform
