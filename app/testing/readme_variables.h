// The environment variables README.md's tables list, for the tests that keep
// the program to them: the names in backticks in the first cell of each row
// of the first table below a heading.
#pragma once

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "core/testing/source_dir.h"

namespace vrl::testing {

// Each name with whether its row says it is read by tests alone (its second
// cell begins "tests only" or "test programs only"); empty when the heading
// or its table is missing.
inline std::map<std::string, bool> ReadmeVariables(const std::string& heading) {
  std::ifstream in(source_dir() / "README.md");
  static const std::regex row(R"(^\|([^|]*)\|\s*([^|]*)\|)");
  static const std::regex name("`([A-Za-z_][A-Za-z0-9_()]*\\*?)`");
  std::map<std::string, bool> listed;
  bool below = false;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (!below) {
      below = line == heading;
      continue;
    }
    std::smatch cells;
    if (!std::regex_search(line, cells, row)) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    const std::string effect = cells[2];
    const bool testsOnly =
        effect.starts_with("tests only") || effect.starts_with("test programs only");
    const std::string first = cells[1];
    for (std::sregex_iterator n(first.begin(), first.end(), name), end; n != end; ++n)
      listed[(*n)[1]] = testsOnly;
  }
  return listed;
}

}  // namespace vrl::testing
