// The TCP sockets of the calling process's network namespace as the
// kernel's socket diagnostics show them (NETLINK_SOCK_DIAG, inet_diag):
// their ends, whether they listen, whether an IPv6 socket takes IPv6 alone
// (IPV6_V6ONLY, which /proc/net/tcp6 does not show), the link a socket is
// held to and its owner; and which of the listening ones the kernel may
// hand a new connection to.
//
// The kernel looks for a listener of an IPv4 connection among IPv4 sockets
// and the IPv6 sockets that take IPv4 too (bound to :: or to an IPv4
// address as ::ffff:a.b.c.d), for an IPv6 one among IPv6 sockets alone;
// first among those bound to the connection's own address, and only where
// none is among those bound to the any address; either way only among
// sockets held to no link or to the link the connection arrives on. Which
// of several such sockets takes it depends on the order they listened in
// and, among SO_REUSEPORT sockets, on the connection; all of them count as
// may take it. Sockets of two owners are never among them together: the
// kernel lets sockets that one connection could reach share an address and
// port only as SO_REUSEPORT sockets of one owner (root aside, who may move
// a listening socket to another link once it listens).
//
// Owners are told as this process's user namespace sees them. Listing the
// sockets needs no privilege. Any thread; nothing throws but
// std::bad_alloc.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vrl::platform {

// One end of a TCP connection, or where a socket is bound: an IPv4
// address as IPv4-mapped IPv6 (::ffff:a.b.c.d), the port as a number.
struct tcp_end {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  friend bool operator==(const tcp_end&, const tcp_end&) = default;
};

// Whether `address` is an IPv4 one (::ffff:a.b.c.d).
bool is_ipv4(const std::array<std::uint8_t, 16>& address) noexcept;

struct tcp_socket {
  sa_family_t family = AF_INET;  // AF_INET or AF_INET6
  tcp_end local;                 // where it is bound
  tcp_end remote;                // none (all zero) for a listener
  bool listening = false;
  // An IPv6 socket that takes IPv6 alone: IPV6_V6ONLY, or bound to an
  // IPv6 address that is not IPv4's.
  bool v6_only = false;
  std::uint32_t link = 0;  // the link it is held to (SO_BINDTODEVICE); 0: none
  uid_t uid = 0;
  std::uint64_t inode = 0;  // of its file, as a process's descriptor of it shows it
};

// The sockets of both families whose own port is `port`: listeners there
// and the server's ends of connections to it. 0, or an errno where the
// kernel cannot be asked (then `out` is empty).
int read_tcp_sockets(std::uint16_t port, std::vector<tcp_socket>& out);

// The link a connection to `address`, one of this machine, arrives on as
// the kernel's choice of listener sees it: the one that holds the address
// (lo for loopback), though the connection travels over loopback. None
// where the address is no local one or the kernel cannot be asked.
std::optional<std::uint32_t> arrival_link(const std::array<std::uint8_t, 16>& address);

// The listeners among `sockets` that the kernel may hand a new connection
// to `to` (an address and port) to, where it arrives on link `link`; none
// where no listener takes it. Where the link is not known (none), it may be
// any link a socket is held to, or one that none is held to.
std::vector<tcp_socket> listeners_taking(std::span<const tcp_socket> sockets, const tcp_end& to,
                                         std::optional<std::uint32_t> link);

// The processes of this pid namespace that hold the socket whose inode is
// `inode` (a descriptor of theirs reads "socket:[<inode>]"), in no
// particular order; a process that ends meanwhile is left out. None where
// whether a process holds it cannot be told: the descriptors of a process,
// pid 1's among them, could not be read (another account's, without root;
// /proc mounted with hidepid) or not all of /proc could be listed. So only
// root learns whose a socket of another account's is.
std::optional<std::vector<pid_t>> processes_holding_socket(std::uint64_t inode);

}  // namespace vrl::platform
