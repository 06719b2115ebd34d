/*
 * Tests the application, common and internal storage views over one shared storage_manager and
 * storage_watcher rooted at kRoot. Each view the fixture creates gets the same manager and
 * watcher, so every view in a test reads and writes the same store. The cases cover reads that
 * name another application while writes stay under the caller's own, current-network values found
 * through the preferred profile, deleting one application's tree, where the internal and common
 * views write, the VPN mark's type check, and change notifications. ChangeLog turns the watcher's
 * callbacks into something a test can block on.
 */
#include "netenv/storage/app_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/registry/registry_hklm.h"
#include "netenv/monitor/testing/fake_notifier.h"
#include "netenv/storage/key_paths.h"
#include "netenv/storage/testing/network_fixtures.h"
#include "netenv/storage_exceptions.h"
#include "platform/testing/registry_testing.h"

namespace vrl::nevo {
namespace {

using namespace std::chrono_literals;
using namespace vrl::nevo::testing;
namespace storage_errors = exceptions::nevo::storage;

const std::wstring kRoot = L"SOFTWARE\\Acme\\Nevo\\Storage";

bool key_exists(const std::wstring& key) {
  return registry::value_exists_hklm(key.c_str(), nullptr);
}

// Remembers which applications changed; a test waits for one.
class ChangeLog : public storage_change_handler {
 public:
  void on_app_storage_changed(const std::wstring& application) override { note(application); }
  // Common storage changes are recorded under the name "Common", so a test waits for them the same
  // way it waits for an application.
  void on_common_storage_changed() override { note(L"Common"); }
  bool wait_for(const std::wstring& application) {
    std::unique_lock lock(mu_);
    // The predicate also sees names noted before the wait began, because seen_ keeps them; this
    // returns false only if the name has not arrived within 10 seconds.
    return cv_.wait_for(lock, 10s, [&] { return seen_.contains(application); });
  }

 private:
  // Names go into a set, so repeated notifications for one application collapse into one entry.
  void note(const std::wstring& application) {
    {
      const std::lock_guard lock(mu_);
      seen_.insert(application);
    }
    // Notifying after the lock is released means a woken waiter does not block at once on mu_.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::wstring> seen_;
};

class AppStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier_->start().unlock();
    // The notifier knows one network before any view is built.
    notifier_->set_profile(make_profile(1));
    storage_watcher::timing fast;
    // A short dispatch pause keeps the notification test well inside ChangeLog's 10-second wait.
    fast.dispatch_pause = 20ms;
    manager_ = std::make_shared<storage_manager>(kRoot, notifier_, nullptr, nullptr);
    watcher_ = std::make_shared<storage_watcher>(kRoot, nullptr, nullptr, fast);
  }
  std::unique_ptr<app_storage_intf> view(const std::wstring& application) {
    return app_storage::factory().create_app_storage(application, manager_, watcher_, nullptr,
                                                     nullptr);
  }
  std::unique_ptr<common_storage_intf> common() {
    return common_storage::factory().create_common_storage(manager_, watcher_, nullptr, nullptr);
  }

