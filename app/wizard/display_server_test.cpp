// Who serves a TCP connection, from the kernel's tables as this machine
// prints them (little-endian: each word of an address is the number its
// bytes make in memory).
#include "app/wizard/display_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
}  // namespace vrl
