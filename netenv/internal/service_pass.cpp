#include "netenv/internal/service_pass.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/exceptions.h"
#include "platform/http_status.h"
#include "platform/unicode.h"

namespace vrl::nevo::internal {

struct service_pass::entry {
  CURL* easy = nullptr;
  curl_slist* pinning = nullptr;
  std::size_t index = 0;
};

struct service_pass::family_handle {
  CURLM* multi = nullptr;
  std::map<CURL*, entry> entries;

  ~family_handle() {
    for (auto& [easy, e] : entries) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(e.pinning);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

service_pass::service_pass()
    : v4_(std::make_unique<family_handle>()), v6_(std::make_unique<family_handle>()) {
  v4_->multi = curl_multi_init();
  v6_->multi = curl_multi_init();
  if (v4_->multi == nullptr || v6_->multi == nullptr) throw curl_initialization_failed();
}

service_pass::~service_pass() = default;

void service_pass::add(const platform::endpoint& service, const service_request& request,
                       const address_pair& pinned, const ip::addr& source, void* sink,
                       std::size_t index) {
  entry e;
  e.index = index;
  e.easy = curl_easy_init();
  if (e.easy == nullptr) throw curl_initialization_failed();
  const bool v6 = source.family == ip::addr::kIPv6;
  const long mode = source.family == ip::addr::kIPv4 ? CURL_IPRESOLVE_V4
                    : v6                             ? CURL_IPRESOLVE_V6
                                                     : CURL_IPRESOLVE_WHATEVER;
  const ip::addr& pin = v6 ? pinned.second : pinned.first;
  const std::string port = std::to_string(service.port);
  // The entry pins the port the URL names, so the request goes where the
  // resolution pointed even while the system resolver fails.
  CURLcode code = CURLE_OK;
  if (pin.family != ip::addr::kNone) {
    const std::string text = pin.to_string();
    const std::string line =
        service.host + ":" + port + ":" + (pin.family == ip::addr::kIPv6 ? "[" + text + "]" : text);
    e.pinning = curl_slist_append(nullptr, line.c_str());
    if (e.pinning == nullptr) code = CURLE_OUT_OF_MEMORY;
    if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_RESOLVE, e.pinning);
  }
  const std::string url = request.scheme + "://" + service.authority() + request.path;
  const std::string interface = "host!" + source.to_string();
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_URL, url.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, request.write);
  if (code == CURLE_OK && request.user_agent != nullptr)
    code = curl_easy_setopt(e.easy, CURLOPT_USERAGENT, request.user_agent);
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_LOW_SPEED_TIME, 15L);
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_LOW_SPEED_LIMIT, 10L);
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_CONNECTTIMEOUT, 30L);
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_INTERFACE, interface.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_IPRESOLVE, mode);
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, sink);
  // Linux additions: no signals from a worker thread, no redirect followed,
  // and the program's request policy.
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(e.easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (code == CURLE_OK) {
    std::string why;
    code = static_cast<CURLcode>(platform::apply_http_policy(e.easy, url, request.ca_file, why));
    if (code != CURLE_OK && !why.empty()) {
      // Ends as libcurl's own check of a missing CA file would: a request
      // that fails with 77, here without being sent.
      curl_easy_cleanup(e.easy);
      curl_slist_free_all(e.pinning);
      refused_.push_back(index);
      return;
    }
  }
  family_handle& handle = v6 ? *v6_ : *v4_;
  if (code != CURLE_OK) {
    curl_easy_cleanup(e.easy);
    curl_slist_free_all(e.pinning);
    throw exceptions::error(static_cast<int>(code), "Failed to initialize curl!");
  }
  const CURLMcode added = curl_multi_add_handle(handle.multi, e.easy);
  if (added != CURLM_OK) {
    curl_easy_cleanup(e.easy);
    curl_slist_free_all(e.pinning);
    throw exceptions::error(static_cast<int>(added), "Failed to add handle to curl's multihandle");
  }
  handle.entries.emplace(e.easy, e);
}

bool service_pass::drive(family_handle& handle,
                         const std::function<void(std::size_t, CURLcode)>& done) {
  int running = 0;
  const CURLMcode code = curl_multi_perform(handle.multi, &running);
  if (code != CURLM_OK)
    throw exceptions::error(static_cast<int>(code), "curl_multi_perform failed.");
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle.multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = handle.entries.find(message->easy_handle);
    if (found != handle.entries.end()) done(found->second.index, message->data.result);
  }
  return running != 0;
}

void service_pass::run(const std::atomic<bool>& enabled, const std::function<void()>& stop,
                       const std::function<void(std::size_t, CURLcode)>& done) {
  if (!enabled.load()) stop();
  for (const std::size_t index : refused_) done(index, CURLE_SSL_CACERT_BADFILE);
  refused_.clear();
  bool idle_before = false;
  for (;;) {
    if (!drive(*v4_, done) && !drive(*v6_, done)) return;
    int ready4 = 0, ready6 = 0;
    CURLMcode code = curl_multi_wait(v4_->multi, nullptr, 0, 1000, &ready4);
    if (code > 0) throw exceptions::error(static_cast<int>(code), "curl_multi_wait ipv4 failed.");
    code = curl_multi_wait(v6_->multi, nullptr, 0, 1000, &ready6);
    if (code > 0) throw exceptions::error(static_cast<int>(code), "curl_multi_wait ipv6 failed.");
    const bool idle = ready4 == 0 && ready6 == 0;
    if (idle && idle_before) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle_before = idle;
    if (!enabled.load()) stop();
  }
}

bool resolve_in_turns(const std::shared_ptr<host_resolver_intf>& resolver, const std::string& host,
                      address_pair& output, address_pair& cache, const std::atomic<bool>& enabled,
                      const std::function<void()>& stop, std::chrono::milliseconds turn) {
  struct lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool result = false;
    address_pair output, cache;
  };
  const auto state = std::make_shared<lookup>();
  state->cache = cache;
  // The helper keeps the resolver and its own result alive: an abandoned
  // lookup ends on its own and touches nothing of the pass.
  std::thread([state, resolver, name = unicode::utf8_to_wide(host)] {
    address_pair out, kept;
    {
      const std::lock_guard lock(state->mutex);
      kept = state->cache;
    }
    const bool result = resolver->resolve(name, out, &kept);
    const std::lock_guard lock(state->mutex);
    state->result = result;
    state->output = out;
    state->cache = kept;
    state->done = true;
    state->finished.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  while (!state->finished.wait_for(lock, turn, [&] { return state->done; })) {
    if (!enabled.load()) {
      lock.unlock();
      stop();
      return false;
    }
  }
  output = state->output;
  cache = state->cache;
  return state->result;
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
