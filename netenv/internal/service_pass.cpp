#include "netenv/internal/service_pass.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/exceptions.h"
#include "platform/http_proxy.h"
#include "platform/thread.h"
#include "platform/unicode.h"

namespace vrl::nevo::internal {

service_pass::service_pass() {
  if (!set_.ready()) throw curl_initialization_failed();
}

service_pass::~service_pass() = default;

namespace {

std::string url_of(const platform::endpoint& service, const service_request& request) {
  return request.scheme + "://" + service.authority() + request.path;
}

}  // namespace

std::string proxy_of(const platform::endpoint& service, const service_request& request) {
  return platform::environment_proxy(url_of(service, request)).value;
}

bool service_pass::add(const platform::endpoint& service, const service_request& request,
                       const address_pair& pinned, const ip::addr& source, std::uint32_t link,
                       void* sink, std::size_t index, proxy_use use) {
  const bool v6 = source.family == ip::addr::kIPv6;
  const long mode = source.family == ip::addr::kIPv4 ? CURL_IPRESOLVE_V4
                    : v6                             ? CURL_IPRESOLVE_V6
                                                     : CURL_IPRESOLVE_WHATEVER;
  const ip::addr& pin = v6 ? pinned.second : pinned.first;
  platform::http_request shared;
  shared.url = url_of(service, request);
  shared.ca_file = request.ca_file;
  shared.limits = platform::http_probe_limits;
  const std::string proxy =
      use == proxy_use::none ? std::string() : platform::environment_proxy(shared.url).value;
  // By the route, the request goes where the system sends it: to a proxy
  // on this machine's loopback, say, which no link leads to.
  const bool held = proxy.empty() || use == proxy_use::from_source;
  shared.link = held ? link : 0;
  if (request.user_agent != nullptr) shared.user_agent = request.user_agent;
  // The entry pins the port the URL names, so the request goes where the
  // resolution pointed even while the system resolver fails.
  if (pin.family != ip::addr::kNone) {
    if (std::optional<std::string> entry = platform::http_pin(service, pin.to_string()))
      shared.pinned.push_back(std::move(*entry));
  }
  shared.on_data = [write = request.write, sink](const char* data, std::size_t size) {
    return write(const_cast<char*>(data), 1, size, sink) == size;
  };
  // The choice made here and no other (an empty proxy is none).
  shared.proxy = proxy;
  shared.options = [interface = "host!" + source.to_string(), mode, held](void* easy) {
    // By the route, neither the source nor its family binds the request.
    if (!held) return static_cast<int>(CURLE_OK);
    CURL* const h = static_cast<CURL*>(easy);
    CURLcode code = curl_easy_setopt(h, CURLOPT_INTERFACE, interface.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_IPRESOLVE, mode);
    return static_cast<int>(code);
  };
  // A request whose CA file cannot be used stays in the set: it ends with 77
  // unsent, as libcurl's own check of a missing CA file would.
  const platform::http_transfer& transfer = set_.add(shared, index);
  if (transfer.setup() == platform::http_setup::no_handle) throw curl_initialization_failed();
  if (transfer.setup() == platform::http_setup::failed)
    throw exceptions::error(transfer.outcome().code, "Failed to initialize curl!");
  return !proxy.empty();
}

void service_pass::run(const std::atomic<bool>& enabled, const std::function<void()>& stop,
                       const std::function<void(std::size_t, const platform::http_outcome&)>& done,
                       const std::function<void()>& between) {
  if (!enabled.load()) stop();
  const std::function<bool()> disabled = [&enabled] { return !enabled.load(); };
  const auto report = [&done](const platform::http_transfer& transfer) {
    done(transfer.tag(), transfer.outcome());
  };
  const platform::http_run_end end = set_.run(disabled, report, between);
  if (end.how == platform::http_run_end::cancelled) stop();
  if (end.how == platform::http_run_end::failed)
    throw exceptions::error(end.multi_code, "{} failed.", end.call);
}

bool resolve_in_turns(const std::shared_ptr<host_resolver_intf>& resolver, const std::string& host,
                      address_pair& output, address_pair& cache, const std::atomic<bool>& enabled,
                      const std::function<void()>& stop, std::chrono::milliseconds turn,
                      const thread_start& start,
                      const std::function<void(const std::system_error&)>& no_thread) {
  struct lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool result = false;
    // What the resolver threw, thrown again on the waiting thread.
    std::exception_ptr failure;
    address_pair output, cache;
  };
  const auto state = std::make_shared<lookup>();
  state->cache = cache;
  // The helper keeps the resolver and its own result alive: an abandoned
  // lookup ends on its own and touches nothing of the pass.
  std::function<void()> lookup_body = [state, resolver, name = unicode::utf8_to_wide(host)] {
    address_pair out, kept;
    {
      const std::lock_guard lock(state->mutex);
      kept = state->cache;
    }
    bool result = false;
    std::exception_ptr failure;
    try {
      result = resolver->resolve(name, out, &kept);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard lock(state->mutex);
    state->result = result;
    state->failure = failure;
    state->output = out;
    state->cache = kept;
    state->done = true;
    state->finished.notify_all();
  };
  try {
    (start ? start(lookup_body) : platform::start_thread(lookup_body)).detach();
  } catch (const std::system_error& e) {
    if (no_thread) no_thread(e);
    lookup_body();
    if (!enabled.load()) {
      stop();
      return false;
    }
  }
  std::unique_lock lock(state->mutex);
  while (!state->finished.wait_for(lock, turn, [&] { return state->done; })) {
    if (!enabled.load()) {
      lock.unlock();
      stop();
      return false;
    }
  }
  if (state->failure) std::rethrow_exception(state->failure);
  output = state->output;
  cache = state->cache;
  return state->result;
}

std::vector<std::size_t> ipv4_first(const std::vector<ip::addr>& sources) {
  std::vector<std::size_t> order;
  order.reserve(sources.size());
  for (const bool v6 : {false, true}) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if ((sources[i].family == ip::addr::kIPv6) == v6) order.push_back(i);
    }
  }
  return order;
}

std::unique_ptr<service_pass> open_service_pass(log::trace_channel* const& channel,
                                                const trace_site& no_handle) {
  try {
    return std::make_unique<service_pass>();
  } catch (const curl_initialization_failed&) {
    trace_at(channel, no_handle, 2);
    throw;
  }
}

}  // namespace vrl::nevo::internal
