// The public face of the network-change notifier: one profile per network
// the Network List Manager reports, joined with the adapters that carry it,
// their connectivity grades and the preferred default route of each family.
// Users start it once, walk or look up profiles, and register
// adapter_network_change_handler objects to hear about changes.
//
// Threads: every operation may be called from any thread. Queries take the
// reader side of the profile lock and hand records out with it (see
// locked_ptr): drop them on the thread that got them. Handlers are called
// one at a time, in event order, with the notifier's mutex held and without
// the profile lock, so they may use every query; a handler must not wait for
// another thread that needs the notifier. While the lock returned by start()
// is held, no change is processed. No handler call starts once the
// notifier's destruction has begun.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log/log.h"
#include "core/log/trace.h"
#include "netenv/connectivity.h"
#include "netenv/monitor/adapter_record.h"
#include "netenv/monitor/locked_ptr.h"
#include "netenv/monitor/network_profile.h"
#include "platform/win32.h"

namespace vrl::nevo {

// Callbacks of the notifier. Every operation has an empty body, so an
// implementer overrides only what it needs. The references are valid during
// the call only. An exception leaving a callback is caught and traced by the
// notifier (vrl::exceptions::nevo::storage::network_doesnt_exist silently)
// and does not keep the other handlers from being called.
class adapter_network_change_handler {
 public:
  // start() has built the initial profiles. Not called for a handler
  // registered after start().
  virtual void on_started() {}
  // An identified network appeared or disappeared.
  virtual void on_network_added(const network_profile&) {}
  virtual void on_network_removed(const network_profile&) {}
  // A network still being identified (class 1) appeared or disappeared.
  virtual void on_temporary_network_added(const network_profile&) {}
  virtual void on_temporary_network_removed(const network_profile&) {}
  // A profile changed during one event; `flags` are profile_change_flags
  // bits and `adapter` the adapter the change came from. Always called
  // together with on_network_changed_from, which comes first.
  virtual void on_network_changed(const network_profile&, std::uint32_t /*flags*/,
                                  const win::GUID& /*adapter*/) {}
  virtual void on_network_changed_from(const network_profile_snapshot& /*before*/,
                                       const network_profile& /*now*/, std::uint32_t /*flags*/,
                                       const win::GUID& /*adapter*/) {}
  // The overall internet connectivity (IPv4, IPv6) changed.
  virtual void on_internet_connectivity_changed(const connectivity_pair&) {}
  // The preferred profile of a family changed; null when there is none now.
  virtual void on_preferred_ipv4_network_changed(const network_profile*) {}
  virtual void on_preferred_ipv6_network_changed(const network_profile*) {}

 protected:
  // Never destroyed through this interface; virtual only so implementers
  // need no destructor of their own.
  virtual ~adapter_network_change_handler() = default;
};

class adapter_network_event_notifier_intf {
 public:
  virtual ~adapter_network_event_notifier_intf() = default;

  // Starts the monitors and builds the profiles, then calls on_started of
  // every handler. Returns the notifier's mutex held: release it when the
  // notifier no longer needs to stand still. A second call only returns the
  // held mutex. Throws what a component throws; the notifier then stays
  // unstarted and may be started again. The calling thread's cancel
  // (platform/thread_cancel.h) ends the readings of the start with
  // vrl::exceptions::error 995, as a failure.
  virtual std::unique_lock<std::recursive_mutex> start() = 0;
  // start() has succeeded, and destruction has not begun (a handler
  // running meanwhile may ask).
  virtual bool is_started() const = 0;
  // The handler is called until the last copy of the result is released.
  virtual std::shared_ptr<void> register_handler(adapter_network_change_handler& handler) = 0;
  // Calls `callable` for each profile whose better connectivity,
  // max(IPv4, IPv6), is at least `minimum`, in ascending network id order,
  // with the reader lock held. The callable must not keep the reference.
  virtual void for_each_profile(const std::function<void(const network_profile&)>& callable,
                                connectivity_e minimum) = 0;
  // Empty (holding no lock) when there is no such profile.
  virtual locked_ptr<const network_profile> find_profile(const win::GUID& network_id) = 0;
  virtual locked_ptr<const network_profile> get_preferred_ipv4_profile() = 0;
  virtual locked_ptr<const network_profile> get_preferred_ipv6_profile() = 0;
  // 0: empty; 23: the IPv6 one; any other family the IPv4 one.
  virtual locked_ptr<const network_profile> get_preferred_profile(std::uint16_t family) = 0;
  // The adapter manager's record (its lock, not the notifier's).
  virtual locked_ptr<const adapter_record> find_adapter(const win::GUID& adapter_id) = 0;
  // `force`: re-check every address on this thread first; the grades found
  // reach the pair later, through the checker's notifications.
  virtual connectivity_pair get_internet_connectivity(bool force) = 0;
  // Waits until the connectivity checks of the addresses known now, and of
  // those that come (or come back) while it waits, have answered and the
  // grades they found are in the profiles, so that a walk after it shows
  // the checks' grades rather than the ones inferred at start; an address
  // that went away is awaited until it is back. False when `deadline` comes
  // first (the grades not checked by then stay as they are), when
  // `cancelled` answers true (asked at least every 100 ms) or before
  // start() has succeeded. Never from a handler.
  virtual bool await_connectivity_checks(std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& cancelled) = 0;
  // The addresses whose connectivity check was refused before it was sent
  // (the proxy's value reads two ways), each with why; their grades are
  // those of a failed check. Empty before start() has succeeded.
  virtual check_refusals connectivity_check_refusals() = 0;
  // Forwarded to the Network List Manager; std::out_of_range for an unknown
  // network, vrl::exceptions::error for other failures.
  virtual void set_network_category(const win::GUID& network_id, std::uint32_t category) = 0;
  virtual void set_network_name(const win::GUID& network_id, const std::wstring& name) = 0;
};

// Builds the system's notifier with its components (adapter, network list
// and route monitors, MAC resolver, connectivity checker), registered with
// them but not started. Takes its own reference on `channel` (may be null);
// `logger` may be empty. Throws what a component's construction throws.
std::unique_ptr<adapter_network_event_notifier_intf> create_adapter_network_event_notifier(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel);

}  // namespace vrl::nevo
