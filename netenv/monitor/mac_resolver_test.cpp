#include "netenv/monitor/mac_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/exceptions.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "netenv/monitor/testing/gate.h"
#include "netenv/monitor/testing/monitor_fakes.h"
#include "tasks/cancellation.h"
#include "tasks/task_processor.h"
#include "tasks/tasks_module.h"

namespace vrl::nevo {
namespace {

using testing::Gate;
using testing::mac_ending;

// What the registered handler heard.
class Answers final : public mac_resolution_handler {
 public:
  void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                               const ip::macaddr_lite& mac) override {
    std::lock_guard lock(mutex_);
    heard_.push_back({address.to_string(), luid, mac});
    changed_.notify_all();
  }
  struct answer {
    std::string address;
    NET_LUID luid;
    ip::macaddr_lite mac;
  };
  // Waits (at most 10 s) until `count` answers were heard.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return heard_.size() >= count; });
  }
  std::vector<answer> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<answer> heard_;
};

// Counts the threads that reached a point.
class Entries {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `count` have.
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

win::DWORD answer_with(MIB_IPNET_ROW2& row, std::uint8_t last) {
  const auto mac = mac_ending(last);
  std::copy(mac.address, mac.address + 6, row.PhysicalAddress);
  row.PhysicalAddressLength = 6;
  return 0;
}

MIB_IPNET_ROW2 neighbour(const char* address, std::uint8_t last,
                         NL_NEIGHBOR_STATE state = NlnsReachable) {
  MIB_IPNET_ROW2 r;
  r.Address = ip::addr::from_string(address);
  r.InterfaceLuid = 1;
  r.State = state;
  if (last != 0) answer_with(r, last);
  return r;
}

const ip::addr kGateway = ip::addr::from_string("10.0.0.1");

class MacResolver : public ::testing::Test {
 protected:
  void make(std::chrono::milliseconds wait) {
    mac_resolver_options options;
    options.ip_helper = backend;
    options.answer_wait = wait;
    options.clock = [this] { return now; };
    resolver = std::make_unique<mac_resolver>(nullptr, nullptr, options);
    resolver->initialize();
    registration = resolver->register_mac_resolution_handler(answers);
  }
  void TearDown() override {
    gate.open();  // the resolver's tasks may wait there
    registration.reset();
    resolver.reset();
  }
  // A wait no quick answer outlasts, so that the test sees the outcome.
  static constexpr std::chrono::milliseconds kLongWait{10'000};

  std::shared_ptr<testing::FakeIpHelperBackend> backend =
      std::make_shared<testing::FakeIpHelperBackend>();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Gate gate;
  Answers answers;
  std::unique_ptr<mac_resolver> resolver;
  std::shared_ptr<registrator_intf> registration;
};

TEST_F(MacResolver, UnspecifiedAddressesAskNothing) {
  make(kLongWait);
  for (const char* text : {"0.0.0.0", "::"}) {
    EXPECT_EQ(resolver->find_mac_for_ip(ip::addr::from_string(text), 1).size(), 0u) << text;
  }
  EXPECT_EQ(backend->resolve_calls(), 0);
}

TEST_F(MacResolver, AQuickAnswerIsReturnedThenCachedPerInterface) {
  backend->set_resolver([](MIB_IPNET_ROW2& row) {
    return answer_with(row, static_cast<std::uint8_t>(row.InterfaceLuid));
  });
  make(kLongWait);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(1));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(1));
  EXPECT_EQ(backend->resolve_calls(), 1);
  // The same address on another interface is another neighbour.
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 2), mac_ending(2));
  EXPECT_EQ(backend->resolve_calls(), 2);
}

TEST_F(MacResolver, ALateAnswerReachesTheHandlersAndTheCache) {
  backend->set_resolver([&](MIB_IPNET_ROW2& row) {
    gate.wait();
    return answer_with(row, 7);
  });
  make(std::chrono::milliseconds(20));
  // Two questions while the neighbour is silent: one question, two empty answers.
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  std::thread other([&] { EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u); });
  other.join();
  gate.open();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.heard()[0].address, "10.0.0.1");
  EXPECT_EQ(answers.heard()[0].mac, mac_ending(7));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(7));
  EXPECT_EQ(backend->resolve_calls(), 1);
}

TEST_F(MacResolver, TheNeighbourTableBringsTheOutcomeOfAQuestion) {
  backend->set_resolver([](MIB_IPNET_ROW2&) { return win::ERROR_IO_PENDING; });
  make(std::chrono::milliseconds(20));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  resolver->flush_ForTesting();
  // The kernel reports the neighbour answered.
  EXPECT_TRUE(backend->fire_neighbour(neighbour("10.0.0.1", 4), MibParameterNotification));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(4));
  // Another one that did not: it is remembered and not asked again.
  const auto silent = ip::addr::from_string("10.0.0.9");
  EXPECT_EQ(resolver->find_mac_for_ip(silent, 1).size(), 0u);
  resolver->flush_ForTesting();
  EXPECT_TRUE(
      backend->fire_neighbour(neighbour("10.0.0.9", 0, NlnsUnreachable), MibParameterNotification));
  EXPECT_EQ(resolver->cache_sizes_ForTesting().failed, 1u);
  EXPECT_EQ(resolver->find_mac_for_ip(silent, 1).size(), 0u);
  EXPECT_EQ(backend->resolve_calls(), 2);
}

