#include "netdiag/trace_route.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/capturing_logger.h"

namespace vrl::net_diag {
namespace {

struct logged : log::logging_base {
  explicit logged(std::shared_ptr<log::ILogger> logger)
      : logging_base(std::move(logger), "net_diag") {}
};

TEST(TraceRoute, AHostThatCannotBeResolvedIsLoggedAndThrownWithItsCode) {
  // An empty name fails in the resolver itself: nothing is looked up or sent.
  struct Case {
    bool v6;
    const char* logged_text;
    const char* thrown_text;
  } cases[] = {
      {false, "Failed to trace route for ipv4 host: '' (11001)",
       "Failed to trace route for ipv4 host: ''"},
      {true, "Failed to trace route for ipv6 host: '' (0x00002AF9)",
       "Failed to trace route for ipv6 host: ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown_text);
    auto logger = std::make_shared<vrl::testing::CapturingLogger>();
    const logged log(logger);
    test_stopper stopper;
    try {
      c.v6 ? trace_route_v6(log, L"", stopper) : trace_route_v4(log, L"", stopper);
      ADD_FAILURE() << "no exception";
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 11001);
      EXPECT_STREQ(e.what(), c.thrown_text);
    }
    const auto records = logger->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::level::warning);
    EXPECT_EQ(records[0].text, c.logged_text);
  }
}

}  // namespace
}  // namespace vrl::net_diag
