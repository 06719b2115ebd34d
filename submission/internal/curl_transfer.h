// One HTTP exchange on the calling thread, over libcurl: the single place
// where the program's requests are made, so that every one of them has the
// same guarantees: HTTP/1.1 over http or https only, no redirects, TLS 1.2 at
// least with peer and host verification on, a bounded connect (name
// resolution included), a stall limit, a cancel check that ends every phase
// (resolution, connect, TLS handshake, sending, waiting and receiving) within
// a tenth of a second, an optional cap on the reply kept, and errors reported
// as WinHTTP codes with libcurl's text and the host:port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vrl::net::internal {

struct transfer_limits {
  std::chrono::milliseconds connect{30000};  // resolution and connect together
  std::chrono::milliseconds stall{30000};    // no byte moved this long (once connected) ends it
  std::chrono::milliseconds total{0};        // the whole exchange; 0: unbounded
};

// A request body read from its start, in pieces, with its exact length.
struct body_source {
  std::uint64_t size = 0;
  // Fills up to `size` bytes, returns the count (0 only at the end) or -1 on
  // a read error.
  std::function<long long(char* data, std::size_t size)> read;
  // Back to the start, for a resend. False when that is not possible.
  std::function<bool()> rewind;
};

struct proxy_choice {
  enum class kind { environment, none, named } how = kind::environment;
  std::string url;             // "http://host:port" or "https://host:port" with named
  std::string user, password;  // UTF-8
  bool ntlm = false;
};

struct transfer_request {
  std::string url;  // http or https
  bool post = false;
  const body_source* body = nullptr;  // with post
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value" lines
  // Leaves out the Accept, Content-Type and Expect headers libcurl would add.
  bool bare_headers = false;
  std::function<bool(const char* data, std::size_t size)> on_data;  // false aborts (12017)
  // Asked about ten times a second in every phase; true ends the exchange
  // with 12017.
  std::function<bool()> cancelled;
  // More reply body than this ends the exchange with 12152; 0: no cap.
  std::uint64_t reply_limit = 0;
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
  transfer_limits limits;
  std::string ca_file;  // with https: the only authorities trusted; empty: the system's
  proxy_choice proxy;
};

struct transfer_result {
  win::DWORD error = 0;  // 0, or the WinHTTP code of the failure
  long status = 0;       // the HTTP status when a reply arrived
  std::string message;   // the failure in words, with host:port
};

transfer_result perform(const transfer_request& request);

}  // namespace vrl::net::internal
