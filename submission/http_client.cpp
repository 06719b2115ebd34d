/*
 * Splits http and https URLs into scheme, host, port, path and query, and keeps request headers in
 * a map keyed by name without regard to ASCII case. It also holds a byte buffer stream, a GET
 * request factory, and the mapping of proxy settings to a transfer's proxy choice. `send` rebuilds
 * the URL from its components, gathers headers, the CA file, the limits and the cancel flag into a
 * transfer description, and serves a POST body from memory. It collects the answer up to a size
 * limit and then reports the status, or a failure text plus the last error code.
 */
#include "submission/http_client.h"

#include <algorithm>
#include <charconv>
#include <new>

#include "core/exceptions.h"
#include "platform/endpoints.h"
#include "platform/http_status.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::net {
namespace {

// Lowers only A to Z, so the result does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Every URL error is raised with code 87, and the message carries the URL and an optional reason.
[[noreturn]] void crack_failed(std::wstring_view url, const char* why) {
  throw exceptions::error(87, "Unable to crack the URL '{}' into components!{}",
                          unicode::wide_to_utf8(url), why);
}

}  // namespace

UrlComponents crack_url(std::wstring_view wide_url) {
  const std::string url = unicode::wide_to_utf8(wide_url);
  UrlComponents parts;
  // The scheme must come before "://" and must not be empty. It is kept as written, while the
  // check below ignores case.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0)
    crack_failed(wide_url, " Scheme is missing.");
  parts.scheme = url.substr(0, scheme_end);
  const bool http = iequals(parts.scheme, "http");
  const bool https = iequals(parts.scheme, "https");
  if (!http && !https) crack_failed(wide_url, "");

  std::string_view rest(url);
  rest.remove_prefix(scheme_end + 3);
  // The authority runs up to the first '/', '?' or '#'; the rest, which may be empty, is the path
  // and the extras.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The last '@' ends any user info, so an '@' inside a password does not split the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // credentials are not part of the host
  }
  std::string_view host = authority;
  std::string_view port_text;
  // A bracketed host keeps its brackets, and whatever follows ']' must be a port.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) crack_failed(wide_url, "");
    host = authority.substr(0, close + 1);
    port_text = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, the last colon splits off the port, and its text keeps the colon for the
    // check below.
    host = authority.substr(0, colon);
    port_text = authority.substr(colon);
  }
  if (host.empty()) crack_failed(wide_url, " Hostname is missing.");
  // An unbracketed host that still holds a ':', '[' or ']', such as "a:b" left over from "a:b:80",
  // is refused.
  if (host.front() != '[' && host.find_first_of(":[]") != std::string_view::npos) {
    crack_failed(wide_url, "");
  }
  parts.host = host;
  unsigned port = https ? 443 : 80;
  if (!port_text.empty()) {
    // Catches text after ']' that does not start with a colon, such as "[::1]x".
    if (port_text.front() != ':') crack_failed(wide_url, "");
    port_text.remove_prefix(1);
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port must be all digits, from 1 to 65535. An empty port, as in "h:", is refused too.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535) {
      crack_failed(wide_url, "");
    }
  }
  // The default port for the scheme is stored as 0, and `send` leaves it out of the rebuilt URL.
  parts.port =
      (http && port == 80) || (https && port == 443) ? 0 : static_cast<std::uint16_t>(port);

  const std::size_t extra = rest.find_first_of("?#");
  parts.path = rest.substr(0, extra);
  if (extra != std::string_view::npos) {
    const std::string_view info = rest.substr(extra);
    // The query is what follows '?', up to any '#'. A fragment on its own, or a '?' with nothing
    // after it, leaves the query empty, and the fragment is never kept.
    if (info.size() > 1 && info.front() != '#') {
      parts.query = info.substr(1, info.find('#') == std::string_view::npos ? std::string_view::npos
                                                                            : info.find('#') - 1);
    }
  }
  return parts;
}

// Orders names by their lowercased bytes compared as unsigned, so "Accept" and "accept" are equal
// keys in the map.
bool HttpHeaders::ascii_less::operator()(const std::string& a,
                                         const std::string& b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
  });
}

