#include "netdiag/test_stopper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vrl::net_diag {
namespace {

TEST(TestStopper, CallCountsFollowTheOrderOfRegisterStopReleaseAndDestroy) {
  // R register, S stop, U release the token, D destroy the stopper.
  struct Case {
    const char* steps;
    int calls;
  } cases[] = {
      {"RUD", 0},                // released before the end: never called
      {"RD", 1},                 // still held: the destructor calls it
      {"RSUD", 1},               // the stop calls it once
      {"RSSUD", 1},              // a second stop calls nothing
      {"RSD", 2},                // the stop, then the destructor
      {"SRUD", 1},               // registered after the stop: called at once
      {"SRD", 2},                // at once, then by the destructor
      {"SRSUD", 1}, {"URD", 1},  // releasing nothing changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    int calls = 0;
    std::optional<test_stopper> stopper(std::in_place);
    std::shared_ptr<registrator_intf> token;
    for (const char step : std::string(c.steps)) {
      switch (step) {
        case 'R':
          token = stopper->register_callback([&] { ++calls; });
          break;
        case 'S':
          stopper->stop();
          break;
        case 'U':
          token.reset();
          break;
        case 'D':
          stopper.reset();
          break;
      }
    }
    EXPECT_EQ(calls, c.calls);
    token.reset();
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(TestStopper, StoppedStopperRefusesAnEmptyCallback) {
  test_stopper stopper;
  EXPECT_NO_THROW(stopper.register_callback({}));
  stopper.stop();
  EXPECT_TRUE(stopper.stopped());
  EXPECT_THROW(stopper.register_callback({}), std::bad_function_call);
}

TEST(TestStopper, StopRacingARegistrationCallsItExactlyOnce) {
  for (int round = 0; round < 300; ++round) {
    test_stopper stopper;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::shared_ptr<registrator_intf> token;
    std::thread registering([&] {
      while (!go.load()) {
      }
      token = stopper.register_callback([&] { ++calls; });
    });
    std::thread stopping([&] {
      while (!go.load()) {
      }
      stopper.stop();
    });
    go = true;
    registering.join();
    stopping.join();
    ASSERT_EQ(calls.load(), 1) << "round " << round;
    token.reset();
  }
}

}  // namespace
}  // namespace vrl::net_diag
