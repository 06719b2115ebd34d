// The program's own plan run on this machine, inside a network namespace of
// the test's own so that no network job reaches the machine's network.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collection/archive_registry.h"
#include "collection/support_engine.h"
#include "collection/testing/package_entries.h"
#include "core/log/log.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "testing/installed_product.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

TEST(CollectionPlanRoot, TheRealPlanGivesAWholePackageWithTheTreeAndTheLogLast) {
  testing::TempFolder folder;
  const auto run = testing::run_in_private_network([&] {
    testing::InstalledProduct product(testing::product_variant::installer);
    product.write_file(product.data_folder() + L"/log/product.log", "a product log line\n");
    const auto logger = log::detail::LogModuleInterface::get()->CreateLogger();
    logger->OpenFile(folder.path("Caddiwex.log").c_str(), 1 << 24, log::level::info);
    testing::DefaultLoggerSwap swap(logger);
    if (InitSupport() != 0) return 1;
    SetPackagePath(folder.path("package.zip"));
    const std::uint32_t result =
        GenerateSupportPackage(L"the real plan", {}, {}, {},
                               PackageInfo | PackageLogs | PackageMinidumps | PackageEmUpdateStats |
                                   PackageUiResources | PackageSilent);
    CleanupSupport();
    return result == 0 ? 0 : 2;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  const testing::PackageEntries entries =
      testing::read_package_entries(folder.native("package.zip"), folder.native("entries.txt"));
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front().first, "info/comment.txt");
  EXPECT_EQ(entries.back().first, "Caddiwex.log");
  // The tree follows every report of "info" and comes before the logs.
  std::size_t tree = entries.size(), statistics = entries.size(), productLog = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == "xmltree.xml") tree = i;
    if (entries[i].first == "EmUpdateStats.txt") statistics = i;
    if (entries[i].first.find("/log/product.log") != std::string::npos) productLog = i;
  }
  ASSERT_LT(tree, entries.size());
  EXPECT_LT(statistics, entries.size());
  EXPECT_LT(tree, statistics);
  EXPECT_LT(tree, productLog);  // the newest product log, a "logs" item
  EXPECT_LT(productLog, entries.size());
  EXPECT_EQ(entries[tree].first.size(), 11u);
}

}  // namespace
}  // namespace vrl::support_fwk
