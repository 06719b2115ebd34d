#include "netenv/connectivity_check_executor.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/netlink.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "netenv/trace_at.h"
#include "platform/address_link.h"
#include "platform/http_proxy.h"
#include "platform/http_status.h"
#include "platform/netlink_best_route.h"
#include "platform/netlink_socket.h"
#include "platform/thread.h"

namespace vrl::nevo {
namespace {

constexpr trace_site kGlobalInitFailed;
constexpr trace_site kNotConfigured;
constexpr trace_site kNoMultiHandle;
constexpr trace_site kSetupFailed;
constexpr trace_site kSource;
constexpr trace_site kOtherBody;
constexpr trace_site kUnreachable;
constexpr trace_site kProxyRefused;
constexpr trace_site kLocalProxy;
constexpr trace_site kNoEcho;
constexpr trace_site kUnusableSource;
constexpr trace_site kLinkGone;
constexpr trace_site kStillAway;
constexpr trace_site kFailed;
constexpr trace_site kResults;

constexpr std::string_view kExpectedBody = "Network Connectivity Check";
constexpr const char* kUserAgent = "Vorel NCC";
constexpr std::int64_t kEchoTimeoutMs = 500;
constexpr std::uint32_t kEchoRequests = 5;
// How often a pass that waits for the name resolution looks at `enabled`.
constexpr std::chrono::milliseconds kTurn{1000};

// The fallback targets of one family, which the echo check pings when the
// HTTP check fails: the addresses the services settings give under `keys`,
// in order; unset and unparsable ones are left out.
std::vector<ip::addr> connectivity_ping_targets(const std::wstring_view (&keys)[3]) {
  std::vector<ip::addr> targets;
  for (const std::wstring_view key : keys) {
    const std::optional<std::string> text = platform::service_setting(key);
    if (!text) continue;
    const ip::addr target = ip::addr::from_string(*text);
    if (target.family != ip::addr::kNone) targets.push_back(target);
  }
  return targets;
}

// The link that holds a source address (its interface index); 0: none.
std::uint32_t link_of(const ip::addr& source) {
  if (source.family == ip::addr::kIPv4) return platform::link_of_address(AF_INET, source.address);
  if (source.family == ip::addr::kIPv6) return platform::link_of_address(AF_INET6, source.address);
  return 0;
}

// Whether the kernel keeps `address` for this machine: a loopback address,
// one that a link of the machine holds, or the unspecified address (a
// connection to which comes back here).
bool kept_here(const ip::addr& address) {
  if (address.family != ip::addr::kIPv4 && address.family != ip::addr::kIPv6) return false;
  const bool v6 = address.family == ip::addr::kIPv6;
  const std::size_t size = v6 ? 16 : 4;
  if (std::all_of(address.address, address.address + size, [](std::uint8_t b) { return b == 0; }))
    return true;
  platform::netlink::socket requests;
  platform::netlink::destination_route route;
  return requests.open(NETLINK_ROUTE) == 0 &&
         platform::netlink::route_to(requests, v6 ? AF_INET6 : AF_INET, address.address, route) ==
             0 &&
         route.local;
}

// The link by which this machine reaches the check host: the route to its
// address (IPv4 first), or where none is known (a name only a proxy
// resolves) the best default route (IPv4 first). 0: none.
std::uint32_t link_toward(const address_pair& host) {
  platform::netlink::socket requests;
  if (requests.open(NETLINK_ROUTE) != 0) return 0;
  for (const ip::addr* address : {&host.first, &host.second}) {
    if (address->family == ip::addr::kNone) continue;
    platform::netlink::destination_route route;
    if (platform::netlink::route_to(requests,
                                    address->family == ip::addr::kIPv6 ? AF_INET6 : AF_INET,
                                    address->address, route) == 0)
      return route.link;
  }
  for (const int family : {AF_INET, AF_INET6}) {
    platform::netlink::route_row row;
    if (platform::netlink::best_default_route(requests, family, row) == 0) return row.index;
  }
  return 0;
}

// An address text as libcurl takes a proxy's host: dotted IPv4 or IPv6
// without brackets; family 0 for a name.
ip::addr address_of(const std::string& host) {
  ip::addr address;
  if (::inet_pton(AF_INET, host.c_str(), address.address) == 1) {
    address.family = ip::addr::kIPv4;
  } else if (::inet_pton(AF_INET6, host.c_str(), address.address) == 1) {
    address.family = ip::addr::kIPv6;
  }
  return address;
}

// What an HTTP proxy answers for itself in place of the host's answer: its
// refusal (403, 407) or a server error (5xx: above all a gateway's failure
// to reach the host, 502, 503, 504). 511 is the answer an intercepting
// portal gives, and is graded as one.
bool proxys_own_status(long status) {
  return status == 403 || status == 407 || (status >= 500 && status <= 599 && status != 511);
}

// The echo fallbacks of one pass. Each runs on a thread of its own where
// one can be made, so that a failed check's pings hold up no other check's
// result. Where none can be made (a process limit), it waits for a
// fallback thread that has ended its own, for a thread made at a later
// turn (add_threads), or for the pass's thread once no transfer and no
// other fallback runs (run_one_here). Their grades are taken on the pass's
// thread. Going (after a throw too), it drops the fallbacks that still wait
// and joins every thread: the executor's disable ends their pings.
class echo_fallbacks {
 public:
  // `start` makes a thread (throws std::system_error when it cannot);
  // `wake` is called on a fallback's thread as it ends.
  echo_fallbacks(internal::thread_start start, std::function<void()> wake)
      : start_(std::move(start)), wake_(std::move(wake)) {}
  ~echo_fallbacks() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      waiting_.clear();
    }
    for (std::thread& thread : threads_) thread.join();
  }
  echo_fallbacks(const echo_fallbacks&) = delete;
  echo_fallbacks& operator=(const echo_fallbacks&) = delete;

