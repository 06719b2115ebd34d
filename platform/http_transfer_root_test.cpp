// A transfer held to a link, in a private network namespace joined by a veth
// pair to a peer namespace whose server reads the request and holds its
// answer: what becomes of the transfer when its link changes under it.
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/http_status.h"
#include "platform/http_transfer.h"
#include "testing/netns.h"
#include "testing/peer_check_server.h"

namespace vrl::platform {
namespace {

// At the named point (the server holds the request), the link is changed
// and the server then answers. A link deleted, or deleted and made again
// with the same address (a new index: an adapter unplugged and plugged in),
// ends the transfer as one that cannot be held to its link, long before its
// low-speed limit (15 s), which alone would end it otherwise: the answer
// never reaches a connection held to an index that is gone. A link that
// goes down and up keeps its index, and its transfer gets the answer.
TEST(HttpTransferRoot, ATransferWhoseLinkIsGoneEndsAndOneWhoseLinkCameBackGoesOn) {
  init_http_library();
  struct Case {
    const char* name;
    const char* change;  // `ip` commands apart by ";", made at the named point
    int code;
  };
  const Case cases[] = {
      {"deleted", "link del vrl-lan", 45},
      {"deleted and made again", "link del vrl-lan;again", 45},
      {"down and up again", "link set vrl-lan down;link set vrl-lan up", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testing::run_in_private_network([&] {
      testing::PeerNamespace peer;
      if (!peer.ok() || !peer.link("vrl-lan", "10.9.0.2/24", "vrl-up", "10.9.0.1/24")) return 1;
      testing::PeerCheckServer server(peer.pid(), "10.9.0.1", 8080, {"10.9.0.2"});
      if (!server.ok()) return 2;
      std::atomic<bool> changed{false};
      std::thread changer([&] {
        // The named point: the request is in flight, held at the server.
        if (!server.wait_for_request_from("10.9.0.2", testing::kLabAnswerWait)) return;
        bool done = true;
        std::string commands = c.change;
        for (std::size_t start = 0; start <= commands.size();) {
          const std::size_t end = std::min(commands.find(';', start), commands.size());
          const std::string command = commands.substr(start, end - start);
          done = done &&
                 (command == "again" ? peer.link("vrl-lan", "10.9.0.2/24", "vrl-up", "10.9.0.1/24")
                                     : testing::ip(command));
          start = end + 1;
        }
        changed = done;
        server.release("10.9.0.2");
      });
      http_request request;
      request.url = "http://10.9.0.1:8080/ncc.txt";
      request.limits = http_probe_limits;
      request.link = ::if_nametoindex("vrl-lan");
      std::string body;
      request.on_data = [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      };
      const http_outcome outcome = perform_http(request, {});
      changer.join();
      std::fprintf(stderr, "%s: %d (%s), %zu bytes\n", c.name, outcome.code, outcome.text.c_str(),
                   body.size());
      if (request.link == 0) return 3;
      if (!changed) return 4;
      if (outcome.code != c.code) return 10;
      return outcome.code != 0 || !body.empty() ? 0 : 11;
    });
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.exit_code, 0) << "4: the link could not be changed; 10: another end";
  }
}

}  // namespace
}  // namespace vrl::platform
