// Grades the internet connectivity of a batch of local source addresses:
// one plain HTTP GET of "/ncc.txt" per address, all side by side whatever
// their family (IPv4 ones started first), bound to the address and held to
// the link that holds it (never sent out of another link by a better
// route), on the connectivity-check host (section "Services", key
// "ConnectivityCheck", port 80 by default); when the host cannot be
// resolved or reached, ICMP echo to the fallback targets of the address's
// family ("IPv4EchoTarget1".."3", "IPv6EchoTarget1".."3"), sent out of the
// same link. Where the machine's variables name a proxy (read as the upload
// reads them), the check goes through it and the proxy's answer grades it:
// from the source through its own link, as a direct check goes, to a proxy
// elsewhere; to a proxy on this machine (loopback, or an address of its
// own), which cannot say which link its own traffic takes, only from the
// sources of the link by which this machine reaches the check host (the
// route to it), by the system's route; every other source is checked
// directly then. A proxy's own refusal or failure in place of the check
// host's answer (an HTTP proxy's 403, 407 or 5xx but 511, a refused
// tunnel, a SOCKS refusal) says the source reaches the proxy, not what lies
// behind it: the echo fallback grades that source. A proxy value whose
// host reads two ways is never handed to libcurl (platform/http_transfer.h):
// the check through it is not sent, the echo fallback grades its source,
// and the log says why once per value, as the upload says it; refusals()
// keeps it for each such source, for the reports. Each source's grade is
// told as soon as its own check (and its fallback) has ended: a check that
// does not answer, or whose fallback still pings, holds back no other. A
// check whose link goes away while it runs (unplugged, or deleted and made
// again with a new index) ends at once with no grade for its address
// (DISCONNECTED), and so does each later check of that address until a
// link holds it again.
//
// Endpoints are read when the executor is made. Without a check host a pass
// sends nothing and throws connectivity_check_not_configured, so no grade
// changes; unset echo targets are skipped.
//
// A pass blocks its thread (name resolution, of the check host and of a
// proxy given by name, transfers and the fallbacks,
// which ping on threads of their own, one per failed check, all joined
// before the pass returns or throws). Where no thread can be made (a
// process limit), the lookup runs on the pass's thread, and a fallback
// waits for a fallback thread that has ended its own, for a thread made at
// a later turn, or for the pass's thread once no transfer runs; each check
// still ends with its own grade, and the log says what waited. `disable`
// may be called from any thread: the pass in progress ends within about
// one turn (a second), also while it waits for the name resolution (not
// one on its own thread) or for a fallback, and no further echo is sent.
// A pass takes no lock: never two passes at once. libcurl's global
// set-up must have run before (init_http_library).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logging_base.h"
#include "core/log/trace.h"
#include "netenv/connectivity.h"
#include "netenv/host_resolver.h"
#include "netenv/internal/service_pass.h"
#include "netenv/reachability_ping.h"
#include "platform/endpoints.h"

namespace vrl::nevo {

class connectivity_check_disabled : public std::logic_error {
 public:
  connectivity_check_disabled() : std::logic_error("connectivity check has been disabled!") {}
};

class connectivity_check_not_configured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hears one source's grade (its index in the pass's list) as soon as its
// own check has ended, on the pass's thread.
using connectivity_graded = std::function<void(std::size_t index, connectivity_e grade)>;

class internet_connectivity_check_executor_intf {
 public:
  virtual ~internet_connectivity_check_executor_intf() = default;
  // One grade per source, in list order; DISCONNECTED for a source whose
  // check has no answer (its link went away meanwhile). `graded` (may be
  // empty) hears a grade early where the executor has it before the pass
  // ends; a source it has not heard of has its grade only in `results`. Throws
  // connectivity_check_disabled, connectivity_check_not_configured,
  // curl_initialization_failed or exceptions::error with a libcurl code; the
  // results are not valid then, the grades heard before stand.
  virtual std::vector<connectivity_e>& check_internet_connectivity(
      std::vector<connectivity_e>& results, const std::vector<ip::addr>& sources,
      const connectivity_graded& graded) = 0;
  virtual void disable() = 0;
  // The sources whose check in their last pass was refused before it was
  // sent, with why. Any thread, also during a pass.
  virtual check_refusals refusals() const = 0;
};

