#include "submission/internal/curl_transfer.h"

#include <curl/curl.h>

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
  const std::string proxy_url = proxy.how == proxy_choice::kind::named ? proxy.url
                                : proxy.how == proxy_choice::kind::environment
                                    ? environment_proxy(request.url)
                                    : std::string();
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
  if (!proxy_url.empty()) result.proxy_host = proxy_host(proxy_url);
  if (outcome.refused) return result;
  if (outcome.code == CURLE_COULDNT_RESOLVE_PROXY) {
    result.why = transfer_result::fault::proxy_not_resolved;
  } else if (outcome.code == CURLE_COULDNT_CONNECT && !proxy_url.empty()) {
    // A proxy that cannot reach the service answers its CONNECT with an
    // error status (56); 7 is the connection to the proxy itself.
    result.why = transfer_result::fault::proxy_not_reached;
  } else if (outcome.code == CURLE_SSL_CONNECT_ERROR &&
             outcome.text.find("wrong version number") != std::string::npos) {
    // OpenSSL's words for a first record that is not TLS: a plain HTTP
    // server's answer to the handshake, for one.
    result.why = transfer_result::fault::not_tls;
  }
  return result;
}

}  // namespace vrl::net::internal
