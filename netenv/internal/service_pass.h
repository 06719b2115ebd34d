// What the connectivity check executor and the geo check share: one pass of
// parallel GETs to one service, one request per local source address, each
// bound to its source ("host!" + address) and pinned to the service's
// resolved or last known address of the source's family, over the program's
// transfer (platform/http_transfer.h) with the probe limits. A request goes
// through the proxy the machine's variables name for it, chosen as the
// upload chooses (platform/http_proxy.h), and the proxy's answer is its
// answer. The owner says how it reaches the proxy: by the system's route,
// from no source or link of its own, or from its source through its link
// as a direct request; or that it goes directly whatever the variables say.
//
// Every request of a pass runs side by side in one set, whatever its
// family, in the order added: one that does not answer holds back no other.
// The owner's `enabled` flag is read before anything is sent and at least
// every tenth of a second; a cleared flag ends the pass with the owner's
// exception. Every handle and pinning list is released when the pass object
// goes, also after a throw. Not thread-safe: one pass, one thread, but
// wake() from any.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "netenv/host_resolver.h"
#include "netenv/ip_addr.h"
#include "netenv/trace_at.h"
#include "platform/endpoints.h"
#include "platform/http_transfer.h"

namespace vrl::nevo {

class curl_initialization_failed : public std::runtime_error {
 public:
  curl_initialization_failed() : std::runtime_error("Failed to initialize Curl handle") {}
};

namespace internal {

// How one owner's requests are built.
struct service_request {
  std::string scheme;      // "http" or "https"
  std::string path;        // "/ncc.txt"
  const char* user_agent;  // null: libcurl's own
  curl_write_callback write;
  std::string ca_file;  // with https: the only authorities trusted; empty: the system's
};

// How a request of a pass uses the proxy the machine's variables name.
enum class proxy_use {
  // Through it, by the system's route from no source or link of its own.
  by_route,
  // Through it, bound to the source and held to its link as a direct request.
  from_source,
  // Not at all: directly, as where the variables name none.
  none,
};

// The proxy the variables name for the requests of `request` to `service`
// ("" where none): the one a request added with by_route or from_source
// takes.
std::string proxy_of(const platform::endpoint& service, const service_request& request);

class service_pass {
 public:
  // Creates both sets; throws curl_initialization_failed.
  service_pass();
  ~service_pass();
  service_pass(const service_pass&) = delete;
  service_pass& operator=(const service_pass&) = delete;

  // Builds and adds the request of one source; one bound to its source (a
  // direct one, or one through the proxy `from_source`) leaves through
  // `link` (an interface index; 0: the route's choice). `sink` is handed to
  // the write callback, `index` comes back with the completion. True when
  // the request goes through a proxy. Throws curl_initialization_failed (no
  // handle) or exceptions::error with the libcurl code ("Failed to
  // initialize curl!").
  bool add(const platform::endpoint& service, const service_request& request,
           const address_pair& pinned, const ip::addr& source, std::uint32_t link, void* sink,
           std::size_t index, proxy_use proxy = proxy_use::by_route);

  // Drives the transfers until none runs, calling `done(index, outcome)`
  // for each completed one and `between()` between turns (at least every
  // 100 ms, and at once after wake()). `stop` throws the owner's "disabled"
  // exception; a failed multi call throws exceptions::error with its code.
  void run(
      const std::atomic<bool>& enabled, const std::function<void()>& stop,
      const std::function<void(std::size_t index, const platform::http_outcome& outcome)>& done,
      const std::function<void()>& between = {});

  // Ends run()'s current wait at once. Any thread, while the pass lives.
  void wake() noexcept { set_.wake(); }

 private:
  platform::http_transfers set_;
};

// The order in which a pass's requests start: every source that is not
// IPv6, then the IPv6 ones, each in list order (indexes into `sources`).
std::vector<std::size_t> ipv4_first(const std::vector<ip::addr>& sources);

// A new pass; when its handles cannot be made, a record at `no_handle`
// (level 2) and curl_initialization_failed.
std::unique_ptr<service_pass> open_service_pass(log::trace_channel* const& channel,
                                                const trace_site& no_handle);

// Starts `body` on a new thread; throws std::system_error where none can be
// made (a process limit). The owners' seam for tests.
using thread_start = std::function<std::thread(std::function<void()> body)>;

// Resolves `host` on a helper thread that owns its result, so that a pass
// whose owner is disabled stops waiting within `turn` while the lookup
// finishes on its own. `cache` is read at the start and updated when the
// lookup ends in time. Returns the resolver's result, or calls `stop`; what
// the resolver throws is thrown here, on the calling thread.
// Where no helper thread can be made (`start`, a plain std::thread when
// empty, throws std::system_error), `no_thread` (may be empty) hears why
// and the lookup runs on the calling thread, which asks `enabled` after it.
bool resolve_in_turns(const std::shared_ptr<host_resolver_intf>& resolver, const std::string& host,
                      address_pair& output, address_pair& cache, const std::atomic<bool>& enabled,
                      const std::function<void()>& stop, std::chrono::milliseconds turn,
                      const thread_start& start = {},
                      const std::function<void(const std::system_error&)>& no_thread = {});

}  // namespace internal
}  // namespace vrl::nevo