void HttpHeaders::add(const std::string& name, const std::string& value) {
  const auto [it, inserted] = entries_.emplace(name, value);
  // A second value under the same name, in any case, is joined with a comma, and the first
  // spelling stays the key: "Accept: a" then "accept: b" gives "Accept: a,b".
  if (!inserted) it->second += "," + value;
}

// Lines come out in the map's case-insensitive name order, not in the order they were added.
std::vector<std::string> HttpHeaders::lines() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_) out.push_back(name + ": " + value);
  return out;
}

// The pointer points into the map, so it stays valid only until the entry is changed or removed.
const std::string* HttpHeaders::find(const std::string& name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void SimpleBufOutputStream::reserve(std::uint64_t size) {
  // Sizes over 2^30 bytes (1 GiB) raise bad_alloc. The buffer only grows, so a smaller request
  // does nothing.
  if (size > 0x40000000u) throw std::bad_alloc();
  if (buffer_->capacity() < size) buffer_->reserve(static_cast<std::size_t>(size));
}

void SimpleBufOutputStream::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  buffer_->insert(buffer_->end(), bytes, bytes + size);
}

std::shared_ptr<HttpRequest> HttpRequest::create_get(UrlComponents url,
                                                     std::shared_ptr<HttpHeaders> headers,
                                                     std::shared_ptr<HttpHeaders> response_headers,
                                                     std::shared_ptr<IOutputStream> body,
                                                     std::shared_ptr<void> extra) {
  auto request = std::make_shared<HttpRequest>();
  request->url = std::move(url);
  request->method = GET;
  request->extra = std::move(extra);
  request->headers = std::move(headers);
  request->response_headers = std::move(response_headers);
  request->response_body = std::move(body);
  return request;
}

// Both settings objects exist from the start, so the handler never reads a null proxy or null
// settings.
HttpMessageHandler::HttpMessageHandler()
    : proxy_(std::make_shared<ProxySettings>()), settings_(std::make_shared<HttpSettings>()) {}

// The four proxy modes map to three outcomes: no proxy, the default choice, or a named proxy URL
// with credentials. SOCKS modes raise error 1630, and so does a mode outside the switch.
internal::proxy_choice apply_proxy(const ProxySettings& settings) {
  internal::proxy_choice choice;
  switch (settings.mode) {
    case ProxySettings::no_proxy:
      choice.how = internal::proxy_choice::kind::none;
      return choice;
    case ProxySettings::default_proxy:
      return choice;  // the machine's proxy variables
    case ProxySettings::http:
    case ProxySettings::https:
      choice.how = internal::proxy_choice::kind::named;
      choice.url =
          vrl::format("{}://{}:{}", settings.mode == ProxySettings::http ? "http" : "https",
                      unicode::wide_to_utf8(settings.host), settings.port);
      // Credentials go to libcurl as UTF-8 bytes.
      choice.user = unicode::wide_to_utf8(settings.user);
      choice.password = unicode::wide_to_utf8(settings.password);
      // NTLM is a single flag; every other auth scheme leaves it false.
      choice.ntlm = settings.auth_scheme == ProxySettings::ntlm;
      return choice;
    case ProxySettings::socks4:
    case ProxySettings::socks5:
      throw exceptions::error(1630,
                              "The WinHttp does not support to use the SOCKS protocol for "
                              "communication with the proxy server!");
  }
  throw exceptions::error(1630, L"Unsupported proxy type '{}'.", settings.mode);
}

