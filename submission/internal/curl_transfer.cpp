#include "submission/internal/curl_transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/http_status.h"

namespace vrl::net::internal {
namespace {

// How often a waiting exchange looks at its cancel.
constexpr int cancel_check_ms = 100;

struct easy_deleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct multi_deleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct list_deleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct context {
  const transfer_request* request;
  CURL* easy;
  bool aborted_by_reader = false;
  bool stalled = false;
  bool cancelled = false;
  bool too_long = false;
  std::uint64_t received = 0;
  // The stall clock: when a byte last moved (or the connection came up).
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point since;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<context*>(user);
  const size_t bytes = size * count;
  ctx->received += bytes;
  if (ctx->request->reply_limit != 0 && ctx->received > ctx->request->reply_limit) {
    ctx->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (ctx->request->on_data && !ctx->request->on_data(data, bytes)) return CURL_WRITEFUNC_ERROR;
  return bytes;
}

size_t on_read(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<context*>(user);
  const long long n = ctx->request->body->read(data, size * count);
  if (n < 0) {
    ctx->aborted_by_reader = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* ctx = static_cast<context*>(user);
  if (offset != 0 || origin != SEEK_SET || !ctx->request->body->rewind)
    return CURL_SEEKFUNC_CANTSEEK;
  return ctx->request->body->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t upload_total,
                curl_off_t uploaded) {
  auto* ctx = static_cast<context*>(user);
  if (ctx->request->cancelled && ctx->request->cancelled()) {
    ctx->cancelled = true;
    return 1;
  }
  // The connect limit covers the time before the connection; after it, any
  // byte in either direction restarts the stall clock.
  curl_off_t connected = 0;
  curl_easy_getinfo(ctx->easy, CURLINFO_CONNECT_TIME_T, &connected);
  const auto now = std::chrono::steady_clock::now();
  if (connected == 0 || downloaded + uploaded != ctx->moved) {
    ctx->moved = connected == 0 ? -1 : downloaded + uploaded;
    ctx->since = now;
  } else if (now - ctx->since >= ctx->request->limits.stall) {
    ctx->stalled = true;
    return 1;
  }
  if (ctx->request->on_upload_progress && upload_total > 0) {
    ctx->request->on_upload_progress(static_cast<std::uint64_t>(uploaded),
                                     static_cast<std::uint64_t>(upload_total));
  }
  return 0;
}

// The host:port of a URL, for messages (never the path or query).
std::string authority_of(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const std::size_t end = url.find_first_of("/?#", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

}  // namespace

transfer_result perform(const transfer_request& request) {
  platform::init_http_library();
  transfer_result result;
  std::unique_ptr<CURL, easy_deleter> easy(curl_easy_init());
  if (!easy) {
    result.error = win::ERROR_NOT_ENOUGH_MEMORY;
    result.message = "Unable to start an HTTP transfer";
    return result;
  }
  CURL* h = easy.get();
  context ctx{&request, h};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  std::string why;
  if (const int code = platform::apply_http_policy(h, request.url, request.ca_file, why);
      code != CURLE_OK) {
    result.error = platform::winhttp_error_from_curl(code);
    if (why.empty()) why = curl_easy_strerror(static_cast<CURLcode>(code));
    result.message = why + " (" + authority_of(request.url) + ")";
    return result;
  }
  // A cancelled exchange does not wait for a name lookup that hangs.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  if (!request.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

  switch (request.proxy.how) {
    case proxy_choice::kind::environment:
      break;  // libcurl reads the usual proxy variables
    case proxy_choice::kind::none:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
    case proxy_choice::kind::named:
      curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.url.c_str());
      if (!request.proxy.user.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxy.user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, request.proxy.ntlm ? CURLAUTH_NTLM : CURLAUTH_BASIC);
      }
      break;
  }

  std::unique_ptr<curl_slist, list_deleter> headers;
  auto add_header = [&headers](const std::string& line) {
    if (curl_slist* head = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();  // the same list, one element longer
      headers.reset(head);
    }
  };
  for (const std::string& line : request.headers) add_header(line);
  if (request.bare_headers) {
    add_header("Accept:");
    add_header("Content-Type:");
    add_header("Expect:");
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.body != nullptr) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &ctx);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
      // The exact length, never chunked.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (request.reply_limit != 0) {
    // A reply announced longer than the cap is refused before its body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.reply_limit));
  }

  // Driven here rather than by curl_easy_perform, which asks for progress
  // (and so for the cancel) only once the connection is up.
  std::unique_ptr<CURLM, multi_deleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    result.error = win::ERROR_NOT_ENOUGH_MEMORY;
    result.message = "Unable to start an HTTP transfer";
    return result;
  }
  CURLcode code = CURLE_OK;
  for (bool running = true; running;) {
    if (request.cancelled && request.cancelled()) {
      ctx.cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int still = 0;
    if (const CURLMcode m = curl_multi_perform(multi.get(), &still); m != CURLM_OK) {
      code = m == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
        code = message->data.result;
        running = false;
      }
    }
    if (running && still == 0) {  // ended without a message: not expected
      code = CURLE_GOT_NOTHING;
      running = false;
    }
    if (running) (void)curl_multi_poll(multi.get(), nullptr, 0, cancel_check_ms, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (ctx.cancelled) {
    result.error = win::ERROR_WINHTTP_OPERATION_CANCELLED;
    std::snprintf(error_text, sizeof error_text, "The operation was cancelled");
  } else if (ctx.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = win::ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    std::snprintf(error_text, sizeof error_text, "The reply is longer than %llu bytes",
                  static_cast<unsigned long long>(request.reply_limit));
  } else if (ctx.aborted_by_reader) {
    result.error = win::ERROR_READ_FAULT;
  } else if (ctx.stalled) {
    result.error = win::ERROR_WINHTTP_TIMEOUT;
    std::snprintf(error_text, sizeof error_text, "No byte moved for %lld ms",
                  static_cast<long long>(request.limits.stall.count()));
  } else if (code == CURLE_WRITE_ERROR && request.on_data) {
    // The data sink refused: the caller's cancel.
    result.error = win::ERROR_WINHTTP_OPERATION_CANCELLED;
  } else {
    result.error = platform::winhttp_error_from_curl(code);
  }
  if (result.error != 0) {
    result.message = (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)) +
                     " (" + authority_of(request.url) + ")";
  }
  return result;
}

}  // namespace vrl::net::internal
