// A proxy on loopback for tests: an HTTP proxy (CONNECT, and requests in
// absolute form) and a SOCKS 4, 4a and 5 proxy on one port, told apart by
// each connection's first byte. It records where each connection asked to
// go, and from which address it came, then answers as the test set it up:
// it refuses (or answers a request in absolute form with a status and body
// of the test's), grants a tunnel, never answers, or resets the connection.
// A tunnel it grants only ever leads to a loopback address or one the test
// names; any other destination is refused, and no name is ever looked up.
// It may listen in another network namespace (a peer namespace of a lab) on
// an address of that namespace instead; its tunnels then lead from there.
// Given a certificate, it is an https:// proxy: each connection speaks TLS
// first (OpenSSL), then as above inside it.
//
// It also serves as the recorder of connections that come straight to a
// service: a TLS handshake is recorded as "TLS" and answered in plain HTTP,
// a request in origin form as "GET /path".
//
// Threads: its own (one that accepts, one per connection), all ended and
// joined by the destructor. Every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrl::testing {

// A proxy's name that fails on this machine without a query ever leaving
// it: its first label is longer than the 63 bytes a DNS label may have, so
// no resolver can put it in a question.
inline constexpr char kUnresolvableProxyHost[] =
    "no-lookup-leaves-this-machine-for-a-label-past-the-63-bytes-of-dns.invalid";

class ProxyStandIn {
 public:
  enum class Answer {
    // A tunnel's request gets `status` (HTTP) or `socks_reply` (SOCKS 5;
    // SOCKS 4 gets its one refusal, 91); a request in origin or absolute form
    // gets `status`; anything else, a TLS handshake among them, 400.
    refuse,
    // The tunnel is granted (200, or SOCKS's success) and carried both ways
    // to its destination, when that is a loopback address; else refused as
    // above.
    tunnel,
    // The connection is accepted and read, and never answered.
    silent,
    // The connection is accepted and read as `silent` reads it, then reset
    // (a TCP RST) without an answer.
    reset,
  };
  struct Options {
    Answer answer = Answer::refuse;
    int status = 502;
    std::vector<std::string> headers;  // "Name: value", sent with `status`
    int socks_reply = 5;               // SOCKS 5's "connection refused"
    // SOCKS 5 takes only a user name and password (RFC 1929), and refuses
    // whichever it is given; a client that offers none gets "no acceptable
    // method".
    bool socks_login = false;
    // SOCKS 5 accepts none of the methods a client offers, whichever they
    // are, as a proxy that admits this client in no way does.
    bool socks_no_method = false;
    // SOCKS 5 picks this method (0 to 255) whatever a client offers: 2, a
    // user name and password, it then reads and refuses as `socks_login`
    // does; after any other it ends the connection. -1: none.
    int socks_method = -1;
    // "user:password": an HTTP request that does not carry this login in a
    // Basic Proxy-Authorization header gets 407 with a Basic challenge; one
    // that does is answered as `answer` says.
    std::string http_login;
    bool ipv6 = false;  // listens on ::1 in place of 127.0.0.1
    // PEM files of the certificate (with its chain) and key the proxy shows
    // as an https:// proxy; empty: it speaks no TLS of its own.
    std::string certificate;
    std::string key;
    std::string body;  // sent with `status` to a request in origin or absolute form
    // Listens in the network namespace of process `namespace_pid` (0: the
    // caller's) on `address` (an address text; empty: loopback, as `ipv6`
    // says) and `port` (0: one the kernel picks).
    int namespace_pid = 0;
    std::string address;
    std::uint16_t port = 0;
    // Destinations a tunnel may lead to beside loopback ones (address texts).
    std::vector<std::string> reachable;
  };

  ProxyStandIn() : ProxyStandIn(Options{}) {}
  explicit ProxyStandIn(Options options);
  ~ProxyStandIn();
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" (or "[::1]").
  std::string url(const std::string& scheme = "http") const;
  // `text` with each "{P}" replaced by the port: for tables of settings and
  // messages written before the port is known.
  std::string filled(std::string text) const;

  // What each connection asked for, in the order they were read (each is
  // recorded before it is answered): "CONNECT host:port", "GET <target>"
  // (any method), either followed by " login <user name>" where it carried a
  // Basic Proxy-Authorization header, "SOCKS5 host:port", "SOCKS5 login <user name>" (with
  // `socks_login`; "SOCKS5" where no login was offered), "SOCKS5 login
  // offered" or "SOCKS5" (with `socks_no_method`), "SOCKS5 offered [<each
  // method offered, in hex>]" ("SOCKS5 offered [00 02]", with
  // `socks_method`), "SOCKS4 a.b.c.d:port",
  // "SOCKS4A name:port", "TLS" (a TLS handshake that the stand-in did not
  // complete: without a certificate, or one its client gave up), or "?" for
  // anything else.
  std::vector<std::string> requests() const;
  // The address each of those connections came from ("10.9.0.2", "::1"),
  // in the same order.
  std::vector<std::string> peers() const;
  // Waits up to `bound`, without polling, for at least `count` records.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  void accept_loop();
  // Answers what arrives on `fd` from `peer`; true when the connection is to
  // be reset.
  bool serve(int fd, const std::string& peer);
  // serve() inside TLS on `fd`, through a socket pair.
  void serve_tls(int fd, const std::string& peer);
  void record(std::string what, const std::string& peer);
  int connect_to(const std::string& host, std::uint16_t port) const;

  const Options options_;
  void* tls_ = nullptr;  // the SSL_CTX of an https:// proxy
  int namespace_ = -1;   // the namespace's descriptor, which the acceptor joins; -1: none
  int listener_ = -1;
  int stop_ = -1;  // an eventfd, readable once the stand-in ends
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_, peers_;
  std::vector<std::thread> connections_;  // under lock_
  std::thread acceptor_;
};

}  // namespace vrl::testing
