/*
 * Runs a trace route by sending ICMP echo requests with a growing time-to-live to the host's first
 * resolved address, and turns the hops into the diagnostics' results. The vrl::net_diag entry
 * points build a CTraceRoute with a clamped timeout and call Tracev4 or Tracev6. They then either
 * convert the hops or log and throw the thread's last error. The trace template resolves once,
 * then sends up to three requests per time-to-live through the virtual ping_v4/ping_v6, which pass
 * through CPing and send_echo with a fresh echo socket each. Every echo and hop goes to the
 * notifications, which return continue_flag, the flag the stopper's callback clears.
 */
#include "netdiag/trace_route.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/exceptions.h"
#include "platform/icmp_echo.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace tessel::traceroute {
namespace {

using outcome = vrl::platform::icmp_echo_result::outcome;
namespace win = vrl::win;

// The first address of `host` in `family` (service "0"), or false with the
// Winsock code in the last error.
template <typename Sockaddr>
bool resolve_first(const std::wstring& host, int family, Sockaddr& out) {
  // Only ai_family is set, so any socket type may come back and only the chain's first entry is
  // used; with service "0" the copied address has port 0.
  addrinfo hints{};
  hints.ai_family = family;
  addrinfo* chain = nullptr;
  const int rc = ::getaddrinfo(vrl::unicode::wide_to_utf8(host).c_str(), "0", &hints, &chain);
  if (rc != 0) {
    // The getaddrinfo code, with errno for a system error, becomes a Winsock code, which the trace
    // then reports as its failure.
    win::set_last_error(static_cast<win::DWORD>(win::wsa_error_from_eai(rc, errno)));
    return false;
  }
  out = Sockaddr{};
  // Copying at most sizeof out keeps a longer ai_addr from overrunning the caller's address; a
  // shorter one leaves the rest zeroed by the line above.
  std::memcpy(&out, chain->ai_addr, std::min<std::size_t>(chain->ai_addrlen, sizeof out));
  ::freeaddrinfo(chain);
  return true;
}

// One echo over the platform layer: true for any answer (reply or error
// report), else false with the code in the last error.
bool send_echo(CPing& ping, int family, const void* address_bytes, std::uint8_t ttl,
               std::uint32_t timeout_ms, std::uint32_t data_size,
               vrl::platform::icmp_echo_result& answer) {
  // A new echo socket is opened for every request; when open fails its error becomes the request's
  // error, which on a trace's first request fails the whole trace.
  win::DWORD error = 0;
  const auto socket =
      vrl::platform::icmp_echo_socket::open(static_cast<sa_family_t>(family), error);
  if (!socket) {
    win::set_last_error(error);
    return false;
  }
  vrl::platform::icmp_echo_request request;
  request.destination.family = static_cast<sa_family_t>(family);
  std::memcpy(request.destination.bytes.data(), address_bytes, family == AF_INET ? 4 : 16);
  request.payload.resize(data_size);
  ping.fill_buffer(request.payload.data(), request.payload.size());
  request.ttl = ttl;
  request.timeout = std::chrono::milliseconds(timeout_ms);
  answer = socket->echo(request);
  // An error report, such as a router's time exceeded, counts as an answer just like the
  // destination's reply: its sender is what names the hop.
  switch (answer.kind) {
    case outcome::reply:
    case outcome::error_report:
      return true;
    case outcome::timed_out:
      // A timeout is the one failure that trace records as a lost hop instead of failing the
      // trace.
      win::set_last_error(win::IP_REQ_TIMED_OUT);
      return false;
    case outcome::send_failed:
      win::set_last_error(answer.error);
      return false;
  }
  // Reached only for a kind outside the four cases, which then fails with the last error left as
  // it was.
  return false;
}

// Overloads that let the templates reach a sockaddr's address bytes and family field without
// naming the family.
void* address_bytes(sockaddr_in& a) { return &a.sin_addr; }
void* address_bytes(sockaddr_in6& a) { return &a.sin6_addr; }
void set_family(sockaddr_in& a) { a.sin_family = AF_INET; }
void set_family(sockaddr_in6& a) { a.sin6_family = AF_INET6; }

// One request of CPing in `family`: the host's first address, one echo, the
// answer's sender, round trip and status.
template <int family, typename Reply>
bool ping_family(CPing& ping, const std::wstring& host, Reply& reply, std::uint8_t ttl,
                 std::uint32_t timeout_ms, std::uint32_t data_size) {
  // decltype picks sockaddr_in or sockaddr_in6 from the reply type, so resolve_first resolves in
  // the matching family.
  decltype(reply.address) destination{};
  if (!resolve_first(host, family, destination)) return false;
  vrl::platform::icmp_echo_result answer;
  if (!send_echo(ping, family, address_bytes(destination), ttl, timeout_ms, data_size, answer))
    return false;
  // The reply is reset only on success; a failed request leaves the caller's reply as it was. Its
  // address is the answer's sender, a router for an error report.
  reply = Reply{};
  set_family(reply.address);
  std::memcpy(address_bytes(reply.address), answer.from.bytes.data(), family == AF_INET ? 4 : 16);
  reply.round_trip_ms = static_cast<std::uint32_t>(answer.round_trip.count());
  reply.status = answer.ip_status;
  return true;
}

template <typename Reply, typename Echo>
bool copy_reply(bool answered, const Reply& reply, Echo& result) {
  // A failed ping leaves result untouched, and the reply's IP status is dropped here.
  if (!answered) return false;
  result.address = reply.address;
  result.round_trip_ms = reply.round_trip_ms;
  return true;
}

}  // namespace

