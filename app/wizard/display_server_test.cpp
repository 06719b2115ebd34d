// Who serves a TCP connection, from the kernel's tables as this machine
// prints them (little-endian: each word of an address is the number its
// bytes make in memory), and whether a display opens on the kernel's own
// word for connections of this process's.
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

// A line of the tables: its slot, ends, state and owner.
std::string Line(const std::string& local, const std::string& remote, const std::string& state,
                 int uid) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 4711 1 0000000000000000 100 0 0 10 0\n";
}

constexpr char kHeading4[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
constexpr char kHeading6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The ends of a connection from 127.0.0.1:54321 to 127.0.0.1:6010, and
// from [::1]:54321 to [::1]:6010, as the tables print them.
constexpr char kClient4[] = "0100007F:D431";
constexpr char kServer4[] = "0100007F:177A";
constexpr char kServer4InTable6[] = "0000000000000000FFFF00000100007F:177A";
constexpr char kClient4InTable6[] = "0000000000000000FFFF00000100007F:D431";
constexpr char kClient6[] = "00000000000000000000000001000000:D431";
constexpr char kServer6[] = "00000000000000000000000001000000:177A";
constexpr char kAny4[] = "00000000:177A";
constexpr char kAny6[] = "00000000000000000000000000000000:177A";
constexpr char kNone4[] = "00000000:0000";
constexpr char kNone6[] = "00000000000000000000000000000000:0000";

TEST(ServerOfTcpConnection, TheListenersOwnerWhereTheServerIsOnThisMachine) {
  const TcpEnd client4 = End("127.0.0.1", 54321);
  const TcpEnd server4 = End("127.0.0.1", 6010);
  // The server's end of the connection, not accepted yet: the kernel shows
  // root as its owner, whoever listens.
  const std::string serverEnd4 = Line(kServer4, kClient4, "01", 0);
  const std::string clientEnd4 = Line(kClient4, kServer4, "01", 0);
  const struct {
    const char* what;
    std::string tables;
    TcpEnd local;
    TcpEnd peer;
    bool onThisMachine;
    std::optional<uid_t> uid;
  } cases[] = {
      {"IPv4's any address",
       kHeading4 + Line(kAny4, kNone4, "0A", 1000) + serverEnd4 + clientEnd4 + kHeading6, client4,
       server4, true, 1000},
      {"a listener of another address and one of another port do not count",
       kHeading4 + Line("0200007F:177A", kNone4, "0A", 666) +
           Line("0100007F:177B", kNone4, "0A", 667) + Line(kServer4, kNone4, "0A", 1000) +
           serverEnd4 + clientEnd4 + kHeading6,
       client4, server4, true, 1000},
      {"IPv6's any address takes IPv4, the server's end in IPv6's table",
       kHeading4 + clientEnd4 + kHeading6 + Line(kAny6, kNone6, "0A", 1000) +
           Line(kServer4InTable6, kClient4InTable6, "01", 1000),
       client4, server4, true, 1000},
      {"IPv6",
       std::string(kHeading4) + kHeading6 + Line(kServer6, kNone6, "0A", 1000) +
           Line(kServer6, kClient6, "01", 0) + Line(kClient6, kServer6, "01", 0),
       End("::1", 54321), End("::1", 6010), true, 1000},
      {"listeners of two owners",
       kHeading4 + Line(kServer4, kNone4, "0A", 1000) + serverEnd4 + clientEnd4 + kHeading6 +
           Line(kAny6, kNone6, "0A", 1001),
       client4, server4, true, std::nullopt},
      {"no listener any longer", kHeading4 + serverEnd4 + clientEnd4 + kHeading6, client4, server4,
       true, std::nullopt},
      {"a loopback address without the server's end", kHeading4 + clientEnd4 + kHeading6, client4,
       server4, true, std::nullopt},
      {"another host", kHeading4 + Line(kAny4, kNone4, "0A", 1000) + kHeading6,
       End("192.0.2.1", 54321), End("192.0.2.7", 6010), false, std::nullopt},
      {"another host on a port this machine listens on too",
       kHeading4 + Line(kAny4, kNone4, "0A", 1000) +
           Line("0100000A:D431", "0700000A:177A", "01", 0) + kHeading6,
       End("10.0.0.1", 54321), End("10.0.0.7", 6010), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TcpServer server = ServerOfTcpConnection(c.tables, c.local, c.peer);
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
