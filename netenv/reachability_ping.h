// (The class is ping_test; its files are named so that no build glob takes
// them for a test.)
// The connectivity check's last question about a source address: does any
// echo reply come back from a destination, within a number of attempts,
// when sent from that source, out of the link that holds it? Over the
// platform's ICMP echo layer, with the data "VRL DIAGNOSTICS" and its zero
// byte.
//
// Blocks the calling thread up to count times the time-out; no lock, one
// thread. A user who may open neither a ping socket nor a raw socket gets
// false for every destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/ip_addr.h"

namespace vrl::nevo {

class ping_test_intf {
 public:
  virtual ~ping_test_intf() = default;
  // True when a reply from `destination` arrived. `timeout_ms` applies to
  // each attempt. Throws std::logic_error for a destination that is neither
  // IPv4 nor IPv6.
  virtual bool ping(const ip::addr& destination, const ip::addr& source,
                    const std::int64_t& timeout_ms, std::uint32_t count) = 0;
};

class ping_test : public ping_test_intf, public log::logging_base {
 public:
  class factory {
   public:
    // `keep_going` (may be null) is read before every attempt: once it is
    // false no further echo is sent and the ping answers false.
    virtual std::unique_ptr<ping_test_intf> create_ping_test(
        std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
        const std::atomic<bool>* keep_going = nullptr);

   protected:
    ~factory() = default;
  };

  ping_test(std::shared_ptr<log::ILogger> logger, log::trace_channel* channel,
            const std::atomic<bool>* keep_going = nullptr);
  ~ping_test() override;
  ping_test(const ping_test&) = delete;
  ping_test& operator=(const ping_test&) = delete;

  bool ping(const ip::addr& destination, const ip::addr& source, const std::int64_t& timeout_ms,
            std::uint32_t count) override;

 private:
  log::trace_channel* channel_;
  const std::atomic<bool>* keep_going_;
};

}  // namespace vrl::nevo
