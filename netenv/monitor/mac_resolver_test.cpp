#include "netenv/monitor/mac_resolver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/exceptions.h"
#include "netenv/monitor/testing/fake_ip_helper_backend.h"
#include "netenv/monitor/testing/monitor_fakes.h"

namespace vrl::nevo {
namespace {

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
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() >= count; });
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

// A neighbour lookup that answers only once the test opens the gate.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    if (!opened_) {
      opened_ = true;
      promise_.set_value();
    }
  }
  void wait() { future_.wait(); }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

win::DWORD answer_with(MIB_IPNET_ROW2& row, std::uint8_t last) {
  const auto mac = mac_ending(last);
  std::copy(mac.address, mac.address + 6, row.PhysicalAddress);
  row.PhysicalAddressLength = 6;
  return 0;
}

const ip::addr kGateway = ip::addr::from_string("10.0.0.1");

class MacResolver : public ::testing::Test {
 protected:
  void make(std::chrono::milliseconds wait) {
    mac_resolver_options options;
    options.ip_helper = backend;
    options.answer_wait = wait;
    resolver = std::make_unique<mac_resolver>(nullptr, nullptr, options);
    resolver->initialize();
    registration = resolver->register_mac_resolution_handler(answers);
  }
  void TearDown() override {
    gate.open();  // the resolver waits for its tasks
    registration.reset();
    resolver.reset();
  }
  // A wait no quick task outlasts, so that the test sees the task's end.
  static constexpr std::chrono::milliseconds kLongWait{10'000};

  std::shared_ptr<testing::FakeIpHelperBackend> backend =
      std::make_shared<testing::FakeIpHelperBackend>();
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
  // Two questions while the neighbour is silent: one task, two empty answers.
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

TEST_F(MacResolver, AFailedOrSilentResolutionIsAskedAgain) {
  std::atomic<int> calls{0};
  backend->set_resolver([&](MIB_IPNET_ROW2& row) -> win::DWORD {
    switch (calls++) {
      case 0:
        return win::ERROR_ACCESS_DENIED;  // the loader throws for this code
      case 1:
        return win::ERROR_BAD_NET_NAME;  // no answer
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
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(3));
  EXPECT_EQ(backend->resolve_calls(), 3);
}

TEST_F(MacResolver, TheNeighbourTableAnswersAskedAndChangedNeighbours) {
  backend->set_resolver([](MIB_IPNET_ROW2&) { return win::ERROR_BAD_NET_NAME; });
  make(kLongWait);
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1).size(), 0u);
  auto row = [](const char* address, std::uint8_t last) {
    MIB_IPNET_ROW2 r;
    r.Address = ip::addr::from_string(address);
    r.InterfaceLuid = 1;
    answer_with(r, last);
    return r;
  };
  struct Step {
    MIB_IPNET_ROW2 row;
    MIB_NOTIFICATION_TYPE type;
    std::size_t heard;  // answers heard after the step
  } const steps[] = {
      {row("10.0.0.9", 1), MibParameterNotification, 0},  // nobody asked for it
      {row("10.0.0.1", 4), MibParameterNotification, 1},  // the asked-for gateway answers
      {row("10.0.0.1", 4), MibParameterNotification, 1},  // nothing new
      {row("10.0.0.1", 5), MibDeleteInstance, 1},         // gone: the cache keeps it
      {row("10.0.0.1", 5), MibParameterNotification, 2},  // another device took the address
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(backend->fire_neighbour(s.row, s.type));
    EXPECT_EQ(answers.heard().size(), s.heard);
  }
  EXPECT_EQ(answers.heard().back().mac, mac_ending(5));
  EXPECT_EQ(resolver->find_mac_for_ip(kGateway, 1), mac_ending(5));
  EXPECT_EQ(backend->resolve_calls(), 1);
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
