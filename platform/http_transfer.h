// The one place where the program's HTTP requests run: transfers over
// libcurl on the calling thread, each under the request policy
// (apply_http_policy) and the same guarantees: the proxy chosen here (the
// caller's, or the machine's variables') and its secrets in no text of the
// outcome, no redirect followed, a
// bounded connect (name resolution included), a stall limit, an optional cap
// on the reply, and a cancel asked at least every tenth of a second in
// every phase (resolution, connect, TLS handshake, sending, waiting and
// receiving). The ends a transfer makes itself come back as libcurl codes
// with words, and winhttp_error_of maps any outcome to the WinHTTP codes.
//
// A set (http_transfers) runs its transfers side by side on one multi
// handle; perform_http runs a set of one. What is particular to a caller's
// requests (a method of its own, a source address, certificate details) it
// sets on the handle through the request's `options`; the link a request
// must leave through is the request's own.
//
// Threads: a set and its transfers belong to the thread that made them; only
// wake() may be called from another. A request's callbacks run inside run().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/endpoints.h"
#include "platform/win32.h"

namespace vrl::platform {

struct http_limits {
  std::chrono::milliseconds connect{30000};  // resolution and connect together
  // No byte moved in either direction this long, once connected, ends the
  // transfer (28); 0: no such limit.
  std::chrono::milliseconds stall{30000};
  std::chrono::milliseconds total{0};  // the whole exchange; 0: unbounded
  // libcurl's own low-speed limit: fewer than `low_speed_bytes` a second for
  // `low_speed_time` ends the transfer (28); 0: none.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

// The requests that probe the network (the diagnostics' HTTP test, the
// connectivity and geo checks): a connect within 30 s, then at least 10 bytes
// a second over any 15 s.
inline constexpr http_limits http_probe_limits{
    std::chrono::milliseconds(30000), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
    10, std::chrono::seconds(15)};

// A request body read from its start, in pieces, with its exact length.
struct http_body {
  std::uint64_t size = 0;
  // Fills up to `size` bytes, returns the count (0 only at the end) or -1 on
  // a read error, which ends the transfer (26).
  std::function<long long(char* data, std::size_t size)> read;
  // Back to the start, for a resend. False when that is not possible.
  std::function<bool()> rewind;
};

struct http_request {
  std::string url;      // http or https
  std::string ca_file;  // with https: the only authorities trusted; empty: the system's
  http_limits limits;
  std::string user_agent;            // empty: libcurl's own
  std::vector<std::string> headers;  // "Name: value"; "Name:" leaves out one libcurl adds
  // "host:port:address" (http_pin): the address a connection to host:port
  // goes to, without a name lookup.
  std::vector<std::string> pinned;
  bool http_1_1 = false;  // HTTP/1.1 only; else libcurl's choice (HTTP/2 where TLS offers it)
  // A POST of exactly body->size bytes; none: a GET. Kept by the caller
  // until the transfer has ended.
  const http_body* body = nullptr;
  // More reply body than this ends the transfer (63); a reply announced
  // longer is refused before its body. 0: no cap.
  std::uint64_t reply_limit = 0;
  // Takes the reply body in pieces; false ends the transfer (23, refused).
  std::function<bool(const char* data, std::size_t size)> on_data;
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
  // The proxy the request goes through, as libcurl takes it (credentials
  // allowed); empty: none. Unset: the one the machine's variables name for
  // `url` (environment_proxy). Set after `options`, so that no option of the
  // caller's undoes it; libcurl reads no variable of its own.
  std::optional<std::string> proxy;
  // The link (its interface index) the connection must leave through,
  // whatever the best route says; 0: the route's choice. A connection that
  // cannot be held to it is not made: the transfer ends with 45, as it does
  // within a tenth of a second once the link is gone (deleted: made again,
  // a link has another index).
  std::uint32_t link = 0;
  // The caller's own options on the handle (a CURL*), set after the ones
  // above; answers 0 or the libcurl code of the option that failed.
  std::function<int(void* easy)> options;
};

struct http_outcome {
  // libcurl's result code. The transfer's own ends: the cancel 42, the stall
  // limit 28, a reply past the cap 63, a failed read of the body 26, a CA
  // file that cannot be used 77 (before anything is sent), a link the
  // connection cannot be held to, or that is gone, 45.
  int code = 0;
  bool refused = false;  // on_data refused the reply (code 23)
  long status = 0;       // the HTTP status, when a reply arrived
  // An HTTP proxy's answer to the request for a tunnel, when one arrived:
  // 2xx opened it; anything else is the proxy's refusal (code 56).
  long proxy_status = 0;
  // A TLS handshake had begun: the service's, or first an https proxy's.
  // Through a SOCKS proxy, the proxy had connected the service by then.
  bool tls_begun = false;
  // What libcurl tells of the proxy's part: why a SOCKS proxy failed (its
  // CURLINFO_PROXY_ERROR, a CURLproxycode), and the verification result of
  // an https proxy's certificate (CURLINFO_PROXY_SSL_VERIFYRESULT, an
  // OpenSSL X509_V_ code; not 0 also after a handshake that failed before
  // the certificate was checked).
  int proxy_error = 0;
  long proxy_verify = 0;
  // The system's error of the connection's last failed socket call
  // (CURLINFO_OS_ERRNO), 0 when none.
  int socket_error = 0;
  // The proxy's value was not handed to libcurl, as its host reads two ways
  // (host_reads_two_ways in secret_mask.h): the transfer ended unsent with 5,
  // no name looked up and no connection made.
  bool proxy_ambiguous = false;
  // The proxy the request went through, its secrets hidden
  // (value_without_secrets); empty: none.
  std::string proxy;
  // With a code: what went wrong, with the host:port, or with
  // proxy_ambiguous "(proxy <proxy>)"; the proxy's secrets hidden wherever
  // libcurl quoted its value (text_without_secrets).
  std::string text;
  // The same without the host:port, for a caller that names the party that
  // failed itself.
  std::string words;
};

// Whether a TLS handshake failed because its connection broke: the peer
// reset it, or ended it before the handshake did. libcurl reports both as
// the handshake's failure (35); the system's error tells a reset, and
// OpenSSL's SSL_ERROR_SYSCALL without one (libcurl gives no code for it) an
// end. Either peer: the service, or an https:// proxy in its own handshake.
// Not told for the service's handshake inside an https:// proxy's tunnel,
// where this libcurl (7.88) words a refused certificate as an end too.
bool tls_handshake_broke_off(const http_outcome& outcome) noexcept;

// The WinHTTP code of an outcome: a reply refused by its reader is the
// caller's cancel (12017); a SOCKS proxy that was not asked because the
// service's name could not be resolved here (socks4 and socks5 leave that to
// the client) 12007; a TLS handshake whose connection broke
// (tls_handshake_broke_off) 12030, as any broken connection; else
// winhttp_error_from_curl of the code.
win::DWORD winhttp_error_of(const http_outcome& outcome) noexcept;

// How a transfer came out of http_transfers::add.
enum class http_setup {
  ready,  // in the set, to be run
  // Its CA file cannot be used (77), or its proxy's value reads two ways
  // (5, proxy_ambiguous): ended unsent; run() reports it.
  refused,
  failed,     // an option could not be set (the outcome's code); never run or reported
  no_handle,  // no handle could be made (memory); never run or reported
};

// One transfer of a set, as its caller sees it.
class http_transfer {
 public:
  http_transfer(const http_transfer&) = delete;
  http_transfer& operator=(const http_transfer&) = delete;

