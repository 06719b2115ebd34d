/*
 * Tests the route tracing in two ways. The first test traces an empty host name with each family.
 * It expects one warning log that carries the resolver's code and a thrown exceptions::error whose
 * text omits that code. The second test uses AnsweringTrace, which stands in for the network. It
 * checks that every echo request of a trace gets the wait the trace was built with, or
 * CTraceRoute::kTimeoutMs when none was given.
 */
#include "netdiag/trace_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/testing/capturing_logger.h"

namespace vrl::net_diag {
namespace {

// Gives the functions under test a logging_base named "net_diag" that writes into the capturing
// logger, so its records can be read back.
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
      // Both families throw the same code; the IPv6 log prints it as hex, and 0x00002AF9 is 11001.
      EXPECT_EQ(e.code(), 11001);
      EXPECT_STREQ(e.what(), c.thrown_text);
    }
    const auto records = logger->records();
    // Exactly one record: the warning adds the code in parentheses, while the thrown text leaves
    // it out.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::level::warning);
    EXPECT_EQ(records[0].text, c.logged_text);
  }
}

// Answers every request from the destination itself, at once, and keeps
// the wait each request was given; nothing is sent.
class AnsweringTrace : public tessel::traceroute::CTraceRoute {
 public:
  using CTraceRoute::CTraceRoute;
  // One entry per ping call, in call order, holding the timeout that call was given.
  std::vector<std::uint32_t> waits;

 protected:
  // Fills in only the reply's family and address, set to the trace's own destination, and reports
  // success without sending anything.
  bool ping_v4(const std::wstring&, tessel::traceroute::echo_result_v4& result, std::uint8_t,
               std::uint32_t timeout_ms, std::uint32_t) override {
    waits.push_back(timeout_ms);
    result.address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.7", &result.address.sin_addr);
    return true;
  }
  bool ping_v6(const std::wstring&, tessel::traceroute::echo_result_v6& result, std::uint8_t,
               std::uint32_t timeout_ms, std::uint32_t) override {
    waits.push_back(timeout_ms);
    result.address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::7", &result.address.sin6_addr);
    return true;
  }
};

TEST(TraceRoute, EachRequestWaitsAsLongAsTheTraceWasMadeToWait) {
  using tessel::traceroute::CTraceRoute;
  const struct {
    bool v6;
    std::optional<std::uint32_t> made_with;
    std::uint32_t expected;
  } cases[] = {
      {false, std::nullopt, CTraceRoute::kTimeoutMs},
      {false, 120, 120},
      {true, std::nullopt, CTraceRoute::kTimeoutMs},
      {true, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.v6 ? "IPv6 " : "IPv4 ") << c.expected);
    // No value picks the default constructor, so the expected wait is CTraceRoute::kTimeoutMs.
    auto trace = c.made_with ? std::make_unique<AnsweringTrace>(*c.made_with)
                             : std::make_unique<AnsweringTrace>();
    test_stopper stopper;
    bool traced = false;
    if (c.v6) {
      std::vector<tessel::traceroute::CHostTraceMultiReplyv6> hops;
      traced = trace->Tracev6(L"2001:db8::7", hops, stopper);
      // The first hop's replies come from the destination itself, so exactly one hop is expected.
      EXPECT_EQ(hops.size(), 1u);
    } else {
      std::vector<tessel::traceroute::CHostTraceMultiReplyv4> hops;
      traced = trace->Tracev4(L"192.0.2.7", hops, stopper);
      EXPECT_EQ(hops.size(), 1u);
    }
    EXPECT_TRUE(traced);
    // With a trace made with 120, waits must be kEchosPerHop copies of 120.
    EXPECT_EQ(trace->waits, std::vector<std::uint32_t>(CTraceRoute::kEchosPerHop, c.expected));
  }
}

}  // namespace
}  // namespace vrl::net_diag
