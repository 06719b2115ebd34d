#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/address_link.h"
#include "platform/http_proxy.h"
#include "platform/http_status.h"
#include "platform/http_transfer.h"
#include "platform/secret_mask.h"

namespace vrl::platform {
namespace {

// The longest a run waits before it asks the cancel again.
constexpr int cancel_check_ms = 100;
// How often a run looks whether the links its transfers are held to are
// still there: a connection held to a link that is gone ends only at its
// limits otherwise, which the kernel never hastens.
constexpr std::chrono::milliseconds link_check_every{100};

// The host:port of a URL, for messages (never the path or query).
std::string authority_of(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const std::size_t end = url.find_first_of("/?#", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

// Why a proxy value whose host reads two ways ends its transfer.
constexpr const char ambiguous_proxy_text[] =
    "The proxy's value cannot be read: its host reads two ways. In a password, \"@\", \"#\", "
    "\"/\" and \"?\" are written as %40, %23, %2F and %3F";

using cancel_source = const std::function<bool()>* const*;

// A transfer with what its callbacks keep.
class transfer_state final : public http_transfer {
 public:
  transfer_state(const http_request& request, std::size_t tag, cancel_source cancelled)
      : request_(request), cancelled_by_(cancelled) {
    tag_ = tag;
  }
  ~transfer_state() {
    if (easy_ != nullptr) curl_easy_cleanup(easy());
    for (curl_slist* list : lists_) curl_slist_free_all(list);
  }
  transfer_state(const transfer_state&) = delete;
  transfer_state& operator=(const transfer_state&) = delete;

  CURL* easy() const noexcept { return static_cast<CURL*>(easy_); }
  bool cancelled() const noexcept { return cancelled_; }
  std::uint32_t link() const noexcept { return request_.link; }
  // The link the transfer is held to is gone: it ends as one that cannot be
  // held to its link.
  void lose_link() {
    unbound_ = ENODEV;
    finish(CURLE_INTERFACE_FAILED);
  }

  // Makes the handle and sets every option; the setup says how that went.
  void prepare() {
    CURL* const h = curl_easy_init();
    if (h == nullptr) return no_handle();
    easy_ = h;
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
    };
    const http_limits& limits = request_.limits;
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_ERRORBUFFER, error_text_);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A cancelled transfer does not wait for a name lookup that hangs.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    if (limits.low_speed_time.count() > 0) {
      set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    }
    if (request_.http_1_1) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!request_.user_agent.empty()) set(CURLOPT_USERAGENT, request_.user_agent.c_str());
    if (!request_.headers.empty()) set(CURLOPT_HTTPHEADER, list(request_.headers, code));
    if (!request_.pinned.empty()) set(CURLOPT_RESOLVE, list(request_.pinned, code));
    if (request_.body != nullptr) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_READFUNCTION, &on_read);
      set(CURLOPT_READDATA, static_cast<void*>(this));
      set(CURLOPT_SEEKFUNCTION, &on_seek);
      set(CURLOPT_SEEKDATA, static_cast<void*>(this));
      // The exact length, never chunked.
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size));
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    if (request_.link != 0) {
      set(CURLOPT_SOCKOPTFUNCTION, &on_socket);
      set(CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    }
    if (request_.reply_limit != 0)
      set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.reply_limit));
    // Tells that a TLS handshake begins. A TLS library without the callback
    // refuses the option, which then stays unset.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    if (code == CURLE_OK && request_.options)
      code = static_cast<CURLcode>(request_.options(static_cast<void*>(h)));
    // After the caller's options, so that none undoes it. An empty proxy is
    // none, and an empty list of exceptions keeps libcurl from reading
    // no_proxy over the choice. A value libcurl cannot read is taken here
    // and fails the transfer when it runs; one whose host reads two ways is
    // not: libcurl would look up, connect to and name a piece of its
    // password.
    proxy_ = request_.proxy ? *request_.proxy : environment_proxy(request_.url).value;
    if (host_reads_two_ways(proxy_)) {
      outcome_.proxy_ambiguous = true;
      return fail(http_setup::refused, CURLE_COULDNT_RESOLVE_PROXY, ambiguous_proxy_text);
    }
    set(CURLOPT_PROXY, proxy_.c_str());
    set(CURLOPT_NOPROXY, "");
    if (code != CURLE_OK) return fail(http_setup::failed, code, {});
    // Last, so that no option of the caller's undoes it.
    std::string why;
    if (const int policy = apply_http_policy(h, request_.url, request_.ca_file, why);
        policy != CURLE_OK) {
      return fail(why.empty() ? http_setup::failed : http_setup::refused, policy, why);
    }
    setup_ = http_setup::ready;
  }

  void no_handle() {
    fail(http_setup::no_handle, CURLE_OUT_OF_MEMORY, "Unable to start an HTTP transfer");
  }

  void fail(http_setup setup, int code, const std::string& text) {
    setup_ = setup;
    end(code, text);
  }

  // libcurl's end of the transfer, told by what the callbacks saw.
  void finish(int code) {
    read_info();
    char text[160] = {};
    if (cancelled_) {
      code = CURLE_ABORTED_BY_CALLBACK;
      std::snprintf(text, sizeof text, "The operation was cancelled");
    } else if (unbound_ != 0) {
      code = CURLE_INTERFACE_FAILED;
      std::snprintf(text, sizeof text, "The connection cannot be held to link #%u: %s",
                    static_cast<unsigned>(request_.link), std::strerror(unbound_));
    } else if (too_long_ || code == CURLE_FILESIZE_EXCEEDED) {
      code = CURLE_FILESIZE_EXCEEDED;
      std::snprintf(text, sizeof text, "The reply is longer than %llu bytes",
                    static_cast<unsigned long long>(request_.reply_limit));
    } else if (read_failed_) {
      code = CURLE_READ_ERROR;
    } else if (stalled_) {
      code = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(text, sizeof text, "No byte moved for %lld ms",
                    static_cast<long long>(request_.limits.stall.count()));
    } else if (code == CURLE_WRITE_ERROR && sink_refused_) {
      outcome_.refused = true;
    }
    end(code, text);
  }

  // Ended by the run rather than by libcurl: its cancel or its failure.
  void end_by_run(int code, const std::string& text) {
    read_info();
    end(code, text);
  }

  bool in_multi = false;
  bool reported = false;

 private:
  // What libcurl tells of how far the transfer came.
  void read_info() {
    CURL* const h = easy();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome_.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &outcome_.proxy_status);
    long value = 0;
    if (curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &value) == CURLE_OK)
      outcome_.proxy_error = static_cast<int>(value);
    curl_easy_getinfo(h, CURLINFO_PROXY_SSL_VERIFYRESULT, &outcome_.proxy_verify);
    value = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &value) == CURLE_OK)
      outcome_.socket_error = static_cast<int>(value);
  }

  // The one way out of a transfer: libcurl's words (its error buffer) and
  // the proxy's value leave it only with the proxy's secrets hidden.
  void end(int code, const std::string& text) {
    ended_ = true;
    outcome_.code = code;
    if (!proxy_.empty()) outcome_.proxy = value_without_secrets(proxy_);
    if (code == CURLE_OK) return;
    outcome_.words = !text.empty()            ? text
                     : error_text_[0] != '\0' ? std::string(error_text_)
                                              : curl_easy_strerror(static_cast<CURLcode>(code));
    outcome_.words = text_without_secrets(std::move(outcome_.words), proxy_);
    // A value refused before libcurl saw it is the proxy's fault: named as
    // the upload names a failed proxy.
    outcome_.text =
        outcome_.words + (outcome_.proxy_ambiguous ? " (proxy " + outcome_.proxy + ")"
                                                   : " (" + authority_of(request_.url) + ")");
  }

  // A list kept until the handle is gone; null with `code` set when memory
  // runs out.
  curl_slist* list(const std::vector<std::string>& lines, CURLcode& code) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
      curl_slist* const longer = curl_slist_append(list, line.c_str());
      if (longer == nullptr) {
        curl_slist_free_all(list);
        if (code == CURLE_OK) code = CURLE_OUT_OF_MEMORY;
        return nullptr;
      }
      list = longer;
    }
    lists_.push_back(list);
    return list;
  }

  bool asked_to_cancel() const {
    const std::function<bool()>* const cancelled = *cancelled_by_;
    return cancelled != nullptr && *cancelled && (*cancelled)();
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<transfer_state*>(user);
    const size_t bytes = size * count;
    t.received_ += bytes;
    if (t.request_.reply_limit != 0 && t.received_ > t.request_.reply_limit) {
      t.too_long_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.request_.on_data && !t.request_.on_data(data, bytes)) {
      t.sink_refused_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }

  static size_t on_read(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<transfer_state*>(user);
    const long long n = t.request_.body->read(data, size * count);
    if (n < 0) {
      t.read_failed_ = true;
      return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(n);
  }

  // Before libcurl binds the source address and connects: a socket held to
  // its link never takes the best route out of another one.
  static int on_socket(void* user, curl_socket_t fd, curlsocktype) {
    auto& t = *static_cast<transfer_state*>(user);
    if (hold_to_link(fd, t.request_.link) == 0) return CURL_SOCKOPT_OK;
    t.unbound_ = errno;
    return CURL_SOCKOPT_ERROR;
  }

  static CURLcode on_tls_context(CURL*, void*, void* user) {
    static_cast<transfer_state*>(user)->outcome_.tls_begun = true;
    return CURLE_OK;
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    const http_body& body = *static_cast<transfer_state*>(user)->request_.body;
    if (offset != 0 || origin != SEEK_SET || !body.rewind) return CURL_SEEKFUNC_CANTSEEK;
    return body.rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t upload_total,
                         curl_off_t uploaded) {
    auto& t = *static_cast<transfer_state*>(user);
    if (t.asked_to_cancel()) {
      t.cancelled_ = true;
      return 1;
    }
    if (t.request_.limits.stall.count() > 0) {
      // The connect limit covers the time before the connection; after it,
      // any byte in either direction restarts the stall clock.
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy(), CURLINFO_CONNECT_TIME_T, &connected);
      const auto now = std::chrono::steady_clock::now();
      if (connected == 0 || downloaded + uploaded != t.moved_) {
        t.moved_ = connected == 0 ? -1 : downloaded + uploaded;
        t.since_ = now;
      } else if (now - t.since_ >= t.request_.limits.stall) {
        t.stalled_ = true;
        return 1;
      }
    }
    if (t.request_.on_upload_progress && upload_total > 0) {
      t.request_.on_upload_progress(static_cast<std::uint64_t>(uploaded),
                                    static_cast<std::uint64_t>(upload_total));
    }
    return 0;
  }

  const http_request request_;
  const cancel_source cancelled_by_;
  std::string proxy_;  // the one the transfer goes through; empty: none
  std::vector<curl_slist*> lists_;
  char error_text_[CURL_ERROR_SIZE] = {};
  bool cancelled_ = false, stalled_ = false, too_long_ = false, read_failed_ = false,
       sink_refused_ = false;
  int unbound_ = 0;  // errno of a socket that could not be held to its link
  std::uint64_t received_ = 0;
  curl_off_t moved_ = -1;  // bytes both ways when the stall clock last restarted
  std::chrono::steady_clock::time_point since_;
};

}  // namespace

