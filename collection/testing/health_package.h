// Test helper: a package open in a run of the test's own with the run's
// temporary folder, as the health reports find them, and its entries read
// back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/package_reader.h"
#include "collection/testing/test_run.h"
#include "core/testing/temp_folder.h"

namespace vrl::testing {

class HealthPackage {
 public:
  HealthPackage() : run_(freshWorkFolder()) { run_.OpenPackage(folder_.path("package.zip")); }
  ~HealthPackage() { support_fwk::CloseAllArchives(); }
  HealthPackage(const HealthPackage&) = delete;
  HealthPackage& operator=(const HealthPackage&) = delete;

  // Closes the package and reads it.
  PackageEntries closeAndRead() {
    support_fwk::CloseAllArchives();
    return ReadPackage(folder_.native("package.zip"), folder_.native("entries.txt"));
  }
  // The content of one entry of the closed package; "<missing>" without it.
  std::string entry(const PackageEntries& entries, const std::string& name) const {
    for (const auto& [entryName, content] : entries)
      if (entryName == name) return content;
    return "<missing>";
  }
  // What the temporary folder still holds.
  std::vector<std::string> workContent() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.native("work")))
      names.push_back(e.path().filename().string());
    return names;
  }
  const TempFolder& folder() const { return folder_; }
  // The run the package belongs to, with its own cancel flag.
  TestRun& run() { return run_; }

 private:
  // A package of its own: no name is taken yet.
  std::wstring freshWorkFolder() {
    support_fwk::ForgetArchiveNamesForTesting();
    return folder_.mkdir("work");
  }

  TempFolder folder_;
  TestRun run_;
};

}  // namespace vrl::testing
