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

}  // namespace
}  // namespace vrl::testing
