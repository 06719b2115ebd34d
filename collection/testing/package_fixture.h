// Test helper: a package open in a run of the test's own with its own
// temporary folder (over the engine's progress record), read back by
// Python's zipfile when the test closes it, and a fixture root whose
// absolute paths the package mirrors without their leading "/".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/package_entries.h"
#include "collection/testing/test_run.h"
#include "core/testing/temp_folder.h"

namespace vrl::testing {

// The entry names, sorted.
inline std::vector<std::string> EntryNames(const PackageEntries& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

class PackageFixture : public ::testing::Test {
 protected:
  PackageFixture() { openPackage(); }
  ~PackageFixture() override { support_fwk::CloseAllArchives(); }

  // A new empty package in a new run in place of the last ones; no name is
  // taken yet.
  void openPackage() {
    if (run_) support_fwk::CloseAllArchives();
    run_.reset();
    support_fwk::ForgetArchiveNamesForTesting();
    // The engine's own record, as a generation has: TerminateSupport
    // reaches the fixture's run.
    run_.emplace(TestRun::EngineRecord{}, package_.mkdir("work"));
    ::unlink(package_.native("package.zip").c_str());
    run_->OpenPackage(package_.path("package.zip"));
  }

  // Closes the package; its entries with the fixture root's mirror folder
  // taken off their names. With `belowRoot` every entry must lie below
  // that folder.
  PackageEntries closePackage(bool belowRoot = true) {
    support_fwk::CloseAllArchives();
    PackageEntries entries =
        read_package_entries(package_.native("package.zip"), package_.native("list"));
    const std::string mirror = root_.native().substr(1) + "/";
    for (auto& entry : entries) {
      if (belowRoot) {
        EXPECT_EQ(entry.first.rfind(mirror, 0), 0u) << entry.first << " lies outside the root";
      }
      if (entry.first.rfind(mirror, 0) == 0) entry.first.erase(0, mirror.size());
    }
    return entries;
  }

  // The run the package belongs to, with its own progress record.
  const support_fwk::RunContext& runContext() const { return run_->run(); }
  support_fwk::SupportEngineState& runState() { return run_->state(); }

  // What the run's temporary folder still holds.
  bool workIsEmpty() const {
    std::error_code ignored;
    return std::filesystem::is_empty(package_.native("work"), ignored);
  }

  TempFolder package_;
  TempFolder root_;
  std::optional<TestRun> run_;
};

}  // namespace vrl::testing
