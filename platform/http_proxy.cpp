#include "platform/http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace vrl::platform {
namespace {

struct url_deleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// The part `what` of `url` (a scheme assumed where it has none); none when
// it cannot be parsed.
std::optional<std::string> url_part(const std::string& url, CURLUPart what) {
  const std::unique_ptr<CURLU, url_deleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(parsed.get(), what, &part, 0) != CURLUE_OK) return std::nullopt;
  std::string text(part);
  curl_free(part);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An address text as bytes (4 or 16 of them); none for a name.
std::optional<std::array<unsigned char, 16>> address_bytes(const std::string& text,
                                                           std::size_t& size) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    size = 4;
    return bytes;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    size = 16;
    return bytes;
  }
  return std::nullopt;
}

// Whether the entry `token` of a no_proxy list covers `host` (lower case,
// an IPv6 address without brackets).
bool covers(std::string token, const std::string& host) {
  std::size_t host_size = 0;
  if (const auto address = address_bytes(host, host_size)) {
    const std::size_t slash = token.find('/');
    std::size_t token_size = 0;
    const auto network = address_bytes(token.substr(0, slash), token_size);
    if (!network || token_size != host_size) return false;
    std::size_t bits = host_size * 8;
    if (slash != std::string::npos) {
      char* end = nullptr;
      const unsigned long prefix = std::strtoul(token.c_str() + slash + 1, &end, 10);
      if (end == token.c_str() + slash + 1 || *end != '\0' || prefix > bits) return false;
      bits = prefix;
    }
    for (std::size_t bit = 0; bit < bits; ++bit) {
      const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
      if (((*address)[bit / 8] & mask) != ((*network)[bit / 8] & mask)) return false;
    }
    return true;
  }
  if (!token.empty() && token.front() == '.') token.erase(0, 1);
  if (!token.empty() && token.back() == '.') token.pop_back();
  if (token.empty() || token.size() > host.size()) return false;
  if (token.size() == host.size()) return token == host;
  return host.ends_with(token) && host[host.size() - token.size() - 1] == '.';
}

bool bypassed(const std::string& host) {
  const char* list = std::getenv("no_proxy");
  if (list == nullptr) list = std::getenv("NO_PROXY");
  if (list == nullptr || *list == '\0') return false;
  if (std::strcmp(list, "*") == 0) return true;
  const std::string text = lower(list);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(", \t", at);
    const std::string token = text.substr(at, end == std::string::npos ? end : end - at);
    if (!token.empty() && covers(token, host)) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string environment_proxy(const std::string& url) {
  const std::optional<std::string> scheme = url_part(url, CURLUPART_SCHEME);
  std::optional<std::string> host = url_part(url, CURLUPART_HOST);
  if (!scheme || !host) return {};
  const char* proxy = nullptr;
  const std::string name = lower(*scheme) + "_proxy";
  proxy = std::getenv(name.c_str());
  if (proxy == nullptr && name != "http_proxy") {
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    proxy = std::getenv(upper.c_str());
  }
  if (proxy == nullptr) proxy = std::getenv("all_proxy");
  if (proxy == nullptr) proxy = std::getenv("ALL_PROXY");
  if (proxy == nullptr || *proxy == '\0') return {};
  std::string bare = lower(*host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  return bypassed(bare) ? std::string() : std::string(proxy);
}

std::string proxy_host(const std::string& proxy) {
  std::string host = url_part(proxy, CURLUPART_HOST).value_or(std::string());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace vrl::platform
