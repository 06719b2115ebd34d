// The name resolution in front of every pass of the connectivity check and
// the geo check: at most one IPv4 and one IPv6 address of a service host,
// with a caller-kept pair of last known addresses that fills a family the
// resolution did not return, so a pass still reaches its service by the
// last known address while name resolution fails.
//
// Blocking and unbounded in time (the system resolver's own limits apply).
// No lock: one resolver belongs to one owner, and two resolutions must not
// share a cache pair at the same time. Never throws for a failed lookup.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/ip_addr.h"

namespace vrl::nevo {

// IPv4 first, IPv6 second; family 0 in an element: no address of that family.
using address_pair = std::pair<ip::addr, ip::addr>;

class host_resolver_intf {
 public:
  virtual ~host_resolver_intf() = default;
  // Always writes `output`. True exactly when the system's resolution
  // succeeded, whether or not an address came from `cache` (may be null).
  virtual bool resolve(const std::wstring& name, address_pair& output, address_pair* cache) = 0;
};

class host_resolver : public host_resolver_intf, public log::logging_base {
 public:
  // Makes resolvers; the executor and the geo check derive from it so that
  // tests can hand them a scripted resolver.
  class factory {
   public:
    virtual std::unique_ptr<host_resolver_intf> create_host_resolver(
        std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

   protected:
    ~factory() = default;
  };

  // Holds one reference on `channel` (may be null); `logger` may be empty.
  host_resolver(log::trace_channel* channel, std::shared_ptr<log::ILogger> logger);
  ~host_resolver() override;
  host_resolver(const host_resolver&) = delete;
  host_resolver& operator=(const host_resolver&) = delete;

  bool resolve(const std::wstring& name, address_pair& output, address_pair* cache) override;

 private:
  log::trace_channel* channel_;
};

}  // namespace vrl::nevo
