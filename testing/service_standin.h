// A loopback stand-in of the outside services (support-case service, usage
// collector, plain HTTP endpoints) for tests: testing/service_standin.py run
// as a child process, with a certificate authority made for the run. Nothing
// it serves leaves 127.0.0.1 (or ::1, asked for with `ipv6`).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vrl::testing {

class ServiceStandIn {
 public:
  struct Options {
    bool tls10_only = false;  // the HTTPS side speaks TLS 1.0 and nothing else
    bool ipv6 = false;        // both sides listen on ::1 in place of 127.0.0.1
  };
  struct Reply {
    int status = 200;
    std::string body;
    // "length", "chunked", "close" or "trickle" (the body a byte at a time,
    // `trickle_ms` apart, under its Content-Length)
    std::string framing = "length";
    int stall_ms = 0;                  // wait this long before answering
    std::vector<std::string> headers;  // "Name: value"
    int trickle_ms = 1000;
  };
  struct Record {
    std::string method;
    std::string target;
    bool chunked = false;
    std::uint64_t length = 0;
    std::string sha256;
    std::vector<std::string> headers;  // "Name: value", as received
    std::string head;                  // the body's first 4 KiB
    bool has_header(const std::string& name) const;
  };

  // Empty when the stand-in can run here; else why not (for a skip).
  static std::string unavailable();
  // The same for a stand-in with `ipv6`: also whether ::1 can be bound here.
  static std::string ipv6_unavailable();

  ServiceStandIn() : ServiceStandIn(Options{}) {}
  explicit ServiceStandIn(Options options);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // Ends the server now, so that a client waiting on it fails (a test's way
  // out when what it tests did not end); records() still answers.
  void stop();

  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t http_port() const { return http_port_; }
  const std::string& folder() const { return folder_; }
  // The PEM of the run's authority, and of another one that signed nothing here.
  std::string ca_file() const { return folder_ + "/ca.pem"; }
  std::string other_ca_file() const { return folder_ + "/other-ca.pem"; }
  // The PEM of the stand-in's own certificate (localhost, 127.0.0.1 and ::1,
  // from the run's authority) and of its key, for another stand-in to show.
  std::string certificate_file() const { return folder_ + "/server.pem"; }
  std::string key_file() const { return folder_ + "/server.key"; }

  // A folder laid out as Debian's CA folder /etc/ssl/certs, for tests that
  // bind it over that one: the run's authority is trusted only through its
  // entry under its subject hash, which libcurl's CA folder setting finds;
  // the bundle beside it (ca-certificates.crt) holds the other authority.
  std::string system_ca_folder() const;

  // Answers `key` (a path, or a prefix ending in "*") with `reply` from now on.
  void script(const std::string& key, const Reply& reply);
  std::vector<Record> records() const;
  // Whether a request whose target starts with `prefix` has arrived (it is
  // recorded before it is answered), among the records after the first
  // `skipped` (those of earlier steps of a test).
  bool received(const std::string& prefix, std::size_t skipped = 0) const;
  // Waits up to `bound` for such a request, without polling; the answer of
  // received() then.
  bool wait_for_request(const std::string& prefix, std::chrono::milliseconds bound,
                        std::size_t skipped = 0) const;

 private:
  std::string folder_;
  std::vector<std::string> script_lines_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t https_port_ = 0;
  std::uint16_t http_port_ = 0;
};

// A service on 127.0.0.1 that never answers. `drops_connections`: its
// listen queue is kept full, so the kernel drops every new connection
// request and a client waits in its connect. `never_answers`: connections
// complete in the kernel but are never accepted or read, so a client waits
// in its TLS handshake or for a reply. The port closes with the object.
class SilentService {
 public:
  enum class Kind { drops_connections, never_answers };
  explicit SilentService(Kind kind);
  ~SilentService();
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a client waits at the service now: a connection request the
  // kernel keeps resending, or a connection nobody accepted. Any thread.
  bool reached() const;
  // Waits up to `bound` for reached(), without polling (never_answers only).
  bool wait_reached(std::chrono::milliseconds bound) const;
  // Closes the port now, so that a client stuck there fails (a test's way
  // out when what it tests did not end); reached() is false after it. Any
  // thread.
  void close();

 private:
  Kind kind_;
  std::atomic<int> listener_{-1};
  std::atomic<int> filler_{-1};  // the connection that fills the queue
  std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, read, released).
std::uint16_t closed_loopback_port();

// SHA-256 of a file as lower-case hex (sha256sum), for comparing with records.
std::string sha256_of_file(const std::string& path);

}  // namespace vrl::testing