TEST_F(MacResolver, AQuestionBeingProbedIsNotWaitedForAgain) {
  // The neighbour is being probed: its outcome comes later, if ever.
  backend->set_resolver([](MIB_IPNET_ROW2&) { return win::ERROR_IO_PENDING; });
  make(std::chrono::milliseconds(50));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  resolver->flush_ForTesting();
  // Its wait has passed: a caller whose own deadline is an hour away (one
  // of many lookups, say) gets the empty answer at once instead of waiting
  // for the probe.
  auto later = std::async(std::launch::async, [&] {
    return resolver->find_mac_for_ip_until(
        kGateway, 1, std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  const bool at_once = later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The answer ends a wait that did not end by itself.
  if (!at_once) backend->fire_neighbour(neighbour("10.0.0.1", 4), MibParameterNotification);
  EXPECT_TRUE(at_once);
  EXPECT_EQ(later.get().size(), at_once ? 0u : 6u);
  EXPECT_EQ(backend->resolve_calls(), 1);
}

TEST_F(MacResolver, AFailedAnswerIsRememberedForAShortTime) {
  std::atomic<int> calls{0};
  backend->set_resolver([&](MIB_IPNET_ROW2& row) -> win::DWORD {
    switch (calls++) {
      case 0:
        return win::ERROR_ACCESS_DENIED;  // the loader throws for this code
      case 1:
        return win::ERROR_BAD_NET_NAME;  // cannot be asked
      default:
        return answer_with(row, 3);
    }
  });
  make(kLongWait);
  try {
    resolver->find_mac_for_ip(kGateway, 1);
    ADD_FAILURE() << "the resolution's exception was not raised";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 5);
  }
  // Remembered: answered empty without asking, until the time has passed.
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  EXPECT_EQ(backend->resolve_calls(), 1);
  now += std::chrono::seconds(11);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  EXPECT_EQ(backend->resolve_calls(), 2);
  now += std::chrono::seconds(11);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(3));
  EXPECT_EQ(backend->resolve_calls(), 3);
}

// The global processor, where the resolver's tasks run.
tasklib::task_processor& global_pool() {
  auto* pool = dynamic_cast<tasklib::task_processor*>(tasklib::get_global_task_processor().get());
  if (pool == nullptr) throw std::logic_error("the global processor is not a task_processor");
  return *pool;
}

std::size_t resolutions_running_on(tasklib::task_processor& pool) {
  const auto names = pool.running_task_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), mac_resolver::task_name));
}

TEST_F(MacResolver, AQuestionIsATaskOfTheGlobalProcessor) {
  std::atomic<bool> on_worker{false};
  Entries entered;
  backend->set_resolver([&](MIB_IPNET_ROW2& row) {
    // The task is the current work of the thread that asks.
    on_worker = tasklib::get_this_task_cancellation()->has_current();
    entered.add();
    gate.wait();
    return answer_with(row, 2);
  });
  make(std::chrono::milliseconds(20));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  ASSERT_TRUE(entered.wait_for(1));
  tasklib::task_processor& pool = global_pool();
  EXPECT_EQ(pool.name(), "global_task_proc");
  EXPECT_EQ(resolutions_running_on(pool), 1u);
  EXPECT_TRUE(on_worker);
  gate.open();
  ASSERT_TRUE(answers.wait_for(1));
  resolver->flush_ForTesting();
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(2));
}

TEST_F(MacResolver, AStormOfQuestionsKeepsAFewTasksOnThePoolAndHoldsNoCaller) {
  // Asking blocks (as a resolution that waited on the link would).
  Entries entered;
  backend->set_resolver([&](MIB_IPNET_ROW2&) {
    entered.add();
    gate.wait();
    return win::ERROR_BAD_NET_NAME;
  });
  make(std::chrono::milliseconds(20));
  tasklib::task_processor& pool = global_pool();
  const std::size_t workers = pool.worker_count_ForTesting();
  // 60 questions, each answered at once (the deadline has passed).
  const auto past = std::chrono::steady_clock::now();
  for (int n = 1; n <= 60; ++n) {
    const auto gateway = ip::addr::from_string("10.0.1." + std::to_string(n));
    EXPECT_EQ(resolver->find_mac_for_ip_until(gateway, 1, past).size(), 0u);
  }
  const std::size_t limit = mac_resolver_options{}.running_limit;
  ASSERT_TRUE(entered.wait_for(static_cast<int>(limit)));
  EXPECT_EQ(resolutions_running_on(pool), limit);
  EXPECT_LE(pool.worker_count_ForTesting(), workers + limit);
  EXPECT_EQ(backend->resolve_calls(), static_cast<int>(limit));
  gate.open();
  resolver->flush_ForTesting();
  EXPECT_EQ(resolver->cache_sizes_ForTesting().failed, 60u);
  EXPECT_EQ(backend->resolve_calls(), 60);
  EXPECT_EQ(resolver->most_running_ForTesting(), limit);
}