  void start(std::size_t index, std::function<connectivity_e()> grade) {
    waiting one{index, std::move(grade), {}};
    one.end.push_back({index, connectivity_e::DISCONNECTED, nullptr});
    {
      const std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(one));
    }
    ++started_;
    if (!add_threads()) ++held_back_;
  }

  // Makes a thread for each fallback that waits for one, until one cannot
  // be made; false then.
  bool add_threads() {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (waiting_.size() <= idle_) return true;
        ++idle_;
        ++alive_;
      }
      try {
        threads_.push_back(start_([this] { work(); }));
      } catch (const std::system_error& e) {
        const std::lock_guard lock(mutex_);
        --idle_;
        --alive_;
        if (why_.empty()) why_ = e.code().message();
        return false;
      }
    }
  }

  // Runs one waiting fallback on the calling thread (the pass's, once no
  // transfer runs) when no fallback thread lives to take it and none can be
  // made; true when it did.
  bool run_one_here() {
    std::optional<waiting> one;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty() || alive_ != 0) return false;
    }
    if (add_threads()) return false;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty() || alive_ != 0) return false;
      one = std::move(waiting_.front());
      waiting_.pop_front();
    }
    run(*one);
    return true;
  }

  // Hands each grade found since the last call to `each`, on this thread;
  // what a fallback threw is thrown here.
  void take(const std::function<void(std::size_t index, connectivity_e grade)>& each) {
    std::list<ended> taken;
    {
      const std::lock_guard lock(mutex_);
      taken.swap(ended_);
    }
    taken_ += taken.size();
    for (const ended& one : taken) {
      if (one.failure) std::rethrow_exception(one.failure);
      each(one.index, one.grade);
    }
  }

  // Started fallbacks whose end has not been taken yet.
  bool outstanding() const noexcept { return taken_ < started_; }

  // Waits up to `turn` for a fallback to end.
  void wait(std::chrono::milliseconds turn) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, turn, [&] { return !ended_.empty(); });
  }

  // Fallbacks started, and those of them that found no thread made for
  // them at their start, with the system's reason.
  std::size_t started() const noexcept { return started_; }
  std::size_t held_back() const noexcept { return held_back_; }
  std::string why() {
    const std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  struct ended {
    std::size_t index;
    connectivity_e grade;
    std::exception_ptr failure;
  };
  struct waiting {
    std::size_t index;
    std::function<connectivity_e()> grade;
    // Its end, made with it on the pass's thread: a fallback's thread
    // tells it without taking memory, which may run short there.
    std::list<ended> end;
  };

  // A fallback thread: takes the waiting fallbacks one by one until none
  // waits.
  void work() {
    for (;;) {
      std::optional<waiting> one;
      {
        const std::lock_guard lock(mutex_);
        --idle_;
        if (closing_ || waiting_.empty()) {
          --alive_;
          return;
        }
        one = std::move(waiting_.front());
        waiting_.pop_front();
      }
      run(*one);
      const std::lock_guard lock(mutex_);
      ++idle_;
    }
  }

  void run(waiting& one) {
    ended& grade = one.end.front();
    try {
      grade.grade = one.grade();
    } catch (...) {
      grade.failure = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      ended_.splice(ended_.end(), one.end);
    }
    changed_.notify_all();
    wake_();
  }

  const internal::thread_start start_;
  const std::function<void()> wake_;
  std::vector<std::thread> threads_;                     // the pass's thread only
  std::size_t started_ = 0, taken_ = 0, held_back_ = 0;  // the pass's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the fallbacks that wait for a thread, the fallback
  // threads that live and those of them between two fallbacks (or not yet
  // at their first), the grades found, the first failure's reason.
  std::deque<waiting> waiting_;
  std::size_t alive_ = 0, idle_ = 0;
  bool closing_ = false;
  std::list<ended> ended_;
  std::string why_;
};

