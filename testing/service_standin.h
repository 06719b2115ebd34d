// A loopback stand-in of the outside services (support-case service, usage
// collector, plain HTTP endpoints) for tests: testing/service_standin.py run
// as a child process, with a certificate authority made for the run. Nothing
// it serves leaves 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrl::testing {

class ServiceStandIn {
 public:
  struct Options {
    bool tls10_only = false;  // the HTTPS side speaks TLS 1.0 and nothing else
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string framing = "length";    // "length", "chunked", "close" or "trickle" (a byte a second)
    int stall_ms = 0;                  // wait this long before answering
    std::vector<std::string> headers;  // "Name: value"
  };
  struct Record {
    std::string method;
    std::string target;
    bool chunked = false;
    std::uint64_t length = 0;
    std::string sha256;
    std::vector<std::string> headers;  // "Name: value", as received
    bool has_header(const std::string& name) const;
  };

  // Empty when the stand-in can run here; else why not (for a skip).
  static std::string unavailable();

  ServiceStandIn() : ServiceStandIn(Options{}) {}
  explicit ServiceStandIn(Options options);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t http_port() const { return http_port_; }
  const std::string& folder() const { return folder_; }
  // The PEM of the run's authority, and of another one that signed nothing here.
  std::string ca_file() const { return folder_ + "/ca.pem"; }
  std::string other_ca_file() const { return folder_ + "/other-ca.pem"; }

  // Answers `key` (a path, or a prefix ending in "*") with `reply` from now on.
  void script(const std::string& key, const Reply& reply);
  std::vector<Record> records() const;

 private:
  std::string folder_;
  std::vector<std::string> script_lines_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t https_port_ = 0;
  std::uint16_t http_port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, read, released).
std::uint16_t closed_loopback_port();

// SHA-256 of a file as lower-case hex (sha256sum), for comparing with records.
std::string sha256_of_file(const std::string& path);

}  // namespace vrl::testing
