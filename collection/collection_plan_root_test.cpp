// The program's own plan run on this machine, inside a network namespace of
// the test's own so that no network job reaches the machine's network.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collection/archive_registry.h"
#include "collection/support_engine.h"
#include "collection/testing/package_reader.h"
#include "core/log/log.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "testing/installed_product.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

// Runs the whole collection inside run_in_private_network. The lambda's return becomes
// run.exit_code: 1 when InitSupport fails, 2 when GenerateSupportPackage returns non-zero.
TEST(CollectionPlanRoot, TheRealPlanGivesAWholePackageWithTheTreeAndTheLogLast) {
  testing::TempFolder folder;
  const auto run = testing::run_in_private_network([&] {
    testing::InstalledProduct product(testing::product_variant::installer);
    product.write_file(product.data_folder() + L"/log/product.log", "a product log line\n");
    const auto logger = log::detail::LogModuleInterface::get()->CreateLogger();
    logger->OpenFile(folder.path("Caddiwex.log").c_str(), 1 << 24, log::level::info);
    // For the rest of the lambda the file logger is the default one, and its file, Caddiwex.log,
    // is expected as the package's last entry.
    testing::DefaultLoggerSwap swap(logger);
    if (InitSupport() != 0) return 1;
    SetPackagePath(folder.path("package.zip"));
    const std::uint32_t result = GenerateSupportPackage(
        L"the real plan", {}, {}, {},
        PackageInfo | PackageLogs | PackageMinidumps | PackageEmUpdateStats | PackageUiResources |
            PackageSilent);
    CleanupSupport();
    return result == 0 ? 0 : 2;
  });
  // A machine where the private network cannot be made skips the test with the reason instead of
  // failing it.
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  const testing::PackageEntries entries =
      testing::read_package(folder.native("package.zip"), folder.native("entries.txt"));
  // At least three entries: the comment first, the tree second, the log last, and
  // EmUpdateStats.txt anywhere among them.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front().first, "info/comment.txt");
  EXPECT_EQ(entries[1].first, "xmltree.xml");
  EXPECT_EQ(entries.back().first, "Caddiwex.log");
  bool statistics = false;
  for (const auto& entry : entries) statistics = statistics || entry.first == "EmUpdateStats.txt";
  EXPECT_TRUE(statistics);
}

}  // namespace
}  // namespace vrl::support_fwk
