// The program's small synchronous HTTP client: a request with URL parts,
// headers and body, a message handler whose send() runs it on the calling
// thread and returns the status, and the output streams that take the body.
// Its caller is the external-address query; its URL parser is also fuzzed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "submission/internal/curl_transfer.h"
#include "submission/proxy_settings.h"

namespace vrl::net {

struct UrlComponents {
  std::string scheme;  // UTF-8, as written
  std::string host;
  std::uint16_t port = 0;  // 0: the scheme's default (80 with http, 443 with https)
  std::string path;
  std::string query;  // without "?" and without any "#" fragment
};

// Throws vrl::exceptions::error 87 "Unable to crack the URL '{}' into
// components!", followed by " Scheme is missing." or " Hostname is
// missing." where that is the fault.
UrlComponents crack_url(std::wstring_view url);

// Header names compare without the case of ASCII letters (never the locale).
class HttpHeaders {
 public:
  // A name already present gets "," and the new value appended.
  void add(const std::string& name, const std::string& value);
  // "name: value" per entry, in map order.
  std::vector<std::string> lines() const;
  const std::string* find(const std::string& name) const;

 private:
  struct ascii_less {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
  };
  std::map<std::string, std::string, ascii_less> entries_;
};

class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  virtual void reserve(std::uint64_t) {}
  virtual void write(const void* data, std::size_t size) = 0;
  virtual std::uint64_t size() const = 0;
};

class SimpleBufOutputStream : public IOutputStream {
 public:
  explicit SimpleBufOutputStream(std::shared_ptr<std::vector<std::uint8_t>> buffer =
                                     std::make_shared<std::vector<std::uint8_t>>())
      : buffer_(std::move(buffer)) {}
  // Sizes above 1 GiB throw std::bad_alloc.
  void reserve(std::uint64_t size) override;
  void write(const void* data, std::size_t size) override;
  std::uint64_t size() const override { return buffer_->size(); }
  const std::shared_ptr<std::vector<std::uint8_t>>& buffer() const { return buffer_; }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
};

// A request body: its size, then its bytes copied out.
class IInputSource {
 public:
  virtual ~IInputSource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to `size` bytes from `offset`; returns the count.
  virtual std::size_t read(std::uint64_t offset, void* data, std::size_t size) const = 0;
};

class HttpRequest {
 public:
  enum Method : std::int32_t { GET = 2, POST = 5 };

  virtual ~HttpRequest() = default;

  static std::shared_ptr<HttpRequest> create_get(UrlComponents url,
                                                 std::shared_ptr<HttpHeaders> headers,
                                                 std::shared_ptr<HttpHeaders> response_headers,
                                                 std::shared_ptr<IOutputStream> body,
                                                 std::shared_ptr<void> extra = nullptr);

  UrlComponents url;
  std::int32_t method = GET;
  std::shared_ptr<void> extra;  // handed to the factory; not read by the transport
  std::shared_ptr<HttpHeaders> headers;
  std::shared_ptr<IInputSource> body;
  std::shared_ptr<HttpHeaders> response_headers;  // not filled by the transport
  std::shared_ptr<IOutputStream> response_body;
  std::int64_t tag = 0;  // not read by the transport
  std::wstring name;     // not read by the transport
};

struct HttpResponse {
  std::int32_t status = 0;  // 0: no status could be had; -1: unsupported method
  std::string status_text;
  std::shared_ptr<IOutputStream> stream;  // the caller's, returned unchanged
};

class HttpMessageHandler {
 public:
  HttpMessageHandler();
  virtual ~HttpMessageHandler() = default;
  virtual HttpResponse send(const HttpRequest& request, std::shared_ptr<IOutputStream> stream) = 0;

 protected:
  std::shared_ptr<ProxySettings> proxy_;
  std::shared_ptr<HttpSettings> settings_;
};

// send() over libcurl on the calling thread. A failed transfer is status 0
// with the thread's last error set to its WinHTTP code (12017 when the cancel
// check ended it); set-up failures throw vrl::exceptions::error (1630 for
// the proxy modes it cannot use).
class WinHttpSyncMessageHandler : public HttpMessageHandler {
 public:
  HttpResponse send(const HttpRequest& request, std::shared_ptr<IOutputStream> stream) override;

  // Polled during the transfer; true ends it with 12017.
  void set_cancel_check(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
  // A body longer than `bytes` ends the transfer as a cancel does (status 0,
  // 12017), so an answer never grows past what its reader takes. 0: no limit.
  void set_response_limit(std::size_t bytes) { response_limit_ = bytes; }
  // Connect 30 s with resolution, 15 s without a byte moved, unless set here.
  void set_limits(const internal::transfer_limits& limits) { limits_ = limits; }

  // Why the last send() got no status, in words (libcurl's, with the
  // host:port); empty after one that did.
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
  std::function<bool()> cancelled_;
  std::size_t response_limit_ = 0;
  internal::transfer_limits limits_{std::chrono::milliseconds(30000), std::chrono::seconds(15),
                                    std::chrono::milliseconds(0)};
};

// The transport's choice for a proxy setting; throws 1630 for SOCKS and
// unknown modes.
internal::proxy_choice apply_proxy(const ProxySettings& settings);

}  // namespace vrl::net
