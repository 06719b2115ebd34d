// For the echo tests of the diagnostics: a body run in a lab namespace once
// over ping sockets and once over raw sockets, and a check macro for the
// body, which runs in a child process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/icmp_echo.h"
#include "testing/netns.h"

namespace vrl::net_diag::echo_lab {

// Ends the child with the line number of a check that does not hold.
#define VRL_CHILD_CHECK(cond)                                                \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      return __LINE__;                                                       \
    }                                                                        \
  } while (0)

// True when an echo socket of `family` opened now is of the expected kind.
inline bool socket_kind_is(sa_family_t family, bool raw) {
  win::DWORD error = 0;
  const auto socket = platform::icmp_echo_socket::open(family, error);
  return socket != nullptr && socket->raw() == raw;
}

// Makes `ns` ignore echo requests of both families.
inline void ignore_echo_requests(vrl::testing::NetworkLab& lab, const std::string& ns) {
  lab.sysctl(ns, "net.ipv4.icmp_echo_ignore_all", "1");
  lab.sysctl(ns, "net.ipv6.icmp.echo_ignore_all", "1");
}

// Runs `body` in `ns` with ping sockets allowed (ping_group_range is per
// namespace), then refused so that raw sockets are used.
inline void for_both_socket_kinds(vrl::testing::NetworkLab& lab, const std::string& ns,
                                  const std::function<int()>& body) {
  for (const bool ping_sockets : {true, false}) {
    SCOPED_TRACE(ping_sockets ? "ping sockets" : "raw sockets");
    lab.sysctl(ns, "net.ipv4.ping_group_range", ping_sockets ? "0 0" : "1 0");
    ASSERT_TRUE(lab.usable()) << lab.why();
    const vrl::testing::IsolatedRun run = lab.run_in(ns, [&] {
      VRL_CHILD_CHECK(socket_kind_is(AF_INET, !ping_sockets));
      VRL_CHILD_CHECK(socket_kind_is(AF_INET6, !ping_sockets));
      return body();
    });
    ASSERT_TRUE(run.ran) << run.why;
    EXPECT_EQ(run.exit_code, 0);
  }
}

}  // namespace vrl::net_diag::echo_lab
