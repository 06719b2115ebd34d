/*
 * Exercises the module's storage paths against the real storage components over a temporary
 * registry store, through a subclass that counts builds and can make the manager fail. The tests
 * check that views are new each time while the manager and watcher are shared and not keyed by
 * subkey, that storage use builds the notifier first, that racing requests build once, and that a
 * failed build propagates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/registry/registry_hklm.h"
#include "netenv/module/nevo_module.h"
#include "netenv/monitor/testing/fake_notifier.h"
#include "platform/testing/registry_testing.h"

namespace vrl::nevo {
namespace {

using testing::FakeNotifier;

// Counts what the module builds; the components are the real ones, over a
// temporary registry store.
class CountingModule final : public nevo_module {
 public:
  // The notifier factory captures this, but it runs only from get_notifier, after construction has
  // finished.
  CountingModule()
      : nevo_module([this](std::shared_ptr<log::ILogger>, log::trace_channel*) {
          ++notifiers;
          return std::make_unique<FakeNotifier>();
        }) {}

  std::unique_ptr<storage_manager_intf> create_storage_manager(
      const std::wstring& root_path, std::shared_ptr<adapter_network_event_notifier_intf> notifier,
      std::shared_ptr<log::ILogger> logger, log::trace_channel* trace) override {
    // Throws before counting, so a failed build leaves managers at 0, as the failure test expects.
    if (fail_manager) throw std::runtime_error("manager failed");
    ++managers;
    manager_roots.push_back(root_path);
    return storage_manager::factory::create_storage_manager(root_path, std::move(notifier),
                                                            std::move(logger), trace);
  }
  std::unique_ptr<storage_watcher_intf> create_storage_watcher(const std::wstring& root_path,
                                                               std::shared_ptr<log::ILogger> logger,
                                                               log::trace_channel* trace) override {
    ++watchers;
    return storage_watcher::factory::create_storage_watcher(root_path, std::move(logger), trace);
  }

  // Plain counters suffice: each build runs under the module mutex, and the concurrent test reads
  // them only after joining.
  int notifiers = 0;
  int managers = 0;
  int watchers = 0;
  bool fail_manager = false;
  std::vector<std::wstring> manager_roots;
};

bool key_exists(const std::wstring& key) {
  return registry::value_exists_hklm(key.c_str(), nullptr);
}

class NevoModuleStorageTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the temporary store outlives the module declared
  // after it.
  registry_store::temporary_store store_;
  CountingModule module_;
};

TEST(NevoModuleStoragePathTest, TheRootLiesBelowTheSubkey) {
  EXPECT_EQ(nevo_module::storage_root_path(L"Acme"), L"SOFTWARE\\Acme\\Nevo\\Storage");
  EXPECT_EQ(nevo_module::storage_root_path(L"Acme\\Sub"), L"SOFTWARE\\Acme\\Sub\\Nevo\\Storage");
}

TEST_F(NevoModuleStorageTest, ViewsOfTwoApplicationsShareOneManagerAndWatcher) {
  const auto one = module_.create_app_storage(L"Acme", L"One");
  const auto two = module_.create_app_storage(L"Acme", L"Two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);  // views are never cached
  EXPECT_EQ(module_.managers, 1);
  EXPECT_EQ(module_.watchers, 1);

  // Two's view reads One's value by naming One, which shows both views work under the same root.
  one->set_application_value(L"answer", Json::Value(42));
  EXPECT_EQ(two->get_application_value(L"answer", L"One"), Json::Value(42));
  EXPECT_TRUE(key_exists(L"SOFTWARE\\Acme\\Nevo\\Storage\\One"));
}

TEST_F(NevoModuleStorageTest, TheSharedComponentsAreNotKeyedBySubkey) {
  {
    // The manager and watcher built for Acme stay alive through this block, so the request for
    // Other reuses them: Common lands under Acme and nothing appears under Other.
    const auto first = module_.create_app_storage(L"Acme", L"One");
    const auto other = module_.create_common_storage(L"Other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(module_.managers, 1);
    EXPECT_EQ(module_.watchers, 1);
    other->set_is_vpn(win::GUID{7, 0, 0, {}}, true);
    EXPECT_TRUE(key_exists(L"SOFTWARE\\Acme\\Nevo\\Storage\\Common"));
    EXPECT_FALSE(key_exists(L"SOFTWARE\\Other"));
  }
  // Once released, the next request builds new ones for its own subkey.
  const auto later = module_.create_common_storage(L"Other");
  // Leaving the block dropped every holder, so the weak caches expired and this request built a
  // second manager and watcher, rooted at Other.
  EXPECT_EQ(module_.managers, 2);
  EXPECT_EQ(module_.watchers, 2);
  EXPECT_EQ(module_.manager_roots.back(), L"SOFTWARE\\Other\\Nevo\\Storage");
}

TEST_F(NevoModuleStorageTest, ConcurrentRequestsShareTheComponentsBuiltOnce) {
  // Four threads race on the first request; because the module mutex is held across each build,
  // only one notifier, one manager and one watcher result.
  std::vector<std::shared_ptr<app_storage_intf>> views(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < views.size(); ++i)
    threads.emplace_back([&, i] { views[i] = module_.create_app_storage(L"Acme", L"One"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(module_.notifiers, 1);
  EXPECT_EQ(module_.managers, 1);
  EXPECT_EQ(module_.watchers, 1);
}

TEST_F(NevoModuleStorageTest, StorageUseBuildsTheNotifierFirst) {
  const auto view = module_.create_app_storage(L"Acme", L"One");
  // get_storage_manager calls get_notifier before it builds, so a notifier exists before the test
  // asks for one.
  EXPECT_EQ(module_.notifiers, 1);
  // The storage manager holds it: the module hands out that one, unstarted.
  const auto notifier = module_.get_notifier();
  EXPECT_EQ(module_.notifiers, 1);
  EXPECT_FALSE(notifier->is_started());
}

TEST_F(NevoModuleStorageTest, TheHelperBuildsAnUnstartedNotifierFirstAndSharesTheStorage) {
  // The helper gets the notifier, then the common view, which builds the manager and watcher; its
  // own later requests reuse them.
  const auto helper = module_.create_helper_api(L"Acme");
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(module_.notifiers, 1);
  EXPECT_FALSE(module_.get_notifier()->is_started());
  EXPECT_EQ(module_.managers, 1);
  EXPECT_EQ(module_.watchers, 1);

  // A view made now shares the helper's manager and watcher; the helper's
  // common view reads what it writes.
  const auto common = module_.create_common_storage(L"Acme");
  EXPECT_EQ(module_.managers, 1);
  EXPECT_EQ(module_.watchers, 1);
  const win::GUID adapter{9, 0, 0, {}};
  common->set_is_vpn(adapter, true);
  EXPECT_TRUE(module_.create_common_storage(L"Acme")->get_is_vpn(adapter));
  EXPECT_EQ(helper->get_adapters_types_json(win::GUID{1, 0, 0, {}}), Json::Value(Json::arrayValue));
}

TEST_F(NevoModuleStorageTest, AFailedBuildPassesItsExceptionAndTheNextRequestBuildsAgain) {
  module_.fail_manager = true;
  // Whatever was built before the throw is released during unwinding, so the retry rebuilds what
  // it needs; managers stays 0 because the throw comes before the count.
  EXPECT_THROW(module_.create_app_storage(L"Acme", L"One"), std::runtime_error);
  EXPECT_EQ(module_.managers, 0);
  module_.fail_manager = false;
  const auto view = module_.create_app_storage(L"Acme", L"One");
  EXPECT_NE(view, nullptr);
  EXPECT_EQ(module_.managers, 1);
}

}  // namespace
}  // namespace vrl::nevo
