// The MAC resolver's interface as the monitors use it: a bounded question
// for a neighbour's physical address, and late answers told to registered
// handlers (mac_resolver.h implements it).
#pragma once

#include <memory>

#include "netenv/ip_addr.h"
#include "netenv/monitor/ip_helper_types.h"
#include "netenv/reg_holder.h"

namespace vrl::nevo {

class mac_resolution_handler {
 public:
  // Called on the resolver's task or reader threads, one call at a time per
  // registration, for every physical address found after the question's
  // wait ended, or changed since it was cached.
  virtual void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid,
                                       const ip::macaddr_lite& mac) = 0;

 protected:
  ~mac_resolution_handler() = default;
};

class mac_resolver_intf {
 public:
  virtual ~mac_resolver_intf() = default;
  // The registration lasts while the returned pointer is held; the handler
  // must outlive it.
  virtual std::shared_ptr<registrator_intf> register_mac_resolution_handler(
      mac_resolution_handler& handler) = 0;
  // The physical address known for the neighbour, or an empty one when it
  // is not known within a short wait (an answer after it reaches the
  // handlers). Throws the exception of a failed resolution.
  virtual ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) = 0;
};

}  // namespace vrl::nevo
