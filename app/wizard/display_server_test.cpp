// Who serves a TCP connection, from the sockets of the peer's port as the
// kernel's socket diagnostics list them, and whether a display opens on the
// kernel's own word for connections of this process's.
#include "app/wizard/display_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <iostream>
#include <string>

#include "platform/unique_fd.h"

namespace vrl {
namespace {

// `address` (IPv4 or IPv6, as written) and `port`.
TcpEnd End(const std::string& address, std::uint16_t port) {
  TcpEnd end;
  end.port = port;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    end.address[10] = end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, &v4, 4);
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), end.address.data()), 1) << address;
  }
  return end;
}

// A socket of `family` listening at `at`, owned by `uid`.
platform::tcp_socket Listening(sa_family_t family, const TcpEnd& at, uid_t uid) {
  platform::tcp_socket s;
  s.family = family;
  s.local = at;
  s.listening = true;
  s.uid = uid;
  return s;
}

// A socket of `family` at `local` connected to `remote`; the server's end
// of a connection not accepted yet has root as its owner, whoever listens.
platform::tcp_socket Connected(sa_family_t family, const TcpEnd& local, const TcpEnd& remote) {
  platform::tcp_socket s;
  s.family = family;
  s.local = local;
  s.remote = remote;
  return s;
}

TEST(ServerOfTcpConnection, TheListenersOwnerWhereTheServerIsOnThisMachine) {
  const TcpEnd client4 = End("127.0.0.1", 54321);
  const TcpEnd server4 = End("127.0.0.1", 6010);
  const TcpEnd client6 = End("::1", 54321);
  const TcpEnd server6 = End("::1", 6010);
  const platform::tcp_socket serverEnd4 = Connected(AF_INET, server4, client4);
  const std::optional<std::uint32_t> lo = 1;
  const struct {
    const char* what;
    std::vector<platform::tcp_socket> sockets;
    TcpEnd local;
    TcpEnd peer;
    bool onThisMachine;
    std::optional<uid_t> uid;
  } cases[] = {
      {"IPv4's any address",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000), serverEnd4},
       client4,
       server4,
       true,
       1000},
      {"a listener of another address and one of another port do not count",
       {Listening(AF_INET, End("127.0.0.2", 6010), 666),
        Listening(AF_INET, End("127.0.0.1", 6011), 667), Listening(AF_INET, server4, 1000),
        serverEnd4},
       client4,
       server4,
       true,
       1000},
      {"IPv6's any address takes IPv4, the server's end an IPv6 socket",
       {Listening(AF_INET6, End("::", 6010), 1000), Connected(AF_INET6, server4, client4)},
       client4,
       server4,
       true,
       1000},
      {"IPv6",
       {Listening(AF_INET6, server6, 1000), Connected(AF_INET6, server6, client6)},
       client6,
       server6,
       true,
       1000},
      {"the listener on the address itself before a wildcard one of another owner",
       {Listening(AF_INET, server4, 1000), serverEnd4, Listening(AF_INET6, End("::", 6010), 1001)},
       client4,
       server4,
       true,
       1000},
      {"listeners of two owners that may both take it",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000), serverEnd4,
        Listening(AF_INET6, End("::", 6010), 1001)},
       client4,
       server4,
       true,
       std::nullopt},
      {"no listener any longer", {serverEnd4}, client4, server4, true, std::nullopt},
      {"a loopback address without the server's end",
       {Listening(AF_INET, server4, 1000)},
       client4,
       server4,
       true,
       std::nullopt},
      {"another host",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000)},
       End("192.0.2.1", 54321),
       End("192.0.2.7", 6010),
       false,
       std::nullopt},
      {"another host on a port this machine listens on too",
       {Listening(AF_INET, End("0.0.0.0", 6010), 1000),
        Connected(AF_INET, End("10.0.0.1", 54321), End("10.0.0.7", 6010))},
       End("10.0.0.1", 54321),
       End("10.0.0.7", 6010),
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TcpServer server = ServerOfTcpConnection(c.sockets, c.local, c.peer, lo);
    EXPECT_EQ(server.on_this_machine, c.onThisMachine);
    EXPECT_EQ(server.uid, c.uid);
  }
}

// A connection to a socket of this process's that listens on the loopback
// address of `family`, and the socket it was accepted as; all none where
// the family has no loopback here.
struct Loopback {
  platform::unique_fd listening;
  platform::unique_fd client;
  platform::unique_fd accepted;
};
Loopback ConnectOverLoopback(int family) {
  Loopback l;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  l.listening.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  l.client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if (!l.listening || !l.client || ::bind(l.listening.get(), any, length) != 0 ||
      ::listen(l.listening.get(), 1) != 0 || ::getsockname(l.listening.get(), any, &length) != 0 ||
      ::connect(l.client.get(), any, length) != 0)
    return {};
  l.accepted.reset(::accept4(l.listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return l;
}

// Connections whose server is this process, which serves this run whoever
// runs the test: a Unix socket's peer, and a TCP listener on loopback of
// IPv4 and IPv6. Once the TCP listener is gone, whose server the accepted
// connection reaches cannot be told: it is refused.
TEST(DisplayRefusal, TheServersOwnerOnThisMachineDecidesAndOneThatCannotBeToldIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const platform::unique_fd unixClient(pair[0]);
  const platform::unique_fd unixServer(pair[1]);
  EXPECT_EQ(DisplayRefusal(unixClient.get(), ":5"), "");
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Loopback l = ConnectOverLoopback(family);
    if (!l.accepted && family == AF_INET6) {
      std::cout << "IPv6 left out: no loopback of IPv6 here\n";
      continue;
    }
    ASSERT_TRUE(l.accepted);
    EXPECT_EQ(DisplayRefusal(l.client.get(), "localhost:5"), "");
    l.listening.reset();
    EXPECT_EQ(DisplayRefusal(l.client.get(), "localhost:5"),
              "The wizard cannot open the display \"localhost:5\": which account serves it "
              "cannot be told.");
  }
}

}  // namespace
}  // namespace vrl
