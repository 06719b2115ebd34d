/*
 * Implements test_executor as a forwarder. diag_factory constructs it, create_members makes the
 * resolver, the ping executor, the packet responder and the HTTP client, and each test call goes
 * straight to the member that runs it on the calling thread. Trace routes go to the free
 * trace_route functions with the executor itself passed in. dns_servers turns the resolver
 * configuration's name server texts into addresses.
 */
#include "netdiag/test_executor.h"

#include "netdiag/trace_route.h"

namespace vrl::net_diag {

test_executor::test_executor(std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "net_diag") {}

// The resets run in the reverse of declaration order, the same order implicit member destruction
// would use, so the packet responder, whose destruction joins its download thread, goes first.
test_executor::~test_executor() {
  packet_responder_.reset();
  http_.reset();
  ping_executor_.reset();
  resolver_.reset();
}

// Until this runs every member is empty, so it must come before any test call.
void test_executor::create_members() {
  // The qualified calls bind to the factory bases' own create without virtual dispatch, so an
  // override in a derived class is not reached here.
  resolver_ = resolver::factory::create(logger());
  ping_executor_ = ping_executor::factory::create(logger());
  packet_responder_ = std::make_unique<packet_responder>(logger());
  http_ = std::make_unique<curl_wrapper>(logger());
}

ping_test_result test_executor::ping(const std::wstring& host, std::chrono::milliseconds timeout,
                                     std::uint32_t count, test_stopper& stopper) {
  return ping_executor_->execute(host, timeout, count, stopper);
}

ping_test_result test_executor::ping(const ip::addr& address, std::chrono::milliseconds timeout,
                                     std::uint32_t count, test_stopper& stopper) {
  return ping_executor_->execute(address, timeout, count, stopper);
}

resolve_test_result test_executor::resolve(const std::wstring& host,
                                           std::chrono::milliseconds timeout, std::uint16_t family,
                                           test_stopper& stopper) {
  return resolver_->execute(host, timeout, family, stopper);
}

http_test_result test_executor::send_http_request(
    const std::wstring& url, const std::wstring& method,
    const std::vector<std::pair<std::wstring, std::wstring>>& headers, const std::wstring& body,
    test_stopper& stopper) {
  return http_->send_request(url, method, headers, body, stopper);
}

packet_responder_test_result test_executor::run_packet_responder_test(const std::wstring& context,
                                                                      const std::wstring& test_id,
                                                                      test_stopper& stopper) {
  return packet_responder_->execute_test(context, test_id, stopper);
}

// Uses default-constructed paths; which files they name is up to platform::read_resolv_conf.
std::vector<ip::addr> test_executor::get_dns_servers() { return dns_servers({}); }

std::vector<trace_hop_result> test_executor::trace_route_v4(const std::wstring& host,
                                                            test_stopper& stopper) {
  return net_diag::trace_route_v4(*this, host, stopper);
}

std::vector<trace_hop_result> test_executor::trace_route_v6(const std::wstring& host,
                                                            test_stopper& stopper) {
  return net_diag::trace_route_v6(*this, host, stopper);
}

std::vector<trace_hop_result> test_executor::trace_route(const ip::addr& address,
                                                         test_stopper& stopper) {
  // The host text is the address's text widened byte by byte. An IPv4-mapped address keeps family
  // kIPv6 and so is traced over IPv6.
  const std::string text = address.to_string();
  const std::wstring host(text.begin(), text.end());
  return address.family == ip::addr::kIPv6 ? trace_route_v6(host, stopper)
                                           : trace_route_v4(host, stopper);
}

std::unique_ptr<test_executor_intf> diag_factory::create(std::shared_ptr<log::ILogger> logger) {
  auto executor = std::make_unique<test_executor>(std::move(logger));
  // create_members runs before the executor is returned, so no caller sees it without its tests.
  executor->create_members();
  return executor;
}

std::vector<ip::addr> dns_servers(const platform::resolv_conf_paths& paths) {
  std::vector<ip::addr> out;
  for (const std::string& text : platform::read_resolv_conf(paths).nameservers) {
    ip::addr a;
    // IPv4 is tried first. A text that neither parser takes is still appended with family 0, so
    // each name server line gives one entry.
    if (ip::parse_ipv4_net(text, a.address) != -1) {
      a.family = ip::addr::kIPv4;
    } else if (ip::parse_ipv6_net(text, a.address) != -1) {
      a.family = ip::addr::kIPv6;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace vrl::net_diag
