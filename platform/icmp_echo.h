// ICMP echo for the network libraries (the connectivity check's fallback,
// the diagnostics' ping and trace route), in place of the Windows ICMP echo
// functions.
//
// A socket is a ping socket (SOCK_DGRAM) where net.ipv4.ping_group_range
// lets the user's group open one, else a raw socket (CAP_NET_RAW); with
// neither, `open` fails with ERROR_ACCESS_DENIED and no echo can be sent.
//
// An attempt is answered only by the echo reply to that very request (same
// identifier, sequence and data), or ended by an ICMP error report that
// quotes that request to its destination (unreachable, time exceeded and
// the like). A reply may come from another address than the destination
// (a broadcast, a middlebox): it is the answer all the same, and `from`
// says who sent it, for the caller to judge. Any other traffic a socket
// sees, and on a raw socket an ICMP message with a wrong checksum, neither
// ends nor answers the wait. Each socket picks its own identifier, so
// concurrent sockets of one process never take each other's replies.
//
// A socket belongs to one thread at a time.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "platform/win32.h"

namespace vrl::win {

// IP status numbers of the echo results.
inline constexpr DWORD IP_SUCCESS = 0;
inline constexpr DWORD IP_DEST_NET_UNREACHABLE = 11002;
inline constexpr DWORD IP_DEST_HOST_UNREACHABLE = 11003;
inline constexpr DWORD IP_DEST_PROT_UNREACHABLE = 11004;
inline constexpr DWORD IP_DEST_PORT_UNREACHABLE = 11005;
inline constexpr DWORD IP_PACKET_TOO_BIG = 11009;
inline constexpr DWORD IP_REQ_TIMED_OUT = 11010;
inline constexpr DWORD IP_TTL_EXPIRED_TRANSIT = 11013;
inline constexpr DWORD IP_PARAM_PROBLEM = 11015;
inline constexpr DWORD IP_SOURCE_QUENCH = 11016;
inline constexpr DWORD IP_GENERAL_FAILURE = 11050;

}  // namespace vrl::win

namespace vrl::platform {

// An address of AF_INET (first 4 bytes) or AF_INET6; AF_UNSPEC: none.
struct icmp_address {
  sa_family_t family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const icmp_address&, const icmp_address&) = default;
};

struct icmp_echo_request {
  icmp_address destination;  // of the socket's family
  icmp_address source;       // AF_UNSPEC: the system picks it
  // The link the request must leave through (its interface index); 0: the
  // route's choice. Like the source, one for the socket's life.
  std::uint32_t link = 0;
  std::string payload;  // the echo data, sent and expected back as they are
  int ttl = 0;          // hop limit; 0: the system's
  std::chrono::milliseconds timeout{1000};
};

struct icmp_echo_result {
  enum class outcome {
    reply,         // the destination answered
    error_report,  // an ICMP error about the request (from `from`), or a local one
    timed_out,     // nothing about the request came back in time
    send_failed,   // not sent: the source cannot be bound or no route
  };
  outcome kind = outcome::timed_out;
  win::DWORD ip_status = win::IP_REQ_TIMED_OUT;  // IP_SUCCESS with a reply
  std::uint8_t icmp_type = 0, icmp_code = 0;     // of the reply or error report
  icmp_address from;                             // who answered or reported
  win::DWORD error = 0;                          // Win32 code with send_failed
  std::chrono::milliseconds round_trip{0};
};

class icmp_echo_socket {
 public:
  // A socket of `family` (AF_INET or AF_INET6); null with the Win32 code in
  // `error` when neither kind may be opened (ERROR_ACCESS_DENIED for a user
  // without the ping group or CAP_NET_RAW).
  static std::unique_ptr<icmp_echo_socket> open(sa_family_t family, win::DWORD& error);

  ~icmp_echo_socket();
  icmp_echo_socket(const icmp_echo_socket&) = delete;
  icmp_echo_socket& operator=(const icmp_echo_socket&) = delete;

  // Sends one echo request and waits for its answer up to the request's
  // time-out. Never throws for network failures.
  icmp_echo_result echo(const icmp_echo_request& request);

  bool raw() const noexcept { return raw_; }

 private:
  icmp_echo_socket(int fd, sa_family_t family, bool raw, std::uint16_t identifier) noexcept;

  struct sent_echo;
  bool read_one(const sent_echo& sent, icmp_echo_result& result);
  bool read_error_queue(const sent_echo& sent, icmp_echo_result& result);

  unique_fd fd_;
  sa_family_t family_;
  bool raw_;
  std::uint16_t identifier_;
  std::uint16_t sequence_ = 0;
  int ttl_ = -1;
  icmp_address bound_;
  std::uint32_t link_ = 0;  // the link the socket is held to; 0: none
};

}  // namespace vrl::platform
