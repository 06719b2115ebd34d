// One HTTP exchange of the submission (the case metadata and package posts,
// the usage events, the small HTTP client) on the calling thread,
// over the program's transfer (platform/http_transfer.h) with its policy and
// limits. What the submission adds: HTTP/1.1 only, its proxy choice, the
// headers libcurl would add left out on request, and errors as WinHTTP codes
// with libcurl's text and the host:port.
#pragma once

#include <functional>
#include <string>

#include "platform/http_proxy.h"
#include "platform/http_transfer.h"
#include "platform/win32.h"

namespace vrl::net::internal {

using transfer_limits = platform::http_limits;
using body_source = platform::http_body;

// `environment`: the proxy the machine's variables name for the request's
// URL (environment_proxy); the exchange goes through the proxy chosen here
// and no other.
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
  std::string message;   // the failure in words, with host:port
  // Failures that share their code with others of another cause: the
  // proxy's name not resolved (12007), no connection to the proxy (12029),
  // a peer that did not answer as a TLS server (12175).
  enum class fault { other, proxy_not_resolved, proxy_not_reached, not_tls };
  fault why = fault::other;
  std::string proxy_host;  // the proxy the exchange went through; empty: none
};

transfer_result perform(const transfer_request& request);

// The proxy choice is the platform's (platform/http_proxy.h), which the
// network checks share.
using platform::environment_proxy;
using platform::proxy_host;

}  // namespace vrl::net::internal