// How often a pass that waits for its fallbacks looks at `enabled`.
constexpr std::chrono::milliseconds kFallbackTurn{100};

}  // namespace

std::unique_ptr<internet_connectivity_check_executor_intf>
internet_connectivity_check_executor::factory::create_connectivity_check_executor(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  return std::make_unique<internet_connectivity_check_executor>(channel, std::move(logger));
}

internet_connectivity_check_executor::internet_connectivity_check_executor(
    log::trace_channel* channel, std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "nevo_trait"), channel_(channel) {
  log::trace_channel_add_ref(channel_);
  // Once per process, before any thread, in the program's start-up; here
  // only its result.
  if (const int code = platform::start_http_library(); code != CURLE_OK) {
    trace_at(channel_, kGlobalInitFailed, 5, static_cast<std::uint32_t>(code));
  }
  const platform::endpoint_lookup check =
      platform::find_endpoint(platform::connectivity_check_key, 80);
  if (check.status == platform::endpoint_status::ok) check_host_ = check.where;
  ipv4_targets_ = connectivity_ping_targets(platform::ipv4_echo_target_keys);
  ipv6_targets_ = connectivity_ping_targets(platform::ipv6_echo_target_keys);
  ca_file_ = platform::service_setting(platform::ca_file_key).value_or("");
}

internet_connectivity_check_executor::~internet_connectivity_check_executor() {
  resolver_.reset();
  log::trace_channel_release(channel_);
}

void internet_connectivity_check_executor::disable() { enabled_.store(false); }

check_refusals internet_connectivity_check_executor::refusals() const {
  const std::lock_guard lock(refusals_mutex_);
  return refusals_;
}

std::thread internet_connectivity_check_executor::start_thread(std::function<void()> body) {
  return platform::start_thread(std::move(body));
}

std::size_t internet_connectivity_check_executor::write_data(char* data, std::size_t size,
                                                             std::size_t count, void* user) {
  auto& kept = *static_cast<response*>(user);
  const std::size_t bytes = size * count;
  try {
    const std::size_t room = kBodyPrefix - std::min(kBodyPrefix, kept.body.size());
    kept.body.append(data, std::min(bytes, room));
    if (bytes > room) {
      // A body this long is not the expected one: a stream must not hold
      // the pass (and the checker's lock) while memory grows.
      kept.cut = true;
      return 0;
    }
  } catch (const std::exception& e) {
    const log::logging_base log(nullptr, "nevo_trait");
    log.error(
        "internet_connectivity_check_executor.write_data.exception during data writing into "
        "string [e:'{}']",
        e.what());
    return 0;
  }
  return bytes;
}

std::optional<connectivity_e> internet_connectivity_check_executor::grade_transfer(
    int code, const response& body, const ip::addr& source, bool resolved, const reply_path& path) {
  // A body cut short by us is a complete transfer with another body.
  if (code == CURLE_WRITE_ERROR && body.cut) code = CURLE_OK;
  const auto trace = [&](const trace_site& site, auto... values) {
    trace_at(channel_, site, 5, source, values...);
  };
  // A tunnel's answer comes from beyond the proxy; the proxy's own is its
  // answer to the tunnel's request, or without a tunnel its refusal or
  // failure in place of the host's answer.
  const bool tunnel_refused =
      path.tunnel_status != 0 && (path.tunnel_status < 200 || path.tunnel_status > 299);
  const bool proxy_answered = path.http_proxy && path.tunnel_status == 0 && code == CURLE_OK &&
                              proxys_own_status(path.status);
  if (tunnel_refused || proxy_answered) {
    trace(kProxyRefused,
          static_cast<std::uint32_t>(tunnel_refused ? path.tunnel_status : path.status));
    return std::nullopt;
  }
  switch (code) {
    case CURLE_OK:
      if (!resolved) return connectivity_e::INTERNET_NO_DNS;
      if (!body.cut && body.body == kExpectedBody) return connectivity_e::INTERNET;
      trace(kOtherBody);
      return connectivity_e::CAPTIVE_PORTAL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    // A SOCKS proxy's refusal, or its failure to reach the host.
    case CURLE_PROXY:
      trace(kUnreachable, static_cast<std::uint32_t>(code));
      return std::nullopt;
    case CURLE_INTERFACE_FAILED:
      trace(kUnusableSource);
      return connectivity_e::NONE;
    default:
      trace(kFailed, static_cast<std::uint32_t>(code));
      return connectivity_e::LOCAL_NETWORK;
  }
}

