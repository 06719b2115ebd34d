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
  shared.options = [&request](void* easy) {
    CURL* const h = static_cast<CURL*>(easy);
    if (request.post && request.body != nullptr)
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    const proxy_choice& proxy = request.proxy;
    switch (proxy.how) {
      case proxy_choice::kind::environment:
        break;  // libcurl reads the usual proxy variables
      case proxy_choice::kind::none:
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        break;
      case proxy_choice::kind::named:
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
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
  return result;
}

}  // namespace vrl::net::internal
