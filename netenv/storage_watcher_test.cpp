#include "netenv/storage_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/registry/registry_hklm.h"
#include "netenv/testing/thread_state.h"
#include "netenv/testing/watchdog.h"
#include "platform/registry.h"
#include "platform/testing/allocation_failures.h"
#include "platform/testing/registry_testing.h"

namespace vrl::nevo {
namespace {

using namespace std::chrono_literals;
using registry_store::operation;

const std::wstring kRoot = L"SOFTWARE\\Vorel\\Nevo\\Storage";

// Counts calls per application name ("Common" for the common slot) and
// lets a test wait for a count.
class RecordingHandler : public storage_change_handler {
 public:
  void on_app_storage_changed(const std::wstring& application) override { note(application); }
  void on_common_storage_changed() override { note(L"Common"); }

  // False when `count` calls for `name` have not come within the limit.
  bool wait_for(const std::wstring& name, int count, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_[name] >= count; });
  }
  int calls(const std::wstring& name) {
    const std::lock_guard lock(mu_);
    return calls_[name];
  }

  std::function<void(const std::wstring&)> on_call;

 private:
  void note(const std::wstring& name) {
    if (on_call) on_call(name);
    {
      const std::lock_guard lock(mu_);
      ++calls_[name];
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::wstring, int> calls_;
};

void write_value(const std::wstring& application, const std::wstring& name,
                 std::uint32_t value = 1) {
  const std::wstring path = kRoot + L"\\" + application;
  ASSERT_TRUE(
      registry::write_value_hklm(path.c_str(), name.c_str(), &value, sizeof value, win::REG_DWORD));
}

class StorageWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<storage_watcher> make(storage_watcher::timing t = fast()) {
    return std::make_unique<storage_watcher>(kRoot, nullptr, nullptr, t);
  }
  static storage_watcher::timing fast() {
    storage_watcher::timing t;
    t.dispatch_pause = 100ms;
    t.retry_first = 20ms;
    t.retry_bound = 80ms;
    return t;
  }
  std::size_t watches_of(const std::wstring& application) {
    std::size_t n = 0;
    for (const auto& c : store_.faults().calls(operation::watch)) {
      if (registry_store::names_equal(c.path, L"SOFTWARE\\Vorel\\Nevo\\Storage\\" + application))
        ++n;
    }
    return n;
  }

  registry_store::temporary_store store_;
};

TEST_F(StorageWatcherTest, ValuesChangedTogetherReachTheApplicationHandlerOnce) {
  write_value(L"App", L"seed");
  write_value(L"Marker", L"seed");
  // A pause that the three writes below fit in even on a loaded machine.
  storage_watcher::timing t = fast();
  t.dispatch_pause = 2s;
  auto watcher = make(t);
  RecordingHandler handler;
  auto app = watcher->register_app_storage_handler(handler, L"App");
  auto marker = watcher->register_app_storage_handler(handler, L"Marker");
  write_value(L"App", L"a");
  write_value(L"App", L"b");
  write_value(L"App\\Networks\\{1}\\v2", L"c");
  ASSERT_TRUE(handler.wait_for(L"App", 1));
  write_value(L"Marker", L"x");
  ASSERT_TRUE(handler.wait_for(L"Marker", 1));
  EXPECT_EQ(handler.calls(L"App"), 1);
  app.reset();
  marker.reset();
}

TEST_F(StorageWatcherTest, CommonReachesCommonAndWholeStorageHandlers) {
  auto watcher = make();
  RecordingHandler common;
  RecordingHandler whole;
  auto a = watcher->register_common_storage_handler(common);
  auto b = watcher->register_storage_handler(whole);
  write_value(L"Common", L"v");
  EXPECT_TRUE(common.wait_for(L"Common", 1));
  EXPECT_TRUE(whole.wait_for(L"Common", 1));
}

TEST_F(StorageWatcherTest, KeyCreatedAfterRegistrationDeletedAndCreatedAgainIsReported) {
  auto watcher = make();
  RecordingHandler handler;
  auto registration = watcher->register_app_storage_handler(handler, L"Late");
  write_value(L"Late", L"v");
  ASSERT_TRUE(handler.wait_for(L"Late", 1));
  ASSERT_TRUE(registry::delete_key_tree(win::HKEY_LOCAL_MACHINE, (kRoot + L"\\Late").c_str()));
  ASSERT_TRUE(handler.wait_for(L"Late", 2));
  write_value(L"Late", L"again");
  EXPECT_TRUE(handler.wait_for(L"Late", 3));
}

TEST_F(StorageWatcherTest, NewApplicationsAreFollowedButNevoIsNot) {
  auto watcher = make();
  RecordingHandler whole;
  auto registration = watcher->register_storage_handler(whole);
  write_value(L"Fresh", L"v");
  ASSERT_TRUE(whole.wait_for(L"Fresh", 1));
  write_value(L"Fresh", L"w");
  ASSERT_TRUE(whole.wait_for(L"Fresh", 2));
  write_value(L"Nevo", L"v");
  write_value(L"Nevo", L"w");
  write_value(L"Marker", L"v");
  ASSERT_TRUE(whole.wait_for(L"Marker", 1));
  write_value(L"Marker", L"w");
  ASSERT_TRUE(whole.wait_for(L"Marker", 2));
  EXPECT_EQ(whole.calls(L"Nevo"), 0);
}

TEST_F(StorageWatcherTest, RegistrationsOfOneApplicationShareOneWatch) {
  write_value(L"Shared", L"v");
  auto watcher = make();
  RecordingHandler first;
  RecordingHandler second;
  auto a = watcher->register_app_storage_handler(first, L"Shared");
  auto b = watcher->register_app_storage_handler(second, L"Shared");
  write_value(L"Shared", L"w");
  ASSERT_TRUE(first.wait_for(L"Shared", 1));
  ASSERT_TRUE(second.wait_for(L"Shared", 1));
  EXPECT_EQ(watches_of(L"Shared"), 1u);
  a.reset();
  write_value(L"Shared", L"x");
  ASSERT_TRUE(second.wait_for(L"Shared", 2));
  EXPECT_EQ(watches_of(L"Shared"), 1u);
  b.reset();
  // Both gone: the watch ended, so a new registration starts another.
  auto c = watcher->register_app_storage_handler(first, L"Shared");
  write_value(L"Shared", L"y");
  ASSERT_TRUE(first.wait_for(L"Shared", 2));
  EXPECT_EQ(watches_of(L"Shared"), 2u);
}

TEST_F(StorageWatcherTest, HandlerExceptionsDoNotStopTheOthers) {
  auto watcher = make();
  RecordingHandler throwing;
  throwing.on_call = [](const std::wstring&) { throw std::runtime_error("handler"); };
  RecordingHandler plain;
  auto a = watcher->register_app_storage_handler(throwing, L"App");
  auto b = watcher->register_app_storage_handler(plain, L"App");
  write_value(L"App", L"v");
  EXPECT_TRUE(plain.wait_for(L"App", 1));
}

// Memory that runs short while the dispatcher tells its changes keeps
// what it has not told: the change of "B", whose telling finds no memory
// once "A" was told (in its batch or the next), is told a round later.
TEST_F(StorageWatcherTest, AChangeTheDispatcherFindsNoMemoryToTellIsToldLater) {
  if (!vrl::testing::RefusedAllocation::usable())
    GTEST_SKIP() << "operator new cannot be replaced here";
  write_value(L"A", L"seed");
  write_value(L"B", L"seed");
  auto watcher = make();
  RecordingHandler handler;
  // Their counts made here, so that counting takes no memory there.
  handler.calls(L"A");
  handler.calls(L"B");
  bool armed = false;  // the dispatcher's
  handler.on_call = [&](const std::wstring& name) {
    if (name == L"A" && !std::exchange(armed, true)) vrl::testing::RefusedAllocation::arm(1);
  };
  auto a = watcher->register_app_storage_handler(handler, L"A");
  auto b = watcher->register_app_storage_handler(handler, L"B");
  write_value(L"A", L"v");
  ASSERT_TRUE(handler.wait_for(L"A", 1));
  write_value(L"B", L"v");
  EXPECT_TRUE(handler.wait_for(L"B", 1));
}

// Releasing registrations from a handler and from another thread while
// changes keep arriving must finish: the dispatcher calls handlers without
// its lock, and a watch is waited for without the watchers' lock.
TEST_F(StorageWatcherTest, RegistrationsReleasedDuringABurstFinish) {
  const testing::Watchdog watchdog("release during burst", 60s);
  auto watcher = make([] {
    auto t = fast();
    t.dispatch_pause = 5ms;
    return t;
  }());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::uint32_t n = 0;
    while (writing) {
      write_value(L"A", L"v", ++n);
      write_value(L"B", L"v", n);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    // Released by its own handler.
    std::mutex mu;
    std::shared_ptr<registrator_intf> self;
    RecordingHandler inside;
    inside.on_call = [&](const std::wstring&) {
      // A change of its own keeps the watch thread busy handing it over
      // while the registration goes.
      for (std::uint32_t i = 0; i < 4; ++i) write_value(L"A", L"w", i);
      const std::lock_guard lock(mu);
      self.reset();
    };
    {
      const std::lock_guard lock(mu);
      self = watcher->register_app_storage_handler(inside, L"A");
    }
    ASSERT_TRUE(inside.wait_for(L"A", 1));
    // Released on this thread while the dispatcher may be calling it.
    RecordingHandler outside;
    auto other = watcher->register_app_storage_handler(outside, L"B");
    ASSERT_TRUE(outside.wait_for(L"B", 1));
    other.reset();
    const std::lock_guard lock(mu);
    self.reset();
  }
  writing = false;
  writer.join();
  EXPECT_GT(rounds, 0);
}

// A client that lets go of its registration and of the watcher from its
// handler: the dispatcher must not wait for itself, and no handler is
// called after.
TEST_F(StorageWatcherTest, AHandlerMayDropTheLastReferenceToItsWatcher) {
  const testing::Watchdog watchdog("watcher dropped by its handler", 30s);
  class Dropping final : public storage_change_handler {
   public:
    void on_app_storage_changed(const std::wstring&) override {
      ++calls;
      registration.reset();
      watcher.reset();
      // Last: the test waits for this thread once it has seen the id.
      dispatcher = testing::kernel_thread_id();
    }
    void on_common_storage_changed() override { ++calls; }

    std::shared_ptr<storage_watcher> watcher;
    std::shared_ptr<registrator_intf> registration;
    std::atomic<int> calls{0};
    std::atomic<pid_t> dispatcher{0};
  };
  Dropping handler;
  RecordingHandler other;
  handler.watcher = make();
  // A whole-storage handler too: its thread must end while the dropping
  // handler's notification is still on the stack.
  auto whole = handler.watcher->register_storage_handler(other);
  auto common = handler.watcher->register_common_storage_handler(other);
  handler.registration = handler.watcher->register_app_storage_handler(handler, L"App");
  write_value(L"App", L"v");
  write_value(L"Common", L"v");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (handler.dispatcher.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_NE(handler.dispatcher.load(), 0);
  EXPECT_TRUE(testing::wait_until_ended(handler.dispatcher.load()));
  EXPECT_EQ(handler.calls.load(), 1);
  whole.reset();
  common.reset();
}

TEST_F(StorageWatcherTest, RegistrationReleasedAfterTheWatcherDoesNothing) {
  auto watcher = make();
  RecordingHandler handler;
  auto registration = watcher->register_app_storage_handler(handler, L"App");
  watcher.reset();
  registration->unregister();
  registration.reset();
}

// Repeated failures to list the root wait longer each time, up to the
// bound; stopping ends the wait at once.
TEST_F(StorageWatcherTest, RepeatedRootFailuresWaitAGrowingPause) {
  write_value(L"App", L"seed");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> tries;
  store_.faults().set_hook([&](const registry_store::call& c) -> win::LSTATUS {
    if (c.op != operation::list_subkeys || !registry_store::names_equal(c.path, kRoot)) return 0;
    {
      const std::lock_guard lock(mu);
      tries.push_back(std::chrono::steady_clock::now());
    }
    cv.notify_all();
    return win::ERROR_ACCESS_DENIED;
  });
  auto t = fast();
  t.retry_first = 40ms;
  t.retry_bound = 160ms;
  auto watcher = make(t);
  RecordingHandler whole;
  auto registration = watcher->register_storage_handler(whole);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return tries.size() >= 6; }));
  }
  std::vector<std::chrono::milliseconds> floors = {0ms, 40ms, 80ms, 160ms, 160ms};
  {
    const std::lock_guard lock(mu);
    for (std::size_t i = 0; i < floors.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(tries[i + 1] - tries[i], floors[i]);
    }
  }
  const auto before = std::chrono::steady_clock::now();
  registration.reset();
  watcher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(StorageWatcherTest, RepeatedWatchFailuresOfAnApplicationWaitAGrowingPause) {
  write_value(L"App", L"seed");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> tries;
  store_.faults().set_hook([&](const registry_store::call& c) -> win::LSTATUS {
    if (c.op != operation::watch) return 0;
    {
      const std::lock_guard lock(mu);
      tries.push_back(std::chrono::steady_clock::now());
    }
    cv.notify_all();
    return win::ERROR_ACCESS_DENIED;
  });
  auto t = fast();
  t.retry_first = 40ms;
  t.retry_bound = 80ms;
  auto watcher = make(t);
  RecordingHandler handler;
  auto registration = watcher->register_app_storage_handler(handler, L"App");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return tries.size() >= 5; }));
  }
  const std::vector<std::chrono::milliseconds> floors = {0ms, 40ms, 80ms, 80ms};
  {
    const std::lock_guard lock(mu);
    for (std::size_t i = 0; i < floors.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(tries[i + 1] - tries[i], floors[i]);
    }
  }
  registration.reset();
}

TEST_F(StorageWatcherTest, MissingRootIsCreated) {
  auto watcher = make();
  RecordingHandler whole;
  auto registration = watcher->register_storage_handler(whole);
  write_value(L"App", L"v");
  ASSERT_TRUE(whole.wait_for(L"App", 1));
  EXPECT_TRUE(registry::value_exists_hklm(kRoot.c_str(), nullptr));
}

}  // namespace
}  // namespace vrl::nevo