bool tls_handshake_broke_off(const http_outcome& outcome) noexcept {
  if (outcome.code != CURLE_SSL_CONNECT_ERROR) return false;
  // Only a connection that was up is reset or broken; another error may be
  // left from a connect to another address of the host.
  if (outcome.socket_error == ECONNRESET || outcome.socket_error == EPIPE) return true;
  // Inside an https:// proxy's tunnel the service's handshake loses
  // OpenSSL's error to the proxy's TLS beneath it, so that a certificate
  // refused there is worded as an end is.
  if (outcome.proxy_status / 100 == 2 && ::strncasecmp(outcome.proxy.c_str(), "https://", 8) == 0)
    return false;
  // libcurl's words for a handshake that found its connection ended, where
  // the system had no error to tell.
  return outcome.words.find("SSL_connect: SSL_ERROR_SYSCALL") != std::string::npos;
}

win::DWORD winhttp_error_of(const http_outcome& outcome) noexcept {
  if (outcome.refused) return win::ERROR_WINHTTP_OPERATION_CANCELLED;
  if (outcome.code == CURLE_PROXY && outcome.proxy_error == CURLPX_RESOLVE_HOST)
    return win::ERROR_WINHTTP_NAME_NOT_RESOLVED;
  if (tls_handshake_broke_off(outcome)) return win::ERROR_WINHTTP_CONNECTION_ERROR;
  return winhttp_error_from_curl(outcome.code);
}

