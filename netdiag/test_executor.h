// The one object through which the rest of the system runs network
// diagnostics: a diag_factory makes a test_executor, which owns one of each
// test (name resolution, ping, HTTP, packet responder) and adds the trace
// routes and the machine's DNS servers. Tests run on the calling thread;
// each takes the caller's test_stopper.
//
// The executor starts the packet responder's download thread for its whole
// life; destroying it joins that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log/logging_base.h"
#include "netdiag/curl_wrapper.h"
#include "netdiag/packet_responder.h"
#include "netdiag/ping_executor.h"
#include "netdiag/resolver.h"
#include "netdiag/results.h"
#include "netdiag/test_stopper.h"
#include "platform/resolv_conf.h"

namespace vrl::net_diag {

class test_executor_intf {
 public:
  virtual ~test_executor_intf() = default;
  virtual ping_test_result ping(const std::wstring& host, std::chrono::milliseconds timeout,
                                std::uint32_t count, test_stopper& stopper) = 0;
  virtual ping_test_result ping(const ip::addr& address, std::chrono::milliseconds timeout,
                                std::uint32_t count, test_stopper& stopper) = 0;
  virtual resolve_test_result resolve(const std::wstring& host, std::chrono::milliseconds timeout,
                                      std::uint16_t family, test_stopper& stopper) = 0;
  virtual http_test_result send_http_request(
      const std::wstring& url, const std::wstring& method,
      const std::vector<std::pair<std::wstring, std::wstring>>& headers, const std::wstring& body,
      test_stopper& stopper) = 0;
  virtual packet_responder_test_result run_packet_responder_test(const std::wstring& context,
                                                                 const std::wstring& test_id,
                                                                 test_stopper& stopper) = 0;
  // The configured DNS servers in order (resolv.conf); empty when unreadable.
  virtual std::vector<ip::addr> get_dns_servers() = 0;
  // The hops in order; throw vrl::exceptions::error (trace_route.h).
  virtual std::vector<trace_hop_result> trace_route_v4(const std::wstring& host,
                                                       test_stopper& stopper) = 0;
  virtual std::vector<trace_hop_result> trace_route_v6(const std::wstring& host,
                                                       test_stopper& stopper) = 0;
  // An IPv6 address over IPv6 (IPv4-mapped ones too), anything else over
  // IPv4; the host text is the address's own text form.
  virtual std::vector<trace_hop_result> trace_route(const ip::addr& address,
                                                    test_stopper& stopper) = 0;
};

class test_executor : public test_executor_intf,
                      public ping_executor::factory,
                      public resolver::factory,
                      public curl_wrapper::factory,
                      public packet_responder::factory,
                      public log::logging_base {
 public:
  explicit test_executor(std::shared_ptr<log::ILogger> logger);
  ~test_executor() override;
  test_executor(const test_executor&) = delete;
  test_executor& operator=(const test_executor&) = delete;

  // Makes the four tests; diag_factory calls it right after construction.
  void create_members();

  ping_test_result ping(const std::wstring& host, std::chrono::milliseconds timeout,
                        std::uint32_t count, test_stopper& stopper) override;
  ping_test_result ping(const ip::addr& address, std::chrono::milliseconds timeout,
                        std::uint32_t count, test_stopper& stopper) override;
  resolve_test_result resolve(const std::wstring& host, std::chrono::milliseconds timeout,
                              std::uint16_t family, test_stopper& stopper) override;
  http_test_result send_http_request(
      const std::wstring& url, const std::wstring& method,
      const std::vector<std::pair<std::wstring, std::wstring>>& headers, const std::wstring& body,
      test_stopper& stopper) override;
  packet_responder_test_result run_packet_responder_test(const std::wstring& context,
                                                         const std::wstring& test_id,
                                                         test_stopper& stopper) override;
  std::vector<ip::addr> get_dns_servers() override;
  std::vector<trace_hop_result> trace_route_v4(const std::wstring& host,
                                               test_stopper& stopper) override;
  std::vector<trace_hop_result> trace_route_v6(const std::wstring& host,
                                               test_stopper& stopper) override;
  std::vector<trace_hop_result> trace_route(const ip::addr& address,
                                            test_stopper& stopper) override;

 private:
  std::unique_ptr<resolver_intf> resolver_;
  std::unique_ptr<ping_executor_intf> ping_executor_;
  std::unique_ptr<curl_wrapper_intf> http_;
  std::unique_ptr<packet_responder_intf> packet_responder_;
};

class diag_factory {
 public:
  virtual ~diag_factory() = default;
  // A new executor with its tests; an empty logger takes the default one.
  virtual std::unique_ptr<test_executor_intf> create(std::shared_ptr<log::ILogger> logger);
};

// The name servers of the resolver configuration at `paths`, each parsed as
// IPv4, else IPv6 (family 0 when neither parser takes it).
std::vector<ip::addr> dns_servers(const platform::resolv_conf_paths& paths);

}  // namespace vrl::net_diag
