/*
 * A host name is resolved and its first address pinged. An address is checked for family, turned
 * into an echo request with a fixed payload, and sent count times through one echo socket. Each
 * attempt yields one reply record whatever its outcome. Packet loss counts as lost every attempt
 * that is not a success from the pinged address.
 */
#include "netdiag/ping_executor.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "netdiag/internal/echo_address.h"
#include "platform/icmp_echo.h"

namespace vrl::net_diag {
namespace {

// 15 characters and the terminating zero.
const std::string kEchoData("VRL DIAGNOSTICS", 16);
constexpr int kIPv6HopLimit = 64;

using outcome = platform::icmp_echo_result::outcome;

}  // namespace

std::unique_ptr<ping_executor_intf> ping_executor::factory::create(
    std::shared_ptr<log::ILogger> logger) {
  return std::make_unique<ping_executor>(std::move(logger));
}

ping_executor::ping_executor(std::shared_ptr<log::ILogger> logger)
    : logging_base(logger, "net_diag"), resolver_(logger) {}

ping_test_result ping_executor::execute(const std::wstring& host, std::chrono::milliseconds timeout,
                                        std::uint32_t count, test_stopper& stopper) {
  // Resolution uses the same time-out and stopper as the pings that follow.
  const resolve_test_result resolved = resolver_.execute(host, timeout, 0, stopper);
  if (resolved.error != 0 || resolved.addresses.empty()) {
    ping_test_result result;
    // A lookup that succeeds but yields no address still fails, with kHostNotFound, and nothing is
    // sent.
    result.error = resolved.error != 0 ? resolved.error : kHostNotFound;
    return result;
  }
  // Only the first address is pinged, whatever its family.
  return execute(resolved.addresses.front(), timeout, count, stopper);
}

ping_test_result ping_executor::execute(const ip::addr& address, std::chrono::milliseconds timeout,
                                        std::uint32_t count, test_stopper& stopper) {
  // Checked before any socket opens, so an unsupported address sends nothing.
  if (address.family != ip::addr::kIPv4 && address.family != ip::addr::kIPv6) {
    error("Invalid address for ping '{}'", address.to_string());
    throw std::logic_error("Not supported destination IP version. (Invalid IP?)");
  }
  ping_test_result result;
  platform::icmp_echo_request request;
  request.destination = internal::to_echo_address(address);
  request.payload = kEchoData;
  request.ttl = address.family == ip::addr::kIPv6 ? kIPv6HopLimit : 0;
  // A 32-bit millisecond count, as the echo functions take it.
  request.timeout =
      std::chrono::milliseconds(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));

  win::DWORD open_error = 0;
  // One socket serves the whole series. If it cannot be opened, its error is returned with nothing
  // sent and no loss.
  const auto socket = platform::icmp_echo_socket::open(request.destination.family, open_error);
  if (!socket) {
    error("Failed to create ICMP handle (0x{:08X})", open_error);
    result.error = open_error;
    return result;
  }
  write_format(log::level::debug, "Sending {} ICMP requests to address {}", count,
               address.to_string());
  std::uint32_t received = 0;
  // The stopper is read only between requests, so a stop waits for the echo in progress to end.
  while (result.requests_sent < count) {
    // Both families end a stopped series with the same code.
    if (stopper.stopped()) {
      result.error = kCancelled;
      break;
    }
    const platform::icmp_echo_result echo = socket->echo(request);
    ping_reply reply;
    switch (echo.kind) {
      case outcome::reply:
      case outcome::error_report:
        // An error report (time exceeded, unreachable) is a reply with its
        // IP status from the router that sent it.
        reply.status = echo.ip_status;
        reply.from = internal::from_echo_address(echo.from);
        reply.round_trip_ms = static_cast<std::uint64_t>(echo.round_trip.count());
        // Received only with status 0 from the pinged address; an error report, or a reply from
        // another host, is recorded but counts as lost.
        if (reply.status == 0 && reply.from == address) ++received;
        break;
      case outcome::timed_out:
        reply.status = win::IP_REQ_TIMED_OUT;
        // A request that times out or is never sent reports the whole time-out as its round trip,
        // e.g. 200 for a 200 ms time-out.
        reply.round_trip_ms = static_cast<std::uint64_t>(request.timeout.count());
        break;
      case outcome::send_failed:
        reply.status = echo.error;
        reply.round_trip_ms = static_cast<std::uint64_t>(request.timeout.count());
        break;
    }
    result.replies.push_back(reply);
    ++result.requests_sent;
  }
  // Nothing sent is no loss, never 0/0.
  if (result.requests_sent != 0) {
    // Loss is (sent − received) / sent: 2 sent and 1 received give 0.5. A stopped series counts
    // only what it sent.
    result.packet_loss = static_cast<double>(result.requests_sent - received) /
                         static_cast<double>(result.requests_sent);
  }
  write_format(log::level::debug, "ICMP requests sent ({}), packet loss ({:.2f})",
               result.requests_sent, result.packet_loss);
  return result;
}

}  // namespace vrl::net_diag