  // Declared first, so by member order it is built before and destroyed after the manager and
  // watcher that use it.
  registry_store::temporary_store store_;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<storage_manager> manager_;
  std::shared_ptr<storage_watcher> watcher_;
};

// A and B write the same names; A's later writes must not replace B's, and A reads B's values only
// by naming B.
TEST_F(AppStorageTest, ReadsMayNameAnotherApplicationWritesStayOwn) {
  auto a = view(L"A");
  auto b = view(L"B");
  b->set_application_value(L"n", 2);
  b->set_network_value(test_guid(1), L"n", 2);
  b->set_adapter_value(test_guid(7), L"n", 2);
  a->set_application_value(L"n", 1);
  a->set_network_value(test_guid(1), L"n", 1);
  a->set_adapter_value(test_guid(7), L"n", 1);

  EXPECT_EQ(a->get_application_value(L"n"), Json::Value(1));
  EXPECT_EQ(a->get_application_value(L"n", L"B"), Json::Value(2));
  EXPECT_EQ(a->get_network_value(test_guid(1), L"n", L"B"), Json::Value(2));
  Json::Value out;
  a->get_adapter_value(out, test_guid(7), L"n", L"B");
  EXPECT_EQ(out, Json::Value(2));
  a->get_network_value(out, test_guid(1), L"n");
  EXPECT_EQ(out, Json::Value(1));
  // Reading through the manager with application "A" confirms that the view stored the value under
  // A's own name.
  EXPECT_EQ(manager_->get_adapter_value(test_guid(7), L"A", L"n"), Json::Value(1));

  // A's deletes remove only A's values, as the B reads below confirm.
  a->delete_network_value(test_guid(1), L"n");
  a->delete_adapter_value(test_guid(7), L"n");
  EXPECT_THROW(a->get_network_value(test_guid(1), L"n"), storage_errors::value_not_found);
  EXPECT_THROW(a->get_adapter_value(test_guid(7), L"n"), storage_errors::value_not_found);
  EXPECT_EQ(b->get_network_value(test_guid(1), L"n"), Json::Value(2));
  EXPECT_EQ(b->get_adapter_value(test_guid(7), L"n"), Json::Value(2));
}

// With profile 2 preferred for IPv6, a current-network write must land under network test_guid(2),
// readable through both the plain network getter and the common view.
TEST_F(AppStorageTest, CurrentNetworkValuesGoThroughThePreferredProfile) {
  auto profile = make_profile(2);
  notifier_->set_profile(profile);
  notifier_->set_preferred_ipv6(profile);
  auto a = view(L"A");
  a->set_current_network_value(L"n", 6, 23);
  EXPECT_EQ(a->get_network_value(test_guid(2), L"n"), Json::Value(6));
  EXPECT_EQ(common()->get_current_network_value(L"n", L"A", 23), Json::Value(6));
  Json::Value out;
  a->get_current_network_value(out, L"n", 23);
  EXPECT_EQ(out, Json::Value(6));
  a->delete_current_network_value(L"n", 23);
  EXPECT_THROW(a->get_current_network_value(L"n", 23), storage_errors::value_not_found);
}

// "AB" starts with "A", so deleting A must match the whole key name and not a prefix.
TEST_F(AppStorageTest, DeleteApplicationRemovesOnlyItsOwnTree) {
  auto a = view(L"A");
  auto ab = view(L"AB");
  a->set_application_value(L"n", 1);
  ab->set_application_value(L"n", 1);
  a->delete_application();
  EXPECT_FALSE(key_exists(kRoot + L"\\A"));
  EXPECT_TRUE(key_exists(kRoot + L"\\AB"));
}

// The internal view writes below the "Nevo" application and the common view below "Common"; the
// geo set through the common view is an application value of "Common" that any view can read.
TEST_F(AppStorageTest, InternalAndCommonViewsWriteBelowTheirApplications) {
  auto internal =
      internal_storage::factory().create_internal_storage(manager_, watcher_, nullptr, nullptr);
  internal->set_adapter_value(test_guid(3), L"n", true);
  EXPECT_TRUE(key_exists(adapter_id_key_path(kRoot, test_guid(3), L"Nevo") + L"\\v2"));
  common()->set_is_vpn(test_guid(3), true);
  EXPECT_TRUE(key_exists(adapter_id_key_path(kRoot, test_guid(3), L"Common") + L"\\v2"));
  Json::Value geo;
  geo["mac"] = "00-11";
  common()->set_geo(geo);
  EXPECT_EQ(view(L"X")->get_application_value(L"geo", L"Common"), geo);
  EXPECT_EQ(common()->get_geo(), geo);
}

TEST_F(AppStorageTest, VpnMarkIsABooleanOrCorrupted) {
  auto c = common();
  try {
    c->get_is_vpn(test_guid(4));
    ADD_FAILURE() << "no exception";
  } catch (const storage_errors::value_not_found& e) {
    EXPECT_EQ(e.code(), 2);
  }
  c->set_is_vpn(test_guid(4), false);
  EXPECT_FALSE(c->get_is_vpn(test_guid(4)));
  c->set_is_vpn(test_guid(4), true);
  EXPECT_TRUE(c->get_is_vpn(test_guid(4)));
  // Storing the mark as the text "true" rather than a boolean must make the typed getter report
  // corruption instead of converting.
  manager_->set_adapter_value(test_guid(4), L"Common", L"IsVPN", "true");
  EXPECT_THROW(c->get_is_vpn(test_guid(4)), storage_errors::value_corrupted);
  c->delete_is_vpn(test_guid(4));
  EXPECT_THROW(c->get_is_vpn(test_guid(4)), storage_errors::value_not_found);
}

// own hears A through A's view, other hears B through a registration naming B, and whole hears
// every application's change.
TEST_F(AppStorageTest, ChangeHandlersHearTheirApplication) {
  ChangeLog own, other, whole;
  auto a = view(L"A");
  auto c = common();
  auto own_registration = a->register_change_handler(own);
  auto other_registration = c->register_change_handler(other, L"B");
  auto whole_registration = c->register_storage_handler(whole);
  a->set_application_value(L"n", 1);
  view(L"B")->set_application_value(L"n", 1);
  EXPECT_TRUE(own.wait_for(L"A"));
  EXPECT_TRUE(other.wait_for(L"B"));
  EXPECT_TRUE(whole.wait_for(L"A"));
  EXPECT_TRUE(whole.wait_for(L"B"));
  // Each registration is ended explicitly before the ChangeLog locals it refers to go out of
  // scope.
  own_registration->unregister();
  other_registration->unregister();
  whole_registration->unregister();
}

}  // namespace
}  // namespace vrl::nevo
