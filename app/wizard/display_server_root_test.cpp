// Whether a TCP display of this machine opens, where listeners of the run's
// user and of another account share its port: the display is served by the
// listener the kernel hands the connection to, and by no other. In an
// ordinary user's own run, in a network namespace of the test's own with a
// veth pair (vrl-ta holds 10.9.0.1).
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/wizard/display_server.h"
#include "platform/environment_user.h"
#include "platform/testing/tcp_listener.h"
#include "testing/netns.h"

namespace vrl {
namespace {

using testing::tcp_listener_spec;

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;

// A connection to `address`:`port`; none where it is refused.
platform::unique_fd ConnectTo(const std::string& address, std::uint16_t port) {
  const std::optional<vrl::testing::tcp_target> to = vrl::testing::tcp_target_of(address, port);
  if (!to) return {};
  platform::unique_fd fd(::socket(to->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to->address), to->length) != 0)
    return {};
  return fd;
}

TEST(DisplayServerRoot, ATcpDisplayIsServedByTheListenerTheKernelHandsTheConnectionTo) {
  const std::string refused = "another account serves it (uid " + std::to_string(kOther) + ")";
  const struct {
    const char* what;
    std::vector<tcp_listener_spec> listeners;
    const char* to;
    bool opens;
  } cases[] = {
      {"the user's IPv4 on the address itself, another's IPv6 alone on the wildcard",
       {{AF_INET6, "::", kOther, true}, {AF_INET, "127.0.0.1", kUser}},
       "127.0.0.1",
       true},
      {"the same, over IPv6",
       {{AF_INET6, "::", kOther, true}, {AF_INET, "127.0.0.1", kUser}},
       "::1",
       false},
      {"another's IPv4 on the address itself, the user's IPv6 alone on the wildcard",
       {{AF_INET6, "::", kUser, true}, {AF_INET, "127.0.0.1", kOther}},
       "127.0.0.1",
       false},
      {"the same, over IPv6",
       {{AF_INET6, "::", kUser, true}, {AF_INET, "127.0.0.1", kOther}},
       "::1",
       true},
      {"the user's IPv4 wildcard, another's IPv6 alone on the wildcard",
       {{AF_INET, "0.0.0.0", kUser}, {AF_INET6, "::", kOther, true}},
       "127.0.0.1",
       true},
      {"the user's on the address itself, another's wildcard held to another link",
       {{AF_INET, "127.0.0.1", kUser, false, "lo"}, {AF_INET, "0.0.0.0", kOther, false, "vrl-ta"}},
       "127.0.0.1",
       true},
      {"the same, to the address that link holds",
       {{AF_INET, "127.0.0.1", kUser, false, "lo"}, {AF_INET, "0.0.0.0", kOther, false, "vrl-ta"}},
       "10.9.0.1",
       false},
      {"another's on the address itself held to another link, the user's wildcard",
       {{AF_INET, "127.0.0.1", kOther, false, "vrl-ta"}, {AF_INET, "0.0.0.0", kUser, false, "lo"}},
       "127.0.0.1",
       true},
      // Root moved the other's socket to that link once it listened.
      {"the user's on the address itself, another's wildcard held to the same link",
       {{AF_INET, "127.0.0.1", kUser, false, "lo"},
        {AF_INET, "0.0.0.0", kOther, false, "vrl-ta", false, "lo"}},
       "127.0.0.1",
       true},
      {"another's on the address itself, held to no link, the user's wildcard held to the link",
       {{AF_INET, "0.0.0.0", kUser, false, "lo"},
        {AF_INET, "127.0.0.1", kOther, false, "vrl-ta", false, ""}},
       "127.0.0.1",
       false},
  };
  const testing::IsolatedRun run = testing::run_in_private_network([&] {
    if (!testing::ip("link add vrl-ta type veth peer name vrl-tb") ||
        !testing::ip("link set vrl-ta up") || !testing::ip("link set vrl-tb up") ||
        !testing::ip("addr add 10.9.0.1/24 dev vrl-ta"))
      return 1;
    // Every listener first, as root makes them for their owners; then the
    // user's own run.
    std::vector<std::vector<platform::unique_fd>> listening;
    std::uint16_t port = 6200;
    for (const auto& c : cases) {
      listening.emplace_back();
      ++port;
      for (const tcp_listener_spec& spec : c.listeners) {
        listening.back().push_back(testing::listen_tcp_as(spec, port));
        if (!listening.back().back()) {
          std::fprintf(stderr, "%s: cannot listen: %s\n", c.what, std::strerror(errno));
          return 2;
        }
      }
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0)
      return 3;
    const platform::scoped_environment_user ordinary(std::nullopt, std::nullopt);
    int failed = 0;
    port = 6200;
    for (const auto& c : cases) {
      ++port;
      const platform::unique_fd client = ConnectTo(c.to, port);
      const std::string sentence =
          client ? DisplayRefusal(client.get(), c.to) : "the connection was refused";
      const bool shown = c.opens ? sentence.empty() : sentence.find(refused) != std::string::npos;
      if (!shown) {
        std::fprintf(stderr, "%s: \"%s\"\n", c.what, sentence.c_str());
        failed = 4;
      }
    }
    return failed;
  });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vrl
