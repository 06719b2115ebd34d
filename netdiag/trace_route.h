// Trace route: ICMP echo requests with growing time-to-live, 3 per hop and
// at most 30 hops, until the destination answers. CTraceRoute runs the hop
// loop and reports every echo and hop to overridable notifications; CPing
// sends one request over the platform's echo layer (ping sockets or raw
// sockets, see platform/icmp_echo.h). The echo layer matches answers by
// identifier and sequence, so a trace and a ping running at once each get
// only their own answers.
//
// A hop's answer is the echo reply of the destination or the error report
// of a router (time exceeded, unreachable): its status is not examined.
// A request that gets no answer ends its hop with its error and the trace
// goes on. A trace whose first request cannot be sent (no route of its
// family, a user who may open neither a ping socket nor a raw socket, an
// address the family's sockets refuse) fails at once with that error.
//
// One thread per trace. The stop callback may run on any thread: it clears
// `continue_flag`, which the next notification returns.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log/logging_base.h"
#include "netdiag/results.h"
#include "netdiag/test_stopper.h"

namespace tessel::traceroute {

struct CHostTraceMultiReplyv4 {
  std::uint32_t error = 0;
  sockaddr_in address{};
  std::uint32_t min_ms = 0, average_ms = 0, max_ms = 0;
};

struct CHostTraceMultiReplyv6 {
  std::uint32_t error = 0;
  sockaddr_in6 address{};
  std::uint32_t min_ms = 0, average_ms = 0, max_ms = 0;
};

struct echo_result_v4 {
  sockaddr_in address{};
  std::uint32_t round_trip_ms = 0;
};

struct echo_result_v6 {
  sockaddr_in6 address{};
  std::uint32_t round_trip_ms = 0;
};

// Sends one echo request to a numeric host text. Failures leave their code
// in the thread's last error (11010 for no answer in time).
class CPing {
 public:
  struct reply_v4 {
    sockaddr_in address{};
    std::uint32_t round_trip_ms = 0;
    std::uint32_t status = 0;  // IP status of the answer
  };
  struct reply_v6 {
    sockaddr_in6 address{};
    std::uint32_t round_trip_ms = 0;
    std::uint32_t status = 0;
  };

  virtual ~CPing() = default;
  // The echo data: every byte 'E'.
  virtual void fill_buffer(char* data, std::size_t size);

  bool ping_v4(const std::wstring& host, reply_v4& reply, std::uint8_t ttl,
               std::uint32_t timeout_ms, std::uint32_t data_size);
  bool ping_v6(const std::wstring& host, reply_v6& reply, std::uint8_t ttl,
               std::uint32_t timeout_ms, std::uint32_t data_size);
};

class CTraceRoute {
 public:
  static constexpr int kMaxHops = 30;
  static constexpr int kEchosPerHop = 3;
  static constexpr std::uint32_t kTimeoutMs = 5000;
  static constexpr std::uint32_t kDataSize = 32;

  // `timeout_ms`: how long each echo request waits for its answer.
  explicit CTraceRoute(std::uint32_t timeout_ms = kTimeoutMs) : timeout_ms_(timeout_ms) {}
  virtual ~CTraceRoute() = default;

  // Fill `hops` (cleared first); false with the reason in the thread's last
  // error: the resolver's Winsock code, 1223 when stopped, or the error of a
  // first request that could not leave the machine.
  bool Tracev4(const std::wstring& host, std::vector<CHostTraceMultiReplyv4>& hops,
               vrl::net_diag::test_stopper& stopper);
  bool Tracev6(const std::wstring& host, std::vector<CHostTraceMultiReplyv6>& hops,
               vrl::net_diag::test_stopper& stopper);

  std::atomic<bool> continue_flag{true};

 protected:
  virtual bool on_echo_v6(int echo, const echo_result_v6& result);
  virtual bool on_echo_v4(int echo, const echo_result_v4& result);
  virtual bool on_hop_v6(int ttl, const CHostTraceMultiReplyv6& hop);
  virtual bool on_hop_v4(int ttl, const CHostTraceMultiReplyv4& hop);
  virtual bool ping_v4(const std::wstring& host, echo_result_v4& result, std::uint8_t ttl,
                       std::uint32_t timeout_ms, std::uint32_t data_size);
  virtual bool ping_v6(const std::wstring& host, echo_result_v6& result, std::uint8_t ttl,
                       std::uint32_t timeout_ms, std::uint32_t data_size);

 private:
  struct v4_family;
  struct v6_family;
  template <typename Family>
  bool trace(const std::wstring& host, std::vector<typename Family::hop>& hops,
             vrl::net_diag::test_stopper& stopper);

  const std::uint32_t timeout_ms_;
};

// The numeric text of a socket address (getnameinfo with NI_NUMERICHOST);
// empty when it has none.
std::wstring get_numeric_host(const sockaddr* address, socklen_t length);

}  // namespace tessel::traceroute

namespace vrl::net_diag {

// The executor's trace operations: the hops in order, or
// vrl::exceptions::error with the trace's code (1223 when stopped), logged
// through `log`. `timeout` is each request's (tests shorten it).
std::vector<trace_hop_result> trace_route_v4(
    const log::logging_base& log, const std::wstring& host, test_stopper& stopper,
    std::chrono::milliseconds timeout =
        std::chrono::milliseconds(tessel::traceroute::CTraceRoute::kTimeoutMs));
std::vector<trace_hop_result> trace_route_v6(
    const log::logging_base& log, const std::wstring& host, test_stopper& stopper,
    std::chrono::milliseconds timeout =
        std::chrono::milliseconds(tessel::traceroute::CTraceRoute::kTimeoutMs));

}  // namespace vrl::net_diag
