#include "netenv/reachability_ping.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "netenv/trace_at.h"
#include "platform/address_link.h"
#include "platform/icmp_echo.h"

namespace vrl::nevo {
namespace {

constexpr trace_site kUnsupported;
constexpr trace_site kOpenFailed;
constexpr trace_site kStarting;
constexpr trace_site kFinished;

// 15 characters and the terminating zero, as every request carries them.
const std::string kEchoData("VRL DIAGNOSTICS", 16);
constexpr int kIPv6HopLimit = 64;

// The IPv4 address of the echo path: an IPv4-mapped tail for an IPv6 value,
// the all-ones address (which no socket can be bound to) for anything else.
platform::icmp_address ipv4_of(const ip::addr& a) {
  platform::icmp_address out;
  out.family = AF_INET;
  if (a.family == ip::addr::kIPv4) {
    std::memcpy(out.bytes.data(), a.address, 4);
  } else if (a.family == ip::addr::kIPv6) {
    std::memcpy(out.bytes.data(), a.address + 12, 4);
  } else {
    std::memset(out.bytes.data(), 0xff, 4);
  }
  return out;
}

// The IPv6 address of the echo path: IPv4 values as IPv4-mapped ones; an
// empty value leaves the source to the system.
platform::icmp_address ipv6_of(const ip::addr& a) {
  platform::icmp_address out;
  if (a.family != ip::addr::kIPv4 && a.family != ip::addr::kIPv6) return out;
  sockaddr_in6 in6{};
  a.to_sockaddr_in6(in6);
  out.family = AF_INET6;
  std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
  return out;
}

}  // namespace

std::unique_ptr<ping_test_intf> ping_test::factory::create_ping_test(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
    const std::atomic<bool>* keep_going) {
  return std::make_unique<ping_test>(std::move(logger), channel, keep_going);
}

ping_test::ping_test(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
                     const std::atomic<bool>* keep_going)
    : logging_base(std::move(logger), "nevo_trait"), channel_(channel), keep_going_(keep_going) {
  log::trace_channel_add_ref(channel_);
}

ping_test::~ping_test() { log::trace_channel_release(channel_); }

bool ping_test::ping(const ip::addr& destination, const ip::addr& source,
                     const std::int64_t& timeout_ms, std::uint32_t count) {
  const bool v4 = destination.family == ip::addr::kIPv4;
  if (!v4 && destination.family != ip::addr::kIPv6) {
    trace_at(channel_, kUnsupported, 2, destination);
    throw std::logic_error("Not supported destination IP version. (Invalid IP?)");
  }
  platform::icmp_echo_request request;
  request.destination = v4 ? ipv4_of(destination) : ipv6_of(destination);
  request.source = v4 ? ipv4_of(source) : ipv6_of(source);
  // Sent from a source, an echo leaves through the link that holds it: the
  // best route out of another link would answer for a link that has none.
  if (request.source.family != AF_UNSPEC) {
    request.link = platform::link_of_address(request.source.family, request.source.bytes.data());
  }
  request.payload = kEchoData;
  request.ttl = v4 ? 0 : kIPv6HopLimit;
  // The time-out is a 32-bit millisecond count, as the echo functions take it.
  request.timeout = std::chrono::milliseconds(std::clamp<std::int64_t>(timeout_ms, 0, INT_MAX));

  win::DWORD error = 0;
  const auto socket = platform::icmp_echo_socket::open(request.destination.family, error);
  if (!socket) {
    trace_at(channel_, kOpenFailed, 2, error);
    return false;
  }
  trace_at(channel_, kStarting, 5, count, destination);

  std::uint32_t attempt = 0;
  std::uint32_t replies = 0;
  for (; attempt < count && replies == 0; ++attempt) {
    if (keep_going_ != nullptr && !keep_going_->load()) break;
    const platform::icmp_echo_result result = socket->echo(request);
    if (result.kind == platform::icmp_echo_result::outcome::reply &&
        result.from == request.destination) {
      replies = 1;
    }
  }
  trace_at(channel_, kFinished, 5, attempt, replies);
  return replies != 0;
}

}  // namespace vrl::nevo