void CPing::fill_buffer(char* data, std::size_t size) { std::memset(data, 0x45, size); }

bool CPing::ping_v4(const std::wstring& host, reply_v4& reply, std::uint8_t ttl,
                    std::uint32_t timeout_ms, std::uint32_t data_size) {
  return ping_family<AF_INET>(*this, host, reply, ttl, timeout_ms, data_size);
}

bool CPing::ping_v6(const std::wstring& host, reply_v6& reply, std::uint8_t ttl,
                    std::uint32_t timeout_ms, std::uint32_t data_size) {
  return ping_family<AF_INET6>(*this, host, reply, ttl, timeout_ms, data_size);
}

bool CTraceRoute::on_echo_v6(int, const echo_result_v6&) { return continue_flag.load(); }
bool CTraceRoute::on_echo_v4(int, const echo_result_v4&) { return continue_flag.load(); }
bool CTraceRoute::on_hop_v6(int, const CHostTraceMultiReplyv6&) { return continue_flag.load(); }
bool CTraceRoute::on_hop_v4(int, const CHostTraceMultiReplyv4&) { return continue_flag.load(); }

bool CTraceRoute::ping_v4(const std::wstring& host, echo_result_v4& result, std::uint8_t ttl,
                          std::uint32_t timeout_ms, std::uint32_t data_size) {
  CPing::reply_v4 reply;
  // A temporary CPing per request, so the echo data comes from the base fill_buffer.
  return copy_reply(CPing().ping_v4(host, reply, ttl, timeout_ms, data_size), reply, result);
}

bool CTraceRoute::ping_v6(const std::wstring& host, echo_result_v6& result, std::uint8_t ttl,
                          std::uint32_t timeout_ms, std::uint32_t data_size) {
  CPing::reply_v6 reply;
  return copy_reply(CPing().ping_v6(host, reply, ttl, timeout_ms, data_size), reply, result);
}

