// A series of ICMP echo requests to one address (IPv4 or IPv6), each reply
// reported with its status, sender and round trip, and the packet loss.
// Over the platform's echo layer: ping sockets where the user's group may
// open them, else raw sockets (CAP_NET_RAW); with neither, the result
// carries ERROR_ACCESS_DENIED.
//
// Blocks the calling thread up to count times the time-out. The stopper is
// read before every request: a stopped series ends with 1223. One thread
// per executor call; the executor itself keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/log/logging_base.h"
#include "netdiag/resolver.h"
#include "netdiag/results.h"
#include "netdiag/test_stopper.h"
#include "netenv/ip_addr.h"

namespace vrl::net_diag {

class ping_executor_intf {
 public:
  virtual ~ping_executor_intf() = default;
  // Resolves `host` (any family, same time-out and stopper) and pings its
  // first address; a failed resolution gives its error and nothing sent.
  virtual ping_test_result execute(const std::wstring& host, std::chrono::milliseconds timeout,
                                   std::uint32_t count, test_stopper& stopper) = 0;
  // Throws std::logic_error for an address that is neither IPv4 nor IPv6.
  virtual ping_test_result execute(const ip::addr& address, std::chrono::milliseconds timeout,
                                   std::uint32_t count, test_stopper& stopper) = 0;
};

class ping_executor : public ping_executor_intf, public log::logging_base {
 public:
  class factory {
   public:
    virtual std::unique_ptr<ping_executor_intf> create(std::shared_ptr<log::ILogger> logger);

   protected:
    ~factory() = default;
  };

  explicit ping_executor(std::shared_ptr<log::ILogger> logger);

  ping_test_result execute(const std::wstring& host, std::chrono::milliseconds timeout,
                           std::uint32_t count, test_stopper& stopper) override;
  ping_test_result execute(const ip::addr& address, std::chrono::milliseconds timeout,
                           std::uint32_t count, test_stopper& stopper) override;

 private:
  resolver resolver_;
};

}  // namespace vrl::net_diag