// Runs one blocking transfer. Only GET and POST are sent; any other method gets status -1 with no
// transfer at all.
HttpResponse WinHttpSyncMessageHandler::send(const HttpRequest& request,
                                             std::shared_ptr<IOutputStream> stream) {
  HttpResponse response;
  if (request.method != HttpRequest::GET && request.method != HttpRequest::POST) {
    response.status = -1;
    return response;
  }
  internal::transfer_request transfer;
  // Mode 0 keeps what the session was opened with: the machine's proxy.
  if (proxy_->mode != ProxySettings::no_proxy) transfer.proxy = apply_proxy(*proxy_);

  const UrlComponents& url = request.url;
  // The URL is rebuilt from its components: a nonzero port is added after a colon, an empty path
  // becomes "/", and a non-empty query is added after '?'.
  transfer.url = url.scheme + "://" + url.host;
  if (url.port != 0) transfer.url += ":" + std::to_string(url.port);
  transfer.url += url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) transfer.url += "?" + url.query;

  transfer.user_agent = "Vorel SimpleHttp/3.0";
  if (request.headers) {
    // Every header is sent as a "name: value" line. A User-Agent header, found without regard to
    // case, also replaces the default agent string.
    for (std::string& line : request.headers->lines()) transfer.headers.push_back(std::move(line));
    if (const std::string* agent = request.headers->find("User-Agent"))
      transfer.user_agent = *agent;
  }
  // A CA file is set only when the service setting exists; otherwise the transfer keeps its own
  // default.
  if (const auto ca = platform::service_setting(platform::ca_file_key)) transfer.ca_file = *ca;
  transfer.limits = limits_;
  transfer.cancelled = cancelled_;

  // The body is read whole first, as the request announces its size.
  std::vector<char> body;
  internal::body_source source;
  if (request.method == HttpRequest::POST) {
    transfer.post = true;
    if (request.body) {
      const std::uint64_t size = request.body->size();
      // Bodies over 1 GiB raise error 8 before any memory is taken.
      if (size > 0x40000000u) throw exceptions::error(8, "The request body is too large");
      body.resize(static_cast<std::size_t>(size));
      // The body is trimmed to the byte count the stream actually returned.
      body.resize(request.body->read(0, body.data(), body.size()));
    }
    std::size_t offset = 0;
    source.size = body.size();
    // Copies the next part of the buffer and returns 0 once it is used up. These lambdas capture
    // locals by reference, so they are valid only while `perform` runs within this call.
    source.read = [&](char* data, std::size_t size) {
      const std::size_t n = std::min(size, body.size() - offset);
      std::copy_n(body.data() + offset, n, data);
      offset += n;
      return static_cast<long long>(n);
    };
    // Resetting the offset lets the transfer send the same body again from the start.
    source.rewind = [&] {
      offset = 0;
      return true;
    };
    transfer.body = &source;
  }
  std::vector<std::uint8_t> received;
  bool past_limit = false;
  // A limit of 0 means no limit. Comparing with `limit - received.size()` cannot wrap, because
  // `received` never grows past the limit. For example, with a limit of 100 and 90 bytes held, a
  // 20-byte chunk is refused and `past_limit` is set.
  transfer.on_data = [&received, &past_limit, limit = response_limit_](const char* data,
                                                                       std::size_t size) {
    if (limit != 0 && size > limit - received.size()) {
      past_limit = true;
      return false;
    }
    received.insert(received.end(), data, data + size);
    return true;
  };

  // Cleared first, so a failure text from an earlier call does not outlive this one.
  failure_.clear();
  const internal::transfer_result result = internal::perform(transfer);
  // Whatever arrived is handed over even when the transfer failed, so a failed call can still
  // leave a partial answer in the body stream.
  if (request.response_body && !received.empty()) {
    request.response_body->write(received.data(), received.size());
  }
  response.stream = std::move(stream);
  if (result.error != 0) {
    response.status = 0;
    // On failure, the status is 0 and the failure text is chosen in order: the size limit message,
    // then the transfer's own message, then "error" with the code. The code also becomes the last
    // error.
    failure_ = past_limit ? vrl::format("the answer is longer than {} bytes", response_limit_)
                          : result.message;
    if (failure_.empty()) failure_ = vrl::format("error {}", result.error);
    win::set_last_error(result.error);
  } else {
    // On success, the HTTP status is returned as is and the last error is cleared to 0.
    response.status = static_cast<std::int32_t>(result.status);
    win::set_last_error(0);
  }
  return response;
}

}  // namespace vrl::net