// Bundles the IPv4 types and calls so that trace is written once for both families.
struct CTraceRoute::v4_family {
  using hop = CHostTraceMultiReplyv4;
  using echo = echo_result_v4;
  using address = sockaddr_in;
  static constexpr int af = AF_INET;
  static bool ping(CTraceRoute& t, const std::wstring& host, echo& e, std::uint8_t ttl,
                   std::uint32_t timeout, std::uint32_t size) {
    return t.ping_v4(host, e, ttl, timeout, size);
  }
  static bool on_echo(CTraceRoute& t, int n, const echo& e) { return t.on_echo_v4(n, e); }
  static bool on_hop(CTraceRoute& t, int ttl, const hop& h) { return t.on_hop_v4(ttl, h); }
  // Only the address bytes are compared; the port and the rest of the sockaddr are ignored.
  static bool same(const address& a, const address& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
};

struct CTraceRoute::v6_family {
  using hop = CHostTraceMultiReplyv6;
  using echo = echo_result_v6;
  using address = sockaddr_in6;
  static constexpr int af = AF_INET6;
  static bool ping(CTraceRoute& t, const std::wstring& host, echo& e, std::uint8_t ttl,
                   std::uint32_t timeout, std::uint32_t size) {
    return t.ping_v6(host, e, ttl, timeout, size);
  }
  static bool on_echo(CTraceRoute& t, int n, const echo& e) { return t.on_echo_v6(n, e); }
  static bool on_hop(CTraceRoute& t, int ttl, const hop& h) { return t.on_hop_v6(ttl, h); }
  static bool same(const address& a, const address& b) {
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0;
  }
};

template <typename Family>
bool CTraceRoute::trace(const std::wstring& host, std::vector<typename Family::hop>& hops,
                        vrl::net_diag::test_stopper& stopper) {
  // Registered first so that an earlier stop is seen: on a stopped stopper the callback runs at
  // once. The registration lives until trace returns.
  const auto registration = stopper.register_callback([this] { continue_flag = false; });
  // Cleared before resolving, so a failed resolution returns an empty list.
  hops.clear();
  typename Family::address destination{};
  if (!resolve_first(host, Family::af, destination)) return false;
  // Every request goes to this numeric text, so all requests reach the one resolved address rather
  // than resolving the name again.
  const std::wstring numeric =
      get_numeric_host(reinterpret_cast<const sockaddr*>(&destination), sizeof destination);

  bool reached = false;
  for (std::uint8_t ttl = 1; ttl <= kMaxHops && !reached; ++ttl) {
    typename Family::hop hop{};
    // The minimum starts at the largest uint32 so that the first round trip replaces it. Example:
    // round trips 2, 3 and 7 give min 2, max 7, sum 12 and average 4.
    hop.min_ms = 0xFFFFFFFFu;
    typename Family::echo echo{};
    std::uint64_t sum = 0;
    for (int n = 1; n <= kEchosPerHop; ++n) {
      if (!Family::ping(*this, numeric, echo, ttl, timeout_ms_, kDataSize)) {
        hop.error = win::get_last_error();
        // A first request that could not be sent at all (no route of the
        // family, no echo socket for this user, an address the family's
        // sockets refuse) fails the trace rather than recording 30 lost hops.
        if (ttl == 1 && n == 1 && hop.error != win::IP_REQ_TIMED_OUT) {
          // If a stop has cleared continue_flag by then, cancellation is reported instead of the
          // request's own error.
          if (!continue_flag.load()) win::set_last_error(vrl::net_diag::kCancelled);
          return false;
        }
        // The first failure ends the hop, so its remaining requests are not sent.
        break;
      }
      sum += echo.round_trip_ms;
      hop.min_ms = std::min(hop.min_ms, echo.round_trip_ms);
      hop.max_ms = std::max(hop.max_ms, echo.round_trip_ms);
      // Cancellation is checked after each answered request; a stop during a silent hop is seen
      // only at on_hop.
      if (!Family::on_echo(*this, n, echo)) {
        win::set_last_error(vrl::net_diag::kCancelled);
        return false;
      }
    }
    // With the default ping functions, a hop whose first request failed keeps the zero address of
    // the fresh echo, while one that failed later keeps the last answer's sender.
    hop.address = echo.address;
    if (hop.error != 0) {
      // Any error zeroes all three times, even those of requests answered before it.
      hop.min_ms = hop.average_ms = hop.max_ms = 0;
    } else {
      hop.average_ms = static_cast<std::uint32_t>(sum / kEchosPerHop);
    }
    // A hop refused by on_hop is not added to hops.
    if (!Family::on_hop(*this, ttl, hop)) {
      win::set_last_error(vrl::net_diag::kCancelled);
      return false;
    }
    hops.push_back(hop);
    // The loop ends at the hop whose sender is the destination; a silent destination runs all 30
    // time-to-live values and still returns true.
    reached = Family::same(hop.address, destination);
  }
  return true;
}

bool CTraceRoute::Tracev4(const std::wstring& host, std::vector<CHostTraceMultiReplyv4>& hops,
                          vrl::net_diag::test_stopper& stopper) {
  return trace<v4_family>(host, hops, stopper);
}

bool CTraceRoute::Tracev6(const std::wstring& host, std::vector<CHostTraceMultiReplyv6>& hops,
                          vrl::net_diag::test_stopper& stopper) {
  return trace<v6_family>(host, hops, stopper);
}

std::wstring get_numeric_host(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return vrl::unicode::utf8_to_wide(host);
}

}  // namespace tessel::traceroute

