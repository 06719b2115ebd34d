// What a test process (testing/test_process.cpp) leaves in the suite's
// temporary folders: nothing when it is killed, as CTest kills a test past
// its time limit; what it left when it ends, so that the suite names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/temp_paths.h"
#include "testing/test_process_probe.h"

namespace vrl::testing {
namespace {

TEST(TestProcess, AKilledTestLeavesNothingInTheTemporaryFolders) {
  const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
  ASSERT_FALSE(temp.path().empty());
  ASSERT_FALSE(memory.path().empty());
  TestProcessProbe probe(temp.path(), memory.path(), {"hold"});
  ASSERT_TRUE(probe.ready());
  // Its files are in folders of its own, one in each.
  EXPECT_EQ(entries_below(temp.path()).size(), 2u);
  EXPECT_EQ(entries_below(memory.path()).size(), 2u);
  probe.kill();
  EXPECT_TRUE(comes_true([&] {
    return entries_below(temp.path()).empty() && entries_below(memory.path()).empty();
  })) << entries_below(temp.path()).size()
      << " entries left";
}

TEST(TestProcess, ATestThatEndsLeavesWhatItLeftForTheSuiteToName) {
  struct Case {
    const char* mode;
    std::size_t left;  // entries in each folder
  } const cases[] = {{"clean", 0}, {"leave", 2}};
  for (const auto& c : cases) {
    const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
    TestProcessProbe probe(temp.path(), memory.path(), {c.mode});
    ASSERT_TRUE(probe.ready()) << c.mode;
    EXPECT_EQ(probe.wait(), 0) << c.mode;
    // Its own folders go as it ends, when they are empty.
    EXPECT_EQ(entries_below(temp.path()).size(), c.left) << c.mode;
    EXPECT_EQ(entries_below(memory.path()).size(), c.left) << c.mode;
  }
}

}  // namespace
}  // namespace vrl::testing