struct http_transfers::state {
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<transfer_state>> transfers;
  const std::function<bool()>* cancelled = nullptr;  // during run()

  ~state() {
    for (const auto& t : transfers) {
      if (t->in_multi) curl_multi_remove_handle(multi, t->easy());
    }
    transfers.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  bool asked_to_cancel() const { return cancelled != nullptr && *cancelled && (*cancelled)(); }

  // Ends and hands to `report` each running transfer whose link is gone.
  template <typename Report>
  void end_unlinked(const Report& report) {
    for (const auto& t : transfers) {
      if (!t->in_multi || t->link() == 0 || links.exists(t->link())) continue;
      curl_multi_remove_handle(multi, t->easy());
      t->in_multi = false;
      t->lose_link();
      report(*t);
    }
  }
  link_presence links;  // asked for the links of running transfers

  // Ends every transfer still in the multi handle with `code`.
  void end_running(int code, const std::string& text) {
    for (const auto& t : transfers) {
      if (!t->in_multi) continue;
      curl_multi_remove_handle(multi, t->easy());
      t->in_multi = false;
      t->end_by_run(code, text);
    }
  }
  http_run_end cancel() {
    end_running(CURLE_ABORTED_BY_CALLBACK, "The operation was cancelled");
    return {http_run_end::cancelled};
  }
  http_run_end fail(CURLMcode code, const char* call) {
    end_running(code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT,
                std::string(call) + ": " + curl_multi_strerror(code));
    return {http_run_end::failed, static_cast<int>(code), call};
  }
};

http_transfers::http_transfers() : state_(std::make_unique<state>()) {
  if (start_http_library() == CURLE_OK) state_->multi = curl_multi_init();
}

http_transfers::~http_transfers() = default;

bool http_transfers::ready() const noexcept { return state_->multi != nullptr; }

http_transfer& http_transfers::add(const http_request& request, std::size_t tag) {
  auto t = std::make_unique<transfer_state>(request, tag, &state_->cancelled);
  if (ready()) {
    t->prepare();
  } else {
    t->no_handle();
  }
  if (t->setup() == http_setup::ready) {
    if (const CURLMcode added = curl_multi_add_handle(state_->multi, t->easy());
        added != CURLM_OK) {
      t->fail(http_setup::failed,
              added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT,
              std::string("curl_multi_add_handle: ") + curl_multi_strerror(added));
    } else {
      t->in_multi = true;
    }
  }
  state_->transfers.push_back(std::move(t));
  return *state_->transfers.back();
}

http_run_end http_transfers::run(const std::function<bool()>& cancelled,
                                 const std::function<void(const http_transfer&)>& done,
                                 const std::function<void()>& between) {
  state& s = *state_;
  s.cancelled = &cancelled;
  struct forget {
    state& s;
    ~forget() { s.cancelled = nullptr; }
  } const during_run{s};
  const auto report = [&done](transfer_state& t) {
    t.reported = true;
    if (done) done(t);
  };

  if (s.asked_to_cancel()) return s.cancel();
  for (const auto& t : s.transfers) {
    if (t->setup() == http_setup::refused && !t->reported) report(*t);
  }
  // Driven here rather than by curl_easy_perform, which asks for progress
  // (and so for the cancel) only once the connection is up.
  auto links_checked = std::chrono::steady_clock::now();
  for (;;) {
    if (s.asked_to_cancel()) return s.cancel();
    if (between) between();
    if (const auto now = std::chrono::steady_clock::now();
        now - links_checked >= link_check_every) {
      links_checked = now;
      s.end_unlinked(report);
    }
    int still = 0;
    if (const CURLMcode code = curl_multi_perform(s.multi, &still); code != CURLM_OK)
      return s.fail(code, "curl_multi_perform");
    bool cancel_seen = false;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* const easy = message->easy_handle;
      const CURLcode result = message->data.result;
      char* own = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &own);
      auto& t = *reinterpret_cast<transfer_state*>(own);
      curl_multi_remove_handle(s.multi, easy);
      t.in_multi = false;
      t.finish(result);
      if (t.cancelled()) {
        cancel_seen = true;
      } else {
        report(t);
      }
    }
    if (cancel_seen) return s.cancel();
    bool running = false;
    for (const auto& t : s.transfers) running = running || t->in_multi;
    if (!running) return {};
    if (still == 0) {  // ended without a message: not expected
      for (const auto& t : s.transfers) {
        if (!t->in_multi) continue;
        curl_multi_remove_handle(s.multi, t->easy());
        t->in_multi = false;
        t->finish(CURLE_GOT_NOTHING);
        report(*t);
      }
      return {};
    }
    if (const CURLMcode code = curl_multi_poll(s.multi, nullptr, 0, cancel_check_ms, nullptr);
        code != CURLM_OK) {
      return s.fail(code, "curl_multi_poll");
    }
  }
}

void http_transfers::wake() noexcept {
  if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
}

std::optional<std::string> http_pin(const endpoint& service, const std::string& address) {
  if (service.host_is_address()) return std::nullopt;
  const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
  return service.host + ":" + std::to_string(service.port) + ":" +
         (v6 ? "[" + address + "]" : address);
}

http_outcome perform_http(const http_request& request, const std::function<bool()>& cancelled) {
  http_transfers set;
  const http_transfer& transfer = set.add(request);
  if (transfer.setup() == http_setup::ready) set.run(cancelled);
  return transfer.outcome();
}

}  // namespace vrl::platform
