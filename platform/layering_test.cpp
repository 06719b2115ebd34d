// The platform layer lies beneath every subsystem: its own sources include
// nothing but the platform's headers and the system's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/testing/source_dir.h"

namespace vrl::platform {
namespace {

// The match runs over the path relative to platform/, so anything under a testing folder and any
// file whose name contains "_test." or "_test_" is left out of the scan.
bool isTest(const std::string& name) {
  return name.find("_test.") != std::string::npos || name.find("_test_") != std::string::npos ||
         name.find("testing") != std::string::npos;
}

TEST(PlatformLayer, ItsSourcesIncludeNothingAboveIt) {
  namespace fs = std::filesystem;
  const fs::path folder = vrl::testing::source_dir() / "platform";
  // Captures the first folder of a quoted include that has a slash; angle-bracket includes and
  // quoted names without a folder never match, so they pass.
  const std::regex include(R"re(^\s*#\s*include\s*"([^"/]+)/)re");
  std::vector<std::string> found;
  int sources = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp") ||
        isTest(fs::relative(entry.path(), folder).string()))
      continue;
    ++sources;
    std::ifstream in(entry.path());
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, match, include) && match[1] != "platform")
        found.push_back(fs::relative(entry.path(), folder).string() + ": " + line);
    }
  }
  // The floor catches a source_dir pointing at the wrong or an empty folder, which would otherwise
  // pass with nothing found.
  EXPECT_GT(sources, 20);
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace vrl::platform