const std::vector<ip::addr>& internet_connectivity_check_executor::echo_targets(
    const ip::addr& source) const noexcept {
  return source.family == ip::addr::kIPv6 ? ipv6_targets_ : ipv4_targets_;
}

bool internet_connectivity_check_executor::proxy_on_this_machine(
    const std::string& proxy, const std::function<void()>& stop) {
  std::string host = platform::proxy_host(proxy);
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (host.empty()) return false;
  // libcurl takes these for loopback without a lookup.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (const ip::addr address = address_of(host); address.family != ip::addr::kNone)
    return kept_here(address);
  address_pair found, unused;
  internal::resolve_in_turns(
      resolver_, host, found, unused, enabled_, stop, kTurn,
      [this](std::function<void()> body) { return start_thread(std::move(body)); },
      [&](const std::system_error& e) {
        warning(
            "Connectivity check: no thread could be made for the proxy's name lookup ({}); "
            "it ran on the pass's own thread",
            e.code().message());
      });
  return kept_here(found.first) || kept_here(found.second);
}

void internet_connectivity_check_executor::note_refusal(const ip::addr& source,
                                                        const platform::http_outcome& outcome) {
  if (!outcome.proxy_ambiguous) {
    const std::lock_guard lock(refusals_mutex_);
    refusals_.erase(source);
    return;
  }
  check_refusal refusal{platform::winhttp_error_of(outcome), outcome.text};
  // Every source's check goes through the one value: said once, not once
  // per source or pass.
  if (told_.insert(refusal.text).second)
    warning("The connectivity check failed (error {}): {}", refusal.error, refusal.text);
  const std::lock_guard lock(refusals_mutex_);
  refusals_[source] = std::move(refusal);
}

connectivity_e internet_connectivity_check_executor::echo_fallback(const ip::addr& source) {
  const std::vector<ip::addr>& targets = echo_targets(source);
  // The disable ends the pings at once: a pass that is disabled tells no
  // grade of its fallbacks.
  const auto pinger = targets.empty() ? nullptr : create_ping_test(logger(), channel_, &enabled_);
  for (const ip::addr& target : targets) {
    if (pinger->ping(target, source, kEchoTimeoutMs, kEchoRequests))
      return connectivity_e::INTERNET_NO_DNS;
  }
  trace_at(channel_, kNoEcho, 5, source);
  return connectivity_e::LOCAL_NETWORK;
}

