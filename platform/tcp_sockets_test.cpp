// Which listeners the kernel may hand a new TCP connection to, from
// listener records as the socket diagnostics give them. The kernel's own
// choice, on the same layouts, is in tcp_sockets_root_test.cpp.
#include "platform/tcp_sockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/tcp_listener.h"

namespace vrl::platform {
namespace {

// Link numbers for the records. listeners_taking only compares them, so any nonzero values will
// do; 0 would mean a socket held to no link.
constexpr std::uint32_t kLo = 1;
constexpr std::uint32_t kEth = 7;
constexpr std::uint32_t kWlan = 8;

// Where `address` does not parse, the case fails here and goes on with a default end, so the other
// cases still run.
tcp_end End(const std::string& address, std::uint16_t port) {
  const auto target = vrl::testing::tcp_target_of(address, port);
  EXPECT_TRUE(target) << address;
  return target ? target->end : tcp_end{};
}

// A listener on port 6010 of `owner`.
struct Listener {
  // The defaults give a dual-stack socket held to no link. v6Only only matters for AF_INET6
  // records.
  sa_family_t family;
  const char* address;
  uid_t owner;
  bool v6Only = false;
  std::uint32_t link = 0;
};

// Sets only what listeners_taking reads of a listener: family, bound end, listening, v6_only, link
// and owner. remote and inode stay at their defaults.
tcp_socket Record(const Listener& l) {
  tcp_socket s;
  s.family = l.family;
  s.local = End(l.address, 6010);
  s.listening = true;
  s.v6_only = l.v6Only;
  s.link = l.link;
  s.uid = l.owner;
  return s;
}

// The owners of the listeners that may take a connection to `to`:6010
// arriving on `link`, in order.
std::vector<uid_t> OwnersTaking(const std::vector<tcp_socket>& sockets, const char* to,
                                std::optional<std::uint32_t> link) {
  // listeners_taking lists sockets bound to the address itself before wildcard ones. Sorting makes
  // a case depend only on which owners may take the connection, not on that order. A repeated
  // owner stays repeated, one entry per socket.
  std::vector<uid_t> owners;
  for (const tcp_socket& s : listeners_taking(sockets, End(to, 6010), link))
    owners.push_back(s.uid);
  std::sort(owners.begin(), owners.end());
  return owners;
}

TEST(ListenersTaking, TheKernelsLookupOfAListenerForTheConnectionsFamilyAddressAndLink) {
  const struct {
    const char* what;
    std::vector<Listener> listeners;
    const char* to;
    std::optional<std::uint32_t> link;
    std::vector<uid_t> owners;
  } cases[] = {
      {"an IPv6 wildcard that takes IPv6 alone beside IPv4 on the address itself",
       {{AF_INET6, "::", 2, true}, {AF_INET, "127.0.0.1", 1}},
       "127.0.0.1",
       kLo,
       {1}},
      {"the same, IPv4 on its any address",
       {{AF_INET6, "::", 2, true}, {AF_INET, "0.0.0.0", 1}},
       "127.0.0.1",
       kLo,
       {1}},
      {"the same, an IPv6 connection",
       {{AF_INET6, "::", 2, true}, {AF_INET, "0.0.0.0", 1}},
       "::1",
       kLo,
       {2}},
      {"an IPv6 wildcard that takes IPv6 alone, alone",
       {{AF_INET6, "::", 2, true}},
       "127.0.0.1",
       kLo,
       {}},
      {"a dual-stack IPv6 wildcard alone", {{AF_INET6, "::", 2}}, "127.0.0.1", kLo, {2}},
      {"::ffff:0.0.0.0 is IPv4's any address",
       {{AF_INET6, "::ffff:0.0.0.0", 2}},
       "127.0.0.1",
       kLo,
       {2}},
      {"the address itself before the wildcard, of different owners",
       {{AF_INET, "0.0.0.0", 2}, {AF_INET, "127.0.0.1", 1}},
       "127.0.0.1",
       kLo,
       {1}},
      {"an IPv6 socket on the IPv4 address itself before the IPv4 wildcard",
       {{AF_INET, "0.0.0.0", 2}, {AF_INET6, "::ffff:127.0.0.1", 1}},
       "127.0.0.1",
       kLo,
       {1}},
      {"another address of the family does not count",
       {{AF_INET, "127.0.0.2", 2}, {AF_INET, "0.0.0.0", 1}},
       "127.0.0.1",
       kLo,
       {1}},
      {"an IPv6 connection and IPv4 listeners alone",
       {{AF_INET, "0.0.0.0", 2}, {AF_INET, "127.0.0.1", 1}, {AF_INET6, "::ffff:0.0.0.0", 3}},
       "::1",
       kLo,
       {}},
      {"an IPv6 connection: ::1 before the wildcard",
       {{AF_INET6, "::", 2, true, kEth}, {AF_INET6, "::1", 1, true, kLo}},
       "::1",
       kLo,
       {1}},
      {"the address itself held to another link does not count",
       {{AF_INET, "127.0.0.1", 2, false, kEth}, {AF_INET, "0.0.0.0", 1, false, kLo}},
       "127.0.0.1",
       kLo,
       {1}},
      {"the wildcard held to the link a connection arrives on",
       {{AF_INET, "0.0.0.0", 2, false, kEth}, {AF_INET, "127.0.0.1", 1, false, kLo}},
       "192.0.2.5",
       kEth,
       {2}},
      {"a wildcard held to another link takes nothing",
       {{AF_INET, "0.0.0.0", 2, false, kEth}},
       "127.0.0.1",
       kLo,
       {}},
      // SO_REUSEPORT sockets of one owner: whichever listened last of those
      // held to the link or to none, not the one held to the link.
      {"held to the link and to none, in one place",
       {{AF_INET, "0.0.0.0", 1, false, kLo}, {AF_INET, "0.0.0.0", 1}},
       "127.0.0.1",
       kLo,
       {1, 1}},
      {"an unknown link: the address itself may be held to it or not",
       {{AF_INET, "127.0.0.1", 2, false, kEth}, {AF_INET, "0.0.0.0", 1, false, kWlan}},
       "127.0.0.1",
       std::nullopt,
       {1, 2}},
      {"an unknown link: a wildcard held to none",
       {{AF_INET, "0.0.0.0", 1}},
       "127.0.0.1",
       std::nullopt,
       {1}},
      {"no listener", {}, "127.0.0.1", kLo, {}},
  };
  // In "held to the link and to none", both wildcard sockets are held on kLo (link 0 or kLo), so
  // both count and owner 1 appears twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<tcp_socket> sockets;
    for (const Listener& l : c.listeners) sockets.push_back(Record(l));
    EXPECT_EQ(OwnersTaking(sockets, c.to, c.link), c.owners);
  }
}

// Only listeners on the connection's port count.
TEST(ListenersTaking, SocketsThatDoNotListenThereTakeNothing) {
  // The port differs from the connection's, so this record is skipped before its address is looked
  // at.
  tcp_socket otherPort = Record({AF_INET, "0.0.0.0", 1});
  otherPort.local.port = 6011;
  // Bound to the connection's own address and port, but it does not listen, so it is skipped.
  tcp_socket connected = Record({AF_INET, "127.0.0.1", 1});
  connected.listening = false;
  connected.remote = End("127.0.0.1", 54321);
  const std::vector<tcp_socket> sockets = {otherPort, connected};
  // Neither record passes the listening and port check, so the result is empty, as for "no
  // listener".
  EXPECT_TRUE(listeners_taking(sockets, End("127.0.0.1", 6010), kLo).empty());
}

}  // namespace
}  // namespace vrl::platform