  std::size_t tag() const noexcept { return tag_; }
  http_setup setup() const noexcept { return setup_; }
  bool ended() const noexcept { return ended_; }
  const http_outcome& outcome() const noexcept { return outcome_; }
  // The request's CURL*, for what the caller reads once it has ended; null
  // with no_handle.
  void* handle() const noexcept { return easy_; }

 protected:
  http_transfer() = default;
  ~http_transfer() = default;  // the set's own kind deletes it

  std::size_t tag_ = 0;
  http_setup setup_ = http_setup::no_handle;
  bool ended_ = false;
  http_outcome outcome_;
  void* easy_ = nullptr;
};

// How a run ended.
struct http_run_end {
  enum kind { finished, cancelled, failed } how = finished;
  // With failed: the CURLMcode and the multi call that gave it; the
  // transfers still running ended with 27 (memory) or 2.
  int multi_code = 0;
  const char* call = "";
};

class http_transfers {
 public:
  http_transfers();
  ~http_transfers();
  http_transfers(const http_transfers&) = delete;
  http_transfers& operator=(const http_transfers&) = delete;

  // False when the multi handle could not be made (memory): add nothing.
  bool ready() const noexcept;

  // Makes the transfer of `request` and puts it in the set; see its setup().
  // The transfer lives as long as the set.
  http_transfer& add(const http_request& request, std::size_t tag = 0);

  // Runs the set until every transfer has ended or `cancelled` (may be
  // empty) answers true; it is asked before anything is sent, at least every
  // 100 ms and at every turn of every transfer. `done` hears of each
  // transfer that ends otherwise than by the cancel, as it ends (refused ones
  // first), on this thread; what it throws leaves the set, which can then
  // only be destroyed. After a cancel the transfers still running have ended
  // with 42 and are not reported. `between` (may be empty) is called on this
  // thread between the turns of the run, outside libcurl, at least every
  // 100 ms and at once after a wake(), for the caller's own work beside the
  // transfers; what it throws leaves the set as with `done`.
  http_run_end run(const std::function<bool()>& cancelled,
                   const std::function<void(const http_transfer&)>& done = {},
                   const std::function<void()>& between = {});

  // Ends run()'s current wait at once, so that it asks the cancel (and calls
  // `between`) again. Any thread, as long as the set lives.
  void wake() noexcept;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The entry of http_request::pinned that sends a request for `service` to
// `address` (an address text) without a name lookup; none when the service's
// host is an address itself, which needs no lookup (libcurl reads no IPv6
// address as the host of such an entry).
std::optional<std::string> http_pin(const endpoint& service, const std::string& address);

// One transfer alone: a set of one, run until it ends or `cancelled` answers
// true. A transfer that cannot start ends with 27 (no handle) or the code of
// the option that failed, 77 (its CA file) or 5 (its proxy's value reads
// two ways).
http_outcome perform_http(const http_request& request, const std::function<bool()>& cancelled);

}  // namespace vrl::platform
