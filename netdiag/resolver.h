// Name resolution with a time limit that honours a test_stopper, through
// the system resolver (getaddrinfo, so /etc/hosts and nsswitch apply) run on
// a helper thread of each lookup.
//
// A Linux lookup has no time limit of its own (resolv.conf's retries reach
// tens of seconds), so execute() returns 1460 at its limit and 1223 at a stop
// without waiting for the lookup: the lookup's request block and result chain
// are shared with its helper thread, and whichever finishes last frees them.
//
// execute() is const and reentrant: one resolver may serve several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/log/logging_base.h"
#include "netdiag/results.h"
#include "netdiag/test_stopper.h"

namespace vrl::net_diag {

class resolver_intf {
 public:
  virtual ~resolver_intf() = default;
  // `family` 0 (any), 2 (IPv4) or 23 (IPv6); another value gives the
  // Winsock code of an unsupported family. A timeout whose low 32 bits are
  // 0xFFFFFFFF waits without limit.
  virtual resolve_test_result execute(const std::wstring& host, std::chrono::milliseconds timeout,
                                      std::uint16_t family, test_stopper& stopper) const = 0;
};

class resolver : public resolver_intf, public log::logging_base {
 public:
  class factory {
   public:
    virtual std::unique_ptr<resolver_intf> create(std::shared_ptr<log::ILogger> logger);

   protected:
    ~factory() = default;
  };

  explicit resolver(std::shared_ptr<log::ILogger> logger);

  resolve_test_result execute(const std::wstring& host, std::chrono::milliseconds timeout,
                              std::uint16_t family, test_stopper& stopper) const override;
};

}  // namespace vrl::net_diag