namespace vrl::net_diag {
namespace {

using tessel::traceroute::CTraceRoute;

std::uint32_t request_timeout(std::chrono::milliseconds timeout) {
  // Negative timeouts become 0 and longer ones are capped at 0x7FFFFFFF ms before the narrowing
  // cast.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout.count(), 0, 0x7FFFFFFF));
}

trace_hop_result hop_result(const tessel::traceroute::CHostTraceMultiReplyv4& hop) {
  trace_hop_result out{hop.error, {}, hop.min_ms, hop.average_ms, hop.max_ms};
  out.address.family = ip::addr::kIPv4;
  std::memcpy(out.address.address, &hop.address.sin_addr, 4);
  return out;
}

trace_hop_result hop_result(const tessel::traceroute::CHostTraceMultiReplyv6& hop) {
  trace_hop_result out{hop.error, {}, hop.min_ms, hop.average_ms, hop.max_ms};
  out.address.family = ip::addr::kIPv6;
  std::memcpy(out.address.address, &hop.address.sin6_addr, 16);
  return out;
}

template <typename Hop>
std::vector<trace_hop_result> run_trace(const log::logging_base& log, const std::wstring& host,
                                        test_stopper& stopper, std::chrono::milliseconds timeout) {
  constexpr bool v6 = std::is_same_v<Hop, tessel::traceroute::CHostTraceMultiReplyv6>;
  // A fresh CTraceRoute per call, so continue_flag starts true for each trace.
  CTraceRoute route(request_timeout(timeout));
  std::vector<Hop> hops;
  bool traced = false;
  if constexpr (v6) {
    traced = route.Tracev6(host, hops, stopper);
  } else {
    traced = route.Tracev4(host, hops, stopper);
  }
  if (!traced) {
    // The trace's code, used both in the log line and as the thrown error's code.
    const win::DWORD code = win::get_last_error();
    const std::string name = unicode::wide_to_utf8(host);
    if constexpr (v6) {
      log.warning("Failed to trace route for ipv6 host: '{}' (0x{:08X})", name, code);
    } else {
      log.warning("Failed to trace route for ipv4 host: '{}' ({})", name, code);
    }
    throw exceptions::error(static_cast<int>(code), "Failed to trace route for {} host: '{}'",
                            v6 ? "ipv6" : "ipv4", name);
  }
  std::vector<trace_hop_result> out;
  // Order is kept: index 0 is time-to-live 1.
  for (const Hop& hop : hops) out.push_back(hop_result(hop));
  return out;
}

}  // namespace

std::vector<trace_hop_result> trace_route_v4(const log::logging_base& log, const std::wstring& host,
                                             test_stopper& stopper,
                                             std::chrono::milliseconds timeout) {
  return run_trace<tessel::traceroute::CHostTraceMultiReplyv4>(log, host, stopper, timeout);
}

std::vector<trace_hop_result> trace_route_v6(const log::logging_base& log, const std::wstring& host,
                                             test_stopper& stopper,
                                             std::chrono::milliseconds timeout) {
  return run_trace<tessel::traceroute::CHostTraceMultiReplyv6>(log, host, stopper, timeout);
}

}  // namespace vrl::net_diag
