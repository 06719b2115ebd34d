// The program's own plan run on this machine, inside a network namespace of
// the test's own so that no network job reaches the machine's network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "collection/collectors/network_status.h"
#include "collection/engine/archive_registry.h"
#include "collection/engine/support_engine.h"
#include "collection/engine/xml_node.h"
#include "collection/testing/package_entries.h"
#include "core/files/file_handle.h"
#include "core/log/log.h"
#include "core/process/resources.h"
#include "core/testing/log_fixture.h"
#include "core/testing/temp_folder.h"
#include "netenv/monitor/testing/fake_notifier.h"
#include "platform/unicode.h"
#include "testing/installed_product.h"
#include "testing/netns.h"

namespace vrl::support_fwk {
namespace {

// The tools of the health reports.
constexpr const char* kHealthTools[] = {"ip", "ss", "lshw", "nft", "journalctl"};

// The files the plan names itself (no variable, wildcard or mask) that
// exist on this machine as regular files, through a link too.
std::vector<std::string> namedFilesOnThisMachine() {
  const std::vector<std::uint8_t> bytes = files::load_resource(200, L"XML");
  const XmlNode document =
      XmlNode::parseString(unicode::utf8_to_wide(std::string(bytes.begin(), bytes.end())));
  std::vector<std::string> found;
  std::function<void(const XmlNode&)> walk = [&](const XmlNode& node) {
    for (int i = 0; i < node.childCount(); ++i) {
      const XmlNode child = node.child(i);
      const std::wstring* action = child.getAttribute(L"action");
      const std::wstring* from = child.getAttribute(L"from");
      if (action != nullptr && *action == L"copyFile" && from != nullptr &&
          child.getAttribute(L"mask") == nullptr &&
          from->find_first_of(L"%*?") == std::wstring::npos) {
        const std::string path = unicode::wide_to_path(*from);
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0)
          found.push_back(path);
      }
      walk(child);
    }
  };
  walk(document);
  return found;
}

TEST(CollectionPlanRoot, TheRealPlanGivesAWholePackageWithTheTreeAndTheLogLast) {
  testing::TempFolder folder;
  // The package's folder holds the package alone afterwards; the log lives
  // elsewhere.
  folder.mkdir("out");
  folder.mkdir("log");
  const std::vector<std::string> named = namedFilesOnThisMachine();
  ASSERT_FALSE(named.empty());
  const auto run = testing::run_in_private_network([&] {
    testing::InstalledProduct product(testing::product_variant::installer);
    product.write_file(product.data_folder() + L"/log/product.log", "a product log line\n");
    // The system folders lie below the product's root: the machine's tools
    // are linked there, so the health reports run the real ones.
    for (const char* tool : kHealthTools) {
      for (const std::string bin : {"/usr/sbin/", "/usr/bin/"}) {
        if (::access((bin + tool).c_str(), X_OK) != 0) continue;
        const std::string link = files::native_path(product.root()) + bin + tool;
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        std::filesystem::create_symlink(bin + tool, link);
      }
    }
    // The machine has no network-list service to start a notifier on: one
    // network of a scripted notifier, so that "nevo.txt" is written.
    SetNotifierSourceForTesting([] {
      auto notifier = std::make_shared<nevo::testing::FakeNotifier>();
      auto profile = std::make_shared<nevo::network_profile>();
      profile->network_friendly_name = L"Lab";
      profile->connectivity.ipv4 = nevo::connectivity_e::NONE;
      notifier->set_profile(profile);
      return notifier;
    });
    const auto logger = log::detail::LogModuleInterface::get()->CreateLogger();
    logger->OpenFile(folder.path("log/Caddiwex.log").c_str(), 1 << 24, log::level::info);
    testing::DefaultLoggerSwap swap(logger);
    if (InitSupport() != 0) return 1;
    SetPackagePath(folder.path("out/package.zip"));
    const std::uint32_t result =
        GenerateSupportPackage(L"the real plan", {}, {}, {},
                               PackageInfo | PackageLogs | PackageMinidumps | PackageEmUpdateStats |
                                   PackageUiResources | PackageSilent);
    CleanupSupport();
    return result == 0 ? 0 : 2;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  ASSERT_EQ(run.exit_code, 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.native("out")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"package.zip"});
  const testing::PackageEntries entries =
      testing::read_package_entries(folder.native("out/package.zip"), folder.native("entries.txt"));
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

  // The health reports under their names: every one whose source this
  // machine has (a tool that is not installed leaves its report out).
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry.first);
  for (const char* name :
       {"health/ProcessList.txt", "health/ServiceList.txt", "health/DriverList.txt",
        "health/LogFiles.txt", "health/ProgramFiles.txt", "health/securitycenter.txt"})
    EXPECT_EQ(names.count(name), 1u) << name;
  const struct {
    const char* tool;
    const char* entry;
  } tools[] = {{"ip", "health/IpConfig.txt"},
               {"ss", "health/NetStat.txt"},
               {"lshw", "health/MsInfo.nfo"},
               {"nft", "health/netsh_wfp_show_filters.xml"},
               {"journalctl", "health/netsh_wfp_show_netevents.xml"},
               {"ip", "health/netsh_wfp_show_state.xml"},
               {"ss", "health/netsh_wfp_show_sysports.xml"}};
  for (const auto& t : tools) {
    const bool installed = ::access(("/usr/sbin/" + std::string(t.tool)).c_str(), X_OK) == 0 ||
                           ::access(("/usr/bin/" + std::string(t.tool)).c_str(), X_OK) == 0;
    EXPECT_EQ(names.count(t.entry), installed ? 1u : 0u) << t.entry;
  }
  EXPECT_EQ(names.count("health/NlmNetworks.txt"), 0u);
  EXPECT_EQ(names.count("health/nevo.txt"), 1u);
  // The test build configures no host: the network reports say so and send nothing.
  for (const auto& [name, content] : entries) {
    if (name == "health/Ping.txt" || name == "health/TraceRoute.txt") {
      EXPECT_EQ(content.find("No host is configured for the "), 3u) << name;
    }
  }
  EXPECT_EQ(names.count("health/Ping.txt"), 1u);
  EXPECT_EQ(names.count("health/TraceRoute.txt"), 1u);
  // Every file the plan names that this machine has, /etc/os-release and
  // /proc/mounts (links on Debian) among them, under the plan's own name.
  for (const std::string& path : named) EXPECT_EQ(names.count(path.substr(1)), 1u) << path;
}

}  // namespace
}  // namespace vrl::support_fwk