TEST_F(MacResolver, DestructionEndsTheWaitingTasksWithoutAskingAndWaitsForTheRunningOnes) {
  Entries entered;
  backend->set_resolver([&](MIB_IPNET_ROW2&) {
    entered.add();
    gate.wait();
    return win::ERROR_IO_PENDING;
  });
  make(std::chrono::milliseconds(20));
  const auto past = std::chrono::steady_clock::now();
  for (int n = 1; n <= 10; ++n) {
    const auto gateway = ip::addr::from_string("10.0.2." + std::to_string(n));
    resolver->find_mac_for_ip_until(gateway, 1, past);
  }
  const std::size_t limit = mac_resolver_options{}.running_limit;
  ASSERT_TRUE(entered.wait_for(static_cast<int>(limit)));
  mac_resolver* const going = resolver.get();
  std::thread destroying([&] {
    registration.reset();
    resolver.reset();
  });
  // The waiting questions end at once, cancelled, while the running ones
  // still wait at the gate.
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; ++i) {
    dropped = going->cache_sizes_ForTesting().pending == limit;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped);
  gate.open();
  destroying.join();
  EXPECT_EQ(backend->resolve_calls(), static_cast<int>(limit));
}

TEST_F(MacResolver, TheCachesHoldWhatTheNeighbourTableHolds) {
  backend->set_resolver([](MIB_IPNET_ROW2&) { return win::ERROR_IO_PENDING; });
  make(std::chrono::milliseconds(20));
  struct Step {
    const char* what;
    MIB_IPNET_ROW2 row;
    MIB_NOTIFICATION_TYPE type;
    std::size_t heard;  // answers heard after the step
    std::size_t resolved;
  } const steps[] = {
      {"nobody asked for it", neighbour("10.0.0.9", 1), MibParameterNotification, 0, 0},
      {"the asked-for gateway answers", neighbour("10.0.0.1", 4), MibParameterNotification, 1, 1},
      {"nothing new", neighbour("10.0.0.1", 4), MibParameterNotification, 1, 1},
      {"another device took the address", neighbour("10.0.0.1", 5), MibParameterNotification, 2, 1},
      {"it stops answering", neighbour("10.0.0.1", 0, NlnsUnreachable), MibParameterNotification, 2,
       0},
  };
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  resolver->flush_ForTesting();
  for (const auto& s : steps) {
    EXPECT_TRUE(backend->fire_neighbour(s.row, s.type));
    resolver->flush_ForTesting();
    EXPECT_EQ(answers.heard().size(), s.heard) << s.what;
    EXPECT_EQ(resolver->cache_sizes_ForTesting().resolved, s.resolved) << s.what;
  }
  EXPECT_EQ(answers.heard().back().mac, mac_ending(5));
  // Asked again and known again, then gone from the table: forgotten again.
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  resolver->flush_ForTesting();
  EXPECT_TRUE(backend->fire_neighbour(neighbour("10.0.0.1", 6), MibParameterNotification));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(6));
  EXPECT_TRUE(backend->fire_neighbour(neighbour("10.0.0.1", 6), MibDeleteInstance));
  EXPECT_EQ(resolver->cache_sizes_ForTesting().resolved, 0u);
  // A question the system never answers fails at its limit, and the
  // failure goes once its time has passed.
  resolver->find_mac_for_ip(ip::addr::from_string("10.0.0.2"), 1);
  // Its limit runs from the moment its worker has asked, not from the call.
  ASSERT_TRUE(resolver->flush_ForTesting());
  now += std::chrono::seconds(6);
  auto sizes = resolver->cache_sizes_ForTesting();
  EXPECT_EQ(sizes.pending, 0u);
  EXPECT_EQ(sizes.failed, 1u);
  now += std::chrono::seconds(11);
  sizes = resolver->cache_sizes_ForTesting();
  EXPECT_EQ(sizes.failed, 0u);
}

TEST_F(MacResolver, AReleasedHandlerHearsNothing) {
  backend->set_resolver([&](MIB_IPNET_ROW2& row) {
    gate.wait();
    return answer_with(row, 1);
  });
  make(std::chrono::milliseconds(20));
  Answers second;
  auto kept = resolver->register_mac_resolution_handler(second);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  registration.reset();
  gate.open();
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_TRUE(answers.heard().empty());
}

}  // namespace
}  // namespace vrl::nevo
