#include "submission/internal/curl_transfer.h"

#include <curl/curl.h>

#include <cerrno>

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
  shared.proxy = proxy_url;
  shared.options = [&request, &proxy](void* easy) {
    CURL* const h = static_cast<CURL*>(easy);
    if (request.post && request.body != nullptr)
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    if (proxy.how == proxy_choice::kind::named && !proxy.user.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, proxy.ntlm ? CURLAUTH_NTLM : CURLAUTH_BASIC);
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
    result.proxy_value = outcome.proxy;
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
  // The proxy ended the connection before the service was reached: a SOCKS
  // proxy's part that could not be sent or received (libcurl reports any
  // other end of a SOCKS connection as the service's), or a connection an
  // HTTP proxy broke off (an https:// one also by a reset in its handshake).
  bool broke_off = false;
  if (socks) {
    switch (outcome.proxy_error) {
      case CURLPX_CLOSED:
      case CURLPX_RECV_ADDRESS:
      case CURLPX_RECV_AUTH:
      case CURLPX_RECV_CONNECT:
      case CURLPX_RECV_REQACK:
      case CURLPX_SEND_AUTH:
      case CURLPX_SEND_CONNECT:
      case CURLPX_SEND_REQUEST:
        broke_off = outcome.code == CURLE_PROXY;
        break;
      default:
        break;
    }
  } else if (!past_proxy) {
    broke_off = outcome.code == CURLE_RECV_ERROR || outcome.code == CURLE_SEND_ERROR ||
                outcome.code == CURLE_GOT_NOTHING ||
                (scheme == "https" && outcome.code == CURLE_SSL_CONNECT_ERROR &&
                 outcome.socket_error == ECONNRESET);
  }
  if (!platform::proxy_readable(proxy_url)) {
    result.why = fault::proxy_unreadable;
  } else if (outcome.code == CURLE_COULDNT_RESOLVE_PROXY) {
    result.why = fault::proxy_not_resolved;
  } else if (outcome.code == CURLE_PROXY && outcome.proxy_error == CURLPX_RESOLVE_HOST) {
    result.why = fault::service_not_resolved;
  } else if (outcome.code == CURLE_COULDNT_CONNECT) {
    // A proxy that cannot reach the service answers for it (56, 97); 7 is
    // the connection to the proxy itself.
    result.why = fault::proxy_not_reached;
  } else if (!socks && outcome.proxy_status != 0 && outcome.proxy_status / 100 != 2) {
    result.why = fault::proxy_refused;
  } else if (broke_off) {
    result.why = fault::proxy_broke_off;
  } else if (outcome.code == CURLE_PROXY) {
    result.why = fault::proxy_failed;
  } else if (outcome.code == CURLE_OPERATION_TIMEDOUT && !past_proxy) {
    result.why = fault::proxy_silent;
  } else if (outcome.code == CURLE_PEER_FAILED_VERIFICATION && outcome.proxy_verify != 0) {
    // Only an https:// proxy's check sets its result; the service's leaves
    // it at 0.
    result.why = fault::proxy_certificate;
  } else if (wrong_version) {
    // An https:// proxy is spoken to in TLS before any tunnel: one that
    // answers in plain HTTP fails before it answers the tunnel's request.
    result.why =
        scheme == "https" && outcome.proxy_status == 0 ? fault::proxy_not_tls : fault::not_tls;
  }
  return result;
}

}  // namespace vrl::net::internal
