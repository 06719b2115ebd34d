// A killed test process (testing/test_process.cpp) leaves no network
// namespace of its labs behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/testing/temp_paths.h"
#include "testing/test_process_probe.h"

namespace vrl::testing {
namespace {

bool namespace_exists(const std::string& name) {
  struct stat info;
  return ::stat(("/run/netns/" + name).c_str(), &info) == 0;
}

TEST(TestProcessRoot, AKilledTestLeavesNoNamespaceOfItsLabs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
  const std::string name = "vrl-probe-" + std::to_string(::getpid());
  {
    TestProcessProbe probe(temp.path(), memory.path(), {"hold", name});
    ASSERT_TRUE(probe.ready());
    EXPECT_TRUE(namespace_exists(name));
    probe.kill();
  }
  const bool gone = comes_true([&] { return !namespace_exists(name); });
  if (!gone) std::system(("ip netns delete " + name + " 2>/dev/null").c_str());
  EXPECT_TRUE(gone);
  EXPECT_TRUE(comes_true([&] { return entries_below(temp.path()).empty(); }));
}

// A test that ended and left a lab: the suite's lookup (testing/left_labs.sh)
// names its namespace, in the folder of the test's own, and removes it.
TEST(TestProcessRoot, TheSuiteRemovesTheNamespaceOfALabATestLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const ScratchFolder temp("vrl-probe-"), memory("vrl-probe-");
  const std::string name = "vrl-probe-" + std::to_string(::getpid());
  {
    TestProcessProbe probe(temp.path(), memory.path(), {"leave", name});
    ASSERT_TRUE(probe.ready());
    EXPECT_EQ(probe.wait(), 0);
  }
  ASSERT_TRUE(namespace_exists(name));
  int status = -1;
  const std::string named = output_of(
      std::string(VRL_TESTING_DIR "/left_labs.sh '") + temp.path() + "' --remove", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(named, name + "\n");
  const bool gone = !namespace_exists(name);
  if (!gone) std::system(("ip netns delete " + name + " 2>/dev/null").c_str());
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vrl::testing