std::vector<connectivity_e>& internet_connectivity_check_executor::check_internet_connectivity(
    std::vector<connectivity_e>& results, const std::vector<ip::addr>& sources,
    const connectivity_graded& graded) {
  const auto stop = [] { throw connectivity_check_disabled(); };
  if (!check_host_) {
    const std::string text =
        platform::endpoint_not_configured_text(platform::connectivity_check_key);
    trace_at(channel_, kNotConfigured, 5, text);
    throw connectivity_check_not_configured(text);
  }
  if (!resolver_) resolver_ = create_host_resolver(logger(), channel_);
  address_pair pinned;
  const internal::thread_start start = [this](std::function<void()> body) {
    return start_thread(std::move(body));
  };
  const bool resolved = internal::resolve_in_turns(
      resolver_, check_host_->host, pinned, last_known_, enabled_, stop, kTurn, start,
      [&](const std::system_error& e) {
        warning(
            "Connectivity check: no thread could be made for the check host's name lookup ({}); "
            "it ran on the pass's own thread",
            e.code().message());
      });

  const internal::service_request request{"http", "/ncc.txt", kUserAgent, &write_data, ca_file_};
  const std::string proxy = internal::proxy_of(*check_host_, request);
  const std::string scheme = proxy.empty() ? std::string() : platform::proxy_scheme(proxy);
  const bool http_proxy = scheme == "http" || scheme == "https";
  // A proxy on this machine reaches the check host by the route to it: its
  // answer speaks for that link alone.
  std::optional<std::uint32_t> proxy_link;
  if (!proxy.empty() && proxy_on_this_machine(proxy, stop)) {
    proxy_link = link_toward(pinned);
    trace_at(channel_, kLocalProxy, 5, *proxy_link);
  }

  const auto pass = internal::open_service_pass(channel_, kNoMultiHandle);
  results.assign(sources.size(), connectivity_e::DISCONNECTED);
  std::vector<response> bodies(sources.size());
  std::vector<bool> proxied(sources.size(), false);
  std::vector<std::uint32_t> links(sources.size(), 0);
  for (const std::size_t i : internal::ipv4_first(sources)) {
    trace_at(channel_, kSource, 5, sources[i]);
    // No link holds an address that is gone (0): its bind fails as it should.
    links[i] = link_of(sources[i]);
    if (links[i] != 0) {
      away_.erase(sources[i]);
    } else if (away_.count(sources[i]) != 0) {
      // Its link went away under an earlier check, and no link holds it
      // yet: it has no answer until one does.
      trace_at(channel_, kStillAway, 5, sources[i]);
      continue;
    }
    const internal::proxy_use use = !proxy_link ? internal::proxy_use::from_source
                                    : links[i] != 0 && links[i] == *proxy_link
                                        ? internal::proxy_use::by_route
                                        : internal::proxy_use::none;
    try {
      proxied[i] =
          pass->add(*check_host_, request, pinned, sources[i], links[i], &bodies[i], i, use);
    } catch (const exceptions::error& e) {
      trace_at(channel_, kSetupFailed, 2, static_cast<std::uint32_t>(e.code()));
      throw;
    }
  }
  const auto tell = [&](std::size_t i, connectivity_e grade) {
    results[i] = grade;
    if (graded) graded(i, grade);
  };
  // Gone before the pass, whose set the fallbacks wake as they end.
  echo_fallbacks fallbacks(start, [&pass] { pass->wake(); });
  // Said once the pass ends, however it ends.
  struct held_back_note {
    const internet_connectivity_check_executor& owner;
    echo_fallbacks& fallbacks;
    ~held_back_note() {
      if (fallbacks.held_back() == 0) return;
      owner.warning(
          "Connectivity check: no thread could be made for {} of {} echo fallbacks ({}); each "
          "waited for a thread already running",
          fallbacks.held_back(), fallbacks.started(), fallbacks.why());
    }
  } const note{*this, fallbacks};
  const auto take_fallbacks = [&] {
    // Those that wait for a thread get one where it can be made now.
    fallbacks.add_threads();
    fallbacks.take([&](std::size_t i, connectivity_e grade) {
      // A fallback that the disable cut short has found nothing.
      if (!enabled_.load()) stop();
      tell(i, grade);
    });
    if (!enabled_.load()) stop();
  };
  platform::link_presence present;
  pass->run(
      enabled_, stop,
      [&](std::size_t i, const platform::http_outcome& outcome) {
        note_refusal(sources[i], outcome);
        // Its link went away (unplugged, or deleted and made again with a
        // new index): the address has no answer here, and its next check,
        // out of the link that holds it then, grades it.
        if (outcome.code == CURLE_INTERFACE_FAILED && links[i] != 0 && !present.exists(links[i])) {
          away_.insert(sources[i]);
          return trace_at(channel_, kLinkGone, 5, sources[i], links[i]);
        }
        const reply_path path{http_proxy && proxied[i], outcome.status, outcome.proxy_status};
        if (const auto grade =
                grade_transfer(outcome.code, bodies[i], sources[i], resolved || proxied[i], path))
          return tell(i, *grade);
        // Nothing to ping: graded here at once.
        if (echo_targets(sources[i]).empty()) return tell(i, echo_fallback(sources[i]));
        fallbacks.start(i, [this, source = sources[i]] { return echo_fallback(source); });
      },
      take_fallbacks);
  while (fallbacks.outstanding()) {
    // No transfer runs now: the pass's own thread is one that exists.
    if (!fallbacks.run_one_here()) fallbacks.wait(kFallbackTurn);
    take_fallbacks();
  }
  if (logger()->GetFileLevel() == log::level::debug) {
    std::string text =
        "internet_connectivity_check_executor::check_internet_connectivity: results: {";
    for (std::size_t i = 0; i < sources.size(); ++i)
      text += sources[i].to_string() + " is " + std::to_string(static_cast<int>(results[i])) + ", ";
    text += "}";
    trace_at(channel_, kResults, 5, text);
  }
  return results;
}

}  // namespace vrl::nevo
