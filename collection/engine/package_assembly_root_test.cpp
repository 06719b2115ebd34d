// Package assembly on a disk that fills up, in a mount namespace of the
// test's own (a small tmpfs).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/zip/testing/zip_inspect.h"
#include "core/files/file_handle.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "platform/win32.h"
#include "testing/installed_product.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPage = 4096;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Random bytes, so that the size on disk is the size written.
void writeRandom(const std::string& path, std::uint64_t size) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One stored attachment and nothing else (no log file, no flags), so the
// package's layout is known from a first run: its entries then end exactly
// at the end of the disk's last page, and the central directory finds no
// room when the package is closed.
TEST(PackageAssemblyRoot, APackageThatCannotBeClosedIsAFailedGenerationAndIsDeleted) {
  testing::TempFolder folder;
  folder.mkdir("roomy");
  folder.mkdir("full");
  const testing::IsolatedRun run = testing::run_in_private_mounts(
      [] { return true; },
      [&] {
        testing::InstalledProduct product(testing::product_variant::installer);
        testing::DefaultLoggerSwap noLog(nullptr);
        const std::string attachment = folder.native("attachment.zip");  // stored, not deflated
        const auto generate = [&](const std::string& package) {
          ForgetArchiveNamesForTesting();  // the attachment's name is taken again
          if (InitSupport() != 0) return ~0u;
          SetPackagePath(files::wide_path(package));
          const std::uint32_t result =
              GenerateSupportPackage(nullptr, {}, {files::wide_path(attachment)}, {}, 0);
          CleanupSupport();
          return result;
        };
        const std::uint64_t first = 3 * kPage;
        writeRandom(attachment, first);
        if (generate(folder.native("roomy/package.zip")) != 0) return 10;
        const std::uint64_t entriesEnd =
            testing::ReadZip(readFile(folder.native("roomy/package.zip"))).directoryOffset;
        // The same layout with the entries ending on a page boundary.
        const std::uint64_t entries = (entriesEnd / kPage + 2) * kPage;
        writeRandom(attachment, first + entries - entriesEnd);
        const std::string size = "size=" + std::to_string(entries);
        if (::mount("tmpfs", folder.native("full").c_str(), "tmpfs", 0, size.c_str()) != 0)
          return 11;
        const std::uint32_t result = generate(folder.native("full/package.zip"));
        if (result == 0) return 2;  // reported as a package
        if (result != win::ERROR_DISK_FULL) return 3;
        if (fs::exists(folder.native("full/package.zip"))) return 4;
        if (!fs::is_empty(folder.native("full"))) return 5;  // the temporary folder too
        return 0;
      });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::support_fwk
