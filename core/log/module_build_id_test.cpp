#include "core/log/module_build_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/testing/child_output.h"
#include "core/text.h"

namespace vrl::log {
namespace {

TEST(ModuleBuildId, IsTheBuildIdReadelfPrintsForThisExecutable) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto readelf = testing::run_child("readelf -n '" + self + "' 2>/dev/null");
  std::string expected;
  for (const std::string& line : readelf.lines) {
    const auto at = line.find("Build ID: ");
    if (at != std::string::npos) expected = line.substr(at + 10);
  }
  if (readelf.status != 0 || expected.empty()) GTEST_SKIP() << "readelf -n shows no build ID";

  const build_identity& id = module_build_id();
  ASSERT_EQ(id.status, build_identity::kFound);
  ASSERT_EQ(id.identity_length, 20);
  EXPECT_EQ(to_utf8(bytes_to_hex(id.identity, id.identity_length, true)), expected);
  EXPECT_EQ(std::string(id.path, id.path_length), self);
  EXPECT_EQ(id.path[id.path_length], '\0');
}

TEST(ModuleBuildId, IsComputedOnce) {
  EXPECT_EQ(&module_build_id(), &module_build_id());
  EXPECT_EQ(module_build_id().identity, module_build_id().identity);
}

}  // namespace
}  // namespace vrl::log
