#include "submission/internal/curl_transfer.h"

#include <curl/curl.h>

#include "platform/http_proxy.h"
#include "platform/http_status.h"

namespace vrl::net::internal {
namespace {

using fault = transfer_result::fault;

// Whether `why` is the proxy's failure rather than the service's.
bool proxys(fault why) {
  switch (why) {
    case fault::proxy_unreadable:
    case fault::proxy_ambiguous:
    case fault::proxy_not_resolved:
    case fault::proxy_not_reached:
    case fault::proxy_refused:
    case fault::proxy_failed:
    case fault::proxy_login_refused:
    case fault::proxy_login_wanted:
    case fault::proxy_login_unsupported:
    case fault::proxy_silent:
    case fault::proxy_not_tls:
    case fault::proxy_broke_off:
    case fault::proxy_certificate:
      return true;
    // The service's, or its name's, which this computer resolves for the
    // proxy.
    case fault::service_not_resolved:
    case fault::not_tls:
    case fault::other:
      return false;
  }
  return false;
}

// What failed, of a failed transfer through `proxy_url` (empty: none), to
// which a login was given or not.
fault fault_of(const platform::http_outcome& outcome, const std::string& proxy_url,
               bool login_given) {
  const bool wrong_version = outcome.code == CURLE_SSL_CONNECT_ERROR &&
                             outcome.text.find("wrong version number") != std::string::npos;
  if (proxy_url.empty()) {
    // OpenSSL's words for a first record that is not TLS: a plain HTTP
    // server's answer to the handshake, for one.
    return wrong_version ? fault::not_tls : fault::other;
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
  // HTTP proxy broke off (an https:// one also by a reset or an end in its
  // handshake).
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
                outcome.code == CURLE_GOT_NOTHING || platform::tls_handshake_broke_off(outcome);
  }
  if (outcome.proxy_ambiguous) return fault::proxy_ambiguous;
  if (!platform::proxy_readable(proxy_url)) return fault::proxy_unreadable;
  if (outcome.code == CURLE_COULDNT_RESOLVE_PROXY) return fault::proxy_not_resolved;
  // libcurl tells a SOCKS proxy's own name that does not resolve as a
  // host's (6) once its lookup has run on: the service's name, which socks4
  // and socks5 leave to this computer, is looked up only within the SOCKS
  // exchange, whose failure is the proxy error below.
  if (socks && outcome.code == CURLE_COULDNT_RESOLVE_HOST) return fault::proxy_not_resolved;
  if (outcome.code == CURLE_PROXY && outcome.proxy_error == CURLPX_RESOLVE_HOST)
    return fault::service_not_resolved;
  // A proxy that cannot reach the service answers for it (56, 97); 7 is
  // the connection to the proxy itself.
  if (outcome.code == CURLE_COULDNT_CONNECT) return fault::proxy_not_reached;
  // 407 asks for a login; after one was given, it refuses that one.
  if (!socks && outcome.proxy_status == 407 && login_given) return fault::proxy_login_refused;
  if (!socks && outcome.proxy_status != 0 && outcome.proxy_status / 100 != 2)
    return fault::proxy_refused;
  if (broke_off) return fault::proxy_broke_off;
  if (outcome.code == CURLE_PROXY) {
    // A SOCKS 5 proxy's choice of a way to log in, of those it was offered
    // (none, and a user name and password where a login was given; never
    // GSSAPI, which the transfer's policy leaves out), and its answer to
    // that login (RFC 1929). Where no login was given, one that takes no
    // way offered it, or a user name and password anyway (libcurl then
    // sends an empty one), asks for a login; else it takes no way the
    // program has, as does one that picks a way it was not offered: GSSAPI
    // (libcurl's "per-message" refusal) or a method of no standard.
    switch (outcome.proxy_error) {
      case CURLPX_USER_REJECTED:
        return login_given ? fault::proxy_login_refused : fault::proxy_login_wanted;
      case CURLPX_NO_AUTH:
        return login_given ? fault::proxy_login_unsupported : fault::proxy_login_wanted;
      case CURLPX_GSSAPI_PERMSG:
      case CURLPX_UNKNOWN_MODE:
        return fault::proxy_login_unsupported;
      default:
        return fault::proxy_failed;
    }
  }
  if (outcome.code == CURLE_OPERATION_TIMEDOUT && !past_proxy) return fault::proxy_silent;
  // Only an https:// proxy's check sets its result; the service's leaves
  // it at 0.
  if (outcome.code == CURLE_PEER_FAILED_VERIFICATION && outcome.proxy_verify != 0)
    return fault::proxy_certificate;
  // An https:// proxy is spoken to in TLS before any tunnel: one that
  // answers in plain HTTP fails before it answers the tunnel's request.
  if (wrong_version)
    return scheme == "https" && outcome.proxy_status == 0 ? fault::proxy_not_tls : fault::not_tls;
  return fault::other;
}

}  // namespace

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
  if (!proxy_url.empty()) {
    result.proxy_host = platform::proxy_host(proxy_url);
    result.proxy_value = outcome.proxy;
    result.proxy_variable = chosen.variable;
    result.proxy_status = outcome.proxy_status;
  }
  if (result.error == 0) return result;
  // libcurl gives a login to the proxy from the options below or from the
  // value itself.
  const bool login_given = (proxy.how == proxy_choice::kind::named && !proxy.user.empty()) ||
                           platform::proxy_has_login(proxy_url);
  if (!outcome.refused) result.why = fault_of(outcome, proxy_url, login_given);
  // The words name the party that failed, as the fault does: the proxy, by
  // its value with the password hidden, or else the service.
  result.message =
      proxys(result.why) ? outcome.words + " (proxy " + outcome.proxy + ")" : outcome.text;
  return result;
}

}  // namespace vrl::net::internal
