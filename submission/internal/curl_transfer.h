// One HTTP exchange of the submission (the case metadata and package posts,
// the usage events, the small HTTP client) on the calling thread,
// over the program's transfer (platform/http_transfer.h) with its policy and
// limits. What the submission adds: HTTP/1.1 only, its proxy choice, the
// headers libcurl would add left out on request, and errors as WinHTTP codes
// with libcurl's text and the host:port.
#pragma once

#include <functional>
#include <string>

#include "platform/http_transfer.h"
#include "platform/win32.h"

namespace vrl::net::internal {

using transfer_limits = platform::http_limits;
using body_source = platform::http_body;

// `environment`: the proxy the machine's variables name for the request's
// URL (platform::environment_proxy); the exchange goes through the proxy
// chosen here and no other.
struct proxy_choice {
  enum class kind { environment, none, named } how = kind::environment;
  std::string url;             // "http://host:port" or "https://host:port" with named
  std::string user, password;  // UTF-8
  bool ntlm = false;
};

// The transfer's request (url, headers, body, reply cap, callbacks, limits,
// CA file; its HTTP version and `options` are perform's), where a reply
// refused by on_data ends the exchange with 12017 and one past reply_limit
// with 12152.
struct transfer_request : platform::http_request {
  bool post = false;  // a POST: of `body`, or empty without one; else a GET
  // Leaves out the Accept, Content-Type and Expect headers libcurl would add.
  bool bare_headers = false;
  // Asked about ten times a second in every phase; true ends the exchange
  // with 12017.
  std::function<bool()> cancelled;
  proxy_choice proxy;
};

struct transfer_result {
  win::DWORD error = 0;  // 0, or the WinHTTP code of the failure
  long status = 0;       // the HTTP status when a reply arrived
  // The failure in words, then the party that failed: the proxy where the
  // fault is the proxy's ("(proxy <its value>)", its password hidden), else
  // the service ("(host:port)").
  std::string message;
  // Failures that share their code with others of another cause, where the
  // proxy rather than the service failed, or the service's port is no TLS
  // server (12175). Told by what libcurl reports (the HTTP proxy's answer to
  // the tunnel, a SOCKS proxy's error, the proxy's certificate check, the
  // TLS handshake begun), never by the service's words.
  enum class fault {
    other,
    proxy_unreadable,  // a value libcurl cannot take as a proxy (12007, 12029)
    // A value whose host reads two ways, not handed to libcurl: nothing was
    // looked up or sent (12007).
    proxy_ambiguous,
    proxy_not_resolved,  // the proxy's name, whatever its scheme (12007)
    proxy_not_reached,   // no connection to the proxy (12029)
    proxy_refused,       // an HTTP proxy refused the tunnel (12030, its status in proxy_status)
    proxy_failed,        // a SOCKS proxy could not connect to the service (12004)
    // The proxy refused the login it was given: a SOCKS 5 proxy's refusal
    // (12004), or an HTTP proxy's 407 to it (12030).
    proxy_login_refused,
    // A SOCKS 5 proxy accepted none of the ways to log in that were offered
    // it, or wants a user name and password, and no login was given (12004).
    proxy_login_wanted,
    // A SOCKS 5 proxy accepted none of the ways to log in that were offered
    // it, a login given, or picked one that was not offered (12004).
    proxy_login_unsupported,
    proxy_silent,   // the proxy did not answer in time (12002)
    proxy_not_tls,  // an https:// proxy did not answer as a TLS server (12175)
    // The proxy ended the connection (a reset, or its end) before the
    // service was reached (12030, 12004).
    proxy_broke_off,
    proxy_certificate,  // an https:// proxy's certificate failed verification (12175)
    // The service's name could not be resolved here, for a SOCKS proxy that
    // takes addresses only (socks4, socks5): the proxy was not asked (12007).
    service_not_resolved,
    not_tls,  // the service did not answer as a TLS server (12175)
  };
  fault why = fault::other;
  std::string proxy_host;  // the proxy the exchange went through; empty: none
  // That proxy as given, its secrets hidden (platform::value_without_secrets).
  std::string proxy_value;
  std::string proxy_variable;  // the variable that named it; empty: not a variable's
  long proxy_status = 0;       // the HTTP proxy's answer to the tunnel request, if any
};

transfer_result perform(const transfer_request& request);

}  // namespace vrl::net::internal
