// Test helper: a support package read back by Python's zipfile (an
// independent reader, which also checks every entry's CRC), entry name and
// content in the order it lists them, after Info-ZIP's "unzip -t" has
// passed the package.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/child_output.h"

namespace vrl::testing {

using PackageEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Reads the closed archive `zip` (its integrity checked); `scratch` is a
// file the listing goes through. A failure is a test failure.
inline PackageEntries ReadPackage(const std::string& zip, const std::string& scratch) {
  if (run_child("command -v python3 >/dev/null 2>&1 && command -v unzip >/dev/null 2>&1").status !=
      0)
    ADD_FAILURE() << "python3 and unzip are needed (scripts/install-deps.sh installs them)";
  // Written to a file: the lines are longer than the child reader takes.
  const auto run = run_child(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "out = open(sys.argv[2], \"w\")\n"
      "for i in z.infolist(): print(i.filename.encode().hex(), z.read(i).hex(), file=out)' '" +
      zip + "' '" + scratch + "'");
  EXPECT_EQ(run.status, 0);
  PackageEntries entries;
  std::ifstream in(scratch);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    entries.emplace_back(FromHex(line.substr(0, blank)), FromHex(line.substr(blank + 1)));
  }
  // unzip only warns about an archive without entries.
  if (!entries.empty()) {
    EXPECT_EQ(run_child("unzip -tqq '" + zip + "' >/dev/null 2>&1").status, 0) << zip;
  }
  return entries;
}

}  // namespace vrl::testing
