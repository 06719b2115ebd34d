#include "submission/internal/curl_transfer.h"

#include <curl/curl.h>

#include "platform/http_proxy.h"
#include "platform/http_status.h"

namespace vrl::net::internal {

transfer_result perform(const transfer_request& request) {
  platform::init_http_library();
  platform::http_request shared = request;
  shared.http_1_1 = true;
  const body_source nothing{0, [](char*, std::size_t) { return 0LL; }, [] { return true; }};
  shared.body = !request.post ? nullptr : request.body != nullptr ? request.body : &nothing;
  if (request.bare_headers) {
    for (const char* line : {"Accept:", "Content-Type:", "Expect:"}) shared.headers.push_back(line);
  }
  const proxy_choice& proxy = request.proxy;
  // The proxy is chosen here, so that a failure can say whether it was the
  // proxy's.
  platform::environment_proxy_choice chosen;
  if (proxy.how == proxy_choice::kind::named) chosen.value = proxy.url;
  if (proxy.how == proxy_choice::kind::environment)
    chosen = platform::environment_proxy(request.url);
  const std::string& proxy_url = chosen.value;
  shared.options = [&request, &proxy, &proxy_url](void* easy) {
    CURL* const h = static_cast<CURL*>(easy);
    if (request.post && request.body != nullptr)
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // An empty proxy is none; an empty list of exceptions keeps libcurl
    // from reading no_proxy over the choice.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    switch (proxy.how) {
      case proxy_choice::kind::environment:
      case proxy_choice::kind::none:
        break;
      case proxy_choice::kind::named:
        if (!proxy.user.empty()) {
          curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
          curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
          curl_easy_setopt(h, CURLOPT_PROXYAUTH, proxy.ntlm ? CURLAUTH_NTLM : CURLAUTH_BASIC);
        }
        break;
    }
    // A proxy option libcurl refuses leaves the request to fail on its own.
    return static_cast<int>(CURLE_OK);
  };

  const platform::http_outcome outcome = platform::perform_http(shared, request.cancelled);
  transfer_result result;
  result.error = platform::winhttp_error_of(outcome);
  result.status = outcome.status;
  if (result.error != 0) result.message = outcome.text;
  if (!proxy_url.empty()) {
    result.proxy_host = platform::proxy_host(proxy_url);
    result.proxy_value = proxy_url;
    result.proxy_variable = chosen.variable;
    result.proxy_status = outcome.proxy_status;
  }
  if (outcome.refused || result.error == 0) return result;
  using fault = transfer_result::fault;
  const bool wrong_version = outcome.code == CURLE_SSL_CONNECT_ERROR &&
                             outcome.text.find("wrong version number") != std::string::npos;
  if (proxy_url.empty()) {
    // OpenSSL's words for a first record that is not TLS: a plain HTTP
    // server's answer to the handshake, for one.
    if (wrong_version) result.why = fault::not_tls;
    return result;
  }
  const std::string scheme = platform::proxy_scheme(proxy_url);
  const bool socks = scheme.starts_with("socks");
  // Through an HTTP proxy the service is reached once the proxy has opened
  // the tunnel; through a SOCKS proxy once the service's TLS handshake has
  // begun, which follows the proxy's own (a plain-HTTP request through a
  // SOCKS proxy that times out is taken for the proxy's).
  const bool past_proxy = socks ? outcome.tls_begun : outcome.proxy_status / 100 == 2;
  if (!platform::proxy_readable(proxy_url)) {
    result.why = fault::proxy_unreadable;
  } else if (outcome.code == CURLE_COULDNT_RESOLVE_PROXY) {
    result.why = fault::proxy_not_resolved;
  } else if (outcome.code == CURLE_COULDNT_CONNECT) {
    // A proxy that cannot reach the service answers for it (56, 97); 7 is
    // the connection to the proxy itself.
    result.why = fault::proxy_not_reached;
  } else if (!socks && outcome.proxy_status != 0 && outcome.proxy_status / 100 != 2) {
    result.why = fault::proxy_refused;
  } else if (outcome.code == CURLE_PROXY) {
    result.why = fault::proxy_failed;
  } else if (outcome.code == CURLE_OPERATION_TIMEDOUT && !past_proxy) {
    result.why = fault::proxy_silent;
  } else if (wrong_version) {
    // An https:// proxy is spoken to in TLS before any tunnel: one that
    // answers in plain HTTP fails before it answers the tunnel's request.
    result.why =
        scheme == "https" && outcome.proxy_status == 0 ? fault::proxy_not_tls : fault::not_tls;
  }
  return result;
}

}  // namespace vrl::net::internal
