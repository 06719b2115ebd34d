// The MAC resolver's interface as the monitors use it: a bounded question
// for a neighbour's physical address, and late answers told to registered
// handlers (mac_resolver.h implements it).
#pragma once

#include <chrono>
#include <memory>

#include "netenv/ip_addr.h"
#include "netenv/monitor/ip_helper_types.h"
#include "netenv/reg_holder.h"

namespace vrl::nevo {

// How long a monitor waits for a gateway's physical address it asks for: a
// neighbour in the table answers at once, one being probed later, through
// the handlers.
inline constexpr std::chrono::milliseconds kMacAnswerWait{20};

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
  // handlers). The wait is the question's, counted from when it was first
  // asked: a neighbour asked for earlier and still unanswered is answered
  // at once. Throws the exception of a failed resolution.
  virtual ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) = 0;
  // The same, waiting at most until `deadline` (a deadline already passed:
  // the known answer at once, the question asked in the background), so
  // that a caller asking for many neighbours waits once for all of them.
  virtual ip::macaddr_lite find_mac_for_ip_until(
      const ip::addr& address, const NET_LUID& luid,
      std::chrono::steady_clock::time_point deadline) = 0;
};

// Starts the question for a neighbour without waiting for it, so that a
// caller asking for many waits once for all; a failure of the question is
// raised to whoever then waits for its answer, not here.
inline void ask_mac_for_ip(mac_resolver_intf& resolver, const ip::addr& address,
                           NET_LUID luid) noexcept {
  try {
    resolver.find_mac_for_ip_until(address, luid, std::chrono::steady_clock::time_point{});
  } catch (...) {
  }
}

}  // namespace vrl::nevo