class internet_connectivity_check_executor : public internet_connectivity_check_executor_intf,
                                             public host_resolver::factory,
                                             public ping_test::factory,
                                             public log::logging_base {
 public:
  class factory {
   public:
    virtual std::unique_ptr<internet_connectivity_check_executor_intf>
    create_connectivity_check_executor(std::shared_ptr<log::ILogger> logger,
                                       log::trace_channel* channel);

   protected:
    ~factory() = default;
  };

  // The body's bytes kept per request: more than the expected 26, so any
  // longer body is told apart; a longer one ends its transfer there.
  static constexpr std::size_t kBodyPrefix = 64;

  // A response as far as it is kept.
  struct response {
    std::string body;
    bool cut = false;  // more arrived than kBodyPrefix: the transfer was ended
  };

  internet_connectivity_check_executor(log::trace_channel* channel,
                                       std::shared_ptr<log::ILogger> logger);
  ~internet_connectivity_check_executor() override;
  internet_connectivity_check_executor(const internet_connectivity_check_executor&) = delete;
  internet_connectivity_check_executor& operator=(const internet_connectivity_check_executor&) =
      delete;

  std::vector<connectivity_e>& check_internet_connectivity(
      std::vector<connectivity_e>& results, const std::vector<ip::addr>& sources,
      const connectivity_graded& graded) override;
  void disable() override;
  check_refusals refusals() const override;

  // The libcurl write callback; `user` is a response.
  static std::size_t write_data(char* data, std::size_t size, std::size_t count, void* user);

  // Where a transfer's answer came from, as libcurl tells it.
  struct reply_path {
    // The request went to an HTTP proxy: what that proxy answers for itself
    // (its refusal, its failure to reach the host) stands in the place of
    // the check host's answer.
    bool http_proxy = false;
    long status = 0;  // the HTTP status of the answer, when one arrived
    // The proxy's answer to a tunnel's request (CURLINFO_HTTP_CONNECTCODE);
    // 0: no tunnel was asked for.
    long tunnel_status = 0;
  };

  // The grade of a transfer's end; none for a host that was not resolved or
  // not reached (6, 7), or a proxy that was not found or that refused or
  // failed the check itself, which the echo fallback grades. `resolved`:
  // the check host's name was resolved for this pass, or the request went
  // through a proxy, which resolves it itself.
  std::optional<connectivity_e> grade_transfer(int code, const response& body,
                                               const ip::addr& source, bool resolved,
                                               const reply_path& path);
  // The echo fallback of `source`: INTERNET_NO_DNS when a target of its
  // family answers, else LOCAL_NETWORK (also when the executor was disabled
  // meanwhile: no further echo is sent then). Up to 3 targets x 5 requests
  // x 500 ms; any thread.
  connectivity_e echo_fallback(const ip::addr& source);

 protected:
  // Starts `body` on a thread of its own: the name lookup's helper and each
  // echo fallback. Throws std::system_error where none can be made; the
  // pass then runs the work on a thread that exists. Tests override it.
  virtual std::thread start_thread(std::function<void()> body);

 private:
  // The fallback targets of the source's family (IPv4 for a family 0).
  const std::vector<ip::addr>& echo_targets(const ip::addr& source) const noexcept;
  // Whether `proxy` is on this machine: a loopback address or one of its
  // own, by address or by name (looked up as the check host is, `stop`
  // called when the executor is disabled meanwhile).
  bool proxy_on_this_machine(const std::string& proxy, const std::function<void()>& stop);
  // Keeps whether the check of `source` was refused unsent, and says the
  // refusal in the log the first time its text comes.
  void note_refusal(const ip::addr& source, const platform::http_outcome& outcome);

  log::trace_channel* channel_;
  std::atomic<bool> enabled_{true};
  std::shared_ptr<host_resolver_intf> resolver_;
  address_pair last_known_;
  // The addresses whose link went away under their check, until a link
  // holds them again: their checks have no answer meanwhile.
  std::set<ip::addr> away_;
  std::optional<platform::endpoint> check_host_;
  std::vector<ip::addr> ipv4_targets_, ipv6_targets_;
  std::string ca_file_;
  // The refusals already in the log (their texts): each is said once.
  std::set<std::string> told_;
  mutable std::mutex refusals_mutex_;
  check_refusals refusals_;  // guarded by refusals_mutex_
};

}  // namespace vrl::nevo
