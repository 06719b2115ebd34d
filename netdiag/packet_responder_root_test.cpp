#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>
#include <string>
#include <thread>

#include "core/testing/temp_folder.h"
#include "netdiag/packet_responder.h"
#include "netdiag/testing/echo_lab.h"
#include "platform/endpoints.h"
#include "testing/netns.h"

namespace vrl::net_diag {
namespace {

// True while a TCP socket of this namespace is connecting (SYN_SENT).
bool connecting() {
  // Opened afresh on each call, so each poll sees the current table of this namespace.
  std::ifstream table("/proc/net/tcp");
  std::string sl, local, remote, state, rest;
  std::getline(table, rest);  // the heading
  // Reads slot, local address, remote address and state, then skips the rest of the row so the
  // next read starts on the next row.
  while (table >> sl >> local >> remote >> state && std::getline(table, rest)) {
    if (state == "02") return true;
  }
  return false;
}

// The service's address is on a link where nobody answers neighbour
// discovery, so a connect neither succeeds nor fails for seconds: only the
// connection's limit or a stop ends it.
TEST(PacketResponderRootTest, ConnectIsBoundedByTheLimitAndWokenByAStop) {
  vrl::testing::TempFolder folder;
  std::ofstream(folder.native("Support.ini")) << "[Services]\nPacketResponder=10.77.0.2\n";
  const vrl::testing::IsolatedRun run = vrl::testing::run_in_private_network([&] {
    VRL_CHILD_CHECK(vrl::testing::ip("link add vp0 type veth peer name vp1"));
    VRL_CHILD_CHECK(vrl::testing::ip("addr add 10.77.0.1/24 dev vp0"));
    VRL_CHILD_CHECK(vrl::testing::ip("link set vp1 up"));
    VRL_CHILD_CHECK(vrl::testing::ip("link set vp0 up"));
    platform::set_services_settings_file(folder.path("Support.ini"));
    struct Case {
      bool stop;
      std::int32_t timeout_ms;
      std::uint32_t error;
      const wchar_t* message;
    } cases[] = {
        {false, 200, 10060, L"Failed to connect on packet-responder's socket"},
        {true, 600000, 1223, L"Cancel has been requested during test execution."},
    };
    // Each case builds its own responder, so every run downloads its catalogue afresh.
    for (const Case& c : cases) {
      connection tcp;
      tcp.protocol = IPPROTO_TCP;
      tcp.port = 9;
      tcp.timeout_ms = c.timeout_ms;
      tcp.exchanges.push_back({{{1, 2, 3}}, {{4}}});
      packet_responder responder(nullptr, [&](const std::wstring&) {
        return test_catalogue{{L"t", test_definition{{tcp}}}};
      });
      test_stopper stopper;
      std::thread stopping;
      if (c.stop) {
        // Polling until a connect shows up makes the stop arrive while the connect waits, not
        // before the test starts.
        stopping = std::thread([&] {
          while (!connecting()) std::this_thread::yield();
          stopper.stop();
        });
      }
      const packet_responder_test_result r = responder.execute_test(L"ctx", L"t", stopper);
      if (stopping.joinable()) stopping.join();
      VRL_CHILD_CHECK(r.error == c.error);
      VRL_CHILD_CHECK(r.message == c.message);
    }
    return 0;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl::net_diag
