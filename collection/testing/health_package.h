// Test helper: a package open in the engine with the run's temporary folder
// set, as the health reports find them, and its entries read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/testing/package_reader.h"
#include "collection/zip/zip_writer.h"
#include "core/testing/temp_folder.h"

namespace vrl::testing {

class HealthPackage {
 public:
  HealthPackage() {
    support_fwk::ForgetArchiveNamesForTesting();
    support_fwk::SetTemporaryFolder(folder_.mkdir("work"));
    support_fwk::ZipResult result = support_fwk::ZipOk;
    support_fwk::ArchiveAccess().archive() = support_fwk::ZipWriter::Create(
        folder_.path("package.zip"), false, &support_fwk::EngineState(), &result);
    EXPECT_EQ(result, support_fwk::ZipOk);
  }
  ~HealthPackage() {
    support_fwk::CloseAllArchives();
    support_fwk::SetTemporaryFolder(L"");
  }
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

 private:
  TempFolder folder_;
};

}  // namespace vrl::testing
