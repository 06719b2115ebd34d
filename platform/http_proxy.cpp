#include "platform/http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/secret_mask.h"

namespace vrl::platform {
namespace {

struct url_deleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// The part `what` of `url` parsed with `flags`; none when it cannot be
// parsed or has no such part.
std::optional<std::string> url_part(const std::string& url, CURLUPart what, unsigned flags) {
  const std::unique_ptr<CURLU, url_deleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(parsed.get(), what, &part, 0) != CURLUE_OK) return std::nullopt;
  std::string text(part);
  curl_free(part);
  return text;
}

// How libcurl parses a proxy's URL.
constexpr unsigned proxy_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A variable as libcurl's curl_getenv reads it: set and empty is unset.
const char* variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The prefix length after a range's "/", as libcurl reads it: atoi's
// number, so "" is 0, "8x" is 8 and "-1" no prefix at all.
unsigned prefix_bits(const std::string& text) {
  return static_cast<unsigned>(static_cast<int>(std::strtol(text.c_str(), nullptr, 10)));
}

// libcurl copies an address entry into a buffer of this size first; a
// longer one covers nothing.
constexpr std::size_t longest_address_entry = 127;

// An IPv4 entry ("a.b.c.d" or "a.b.c.d/bits") over an IPv4 host.
bool ipv4_covers(const std::string& entry, const std::string& host) {
  if (entry.size() > longest_address_entry) return false;
  const std::size_t slash = entry.find('/');
  const unsigned bits = slash == std::string::npos ? 0 : prefix_bits(entry.substr(slash + 1));
  if (bits > 32) return false;
  in_addr address{}, network{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1 ||
      ::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &network) != 1)
    return false;
  if (bits == 0 || bits == 32) return address.s_addr == network.s_addr;
  const std::uint32_t mask = 0xffffffffu << (32 - bits);
  return ((ntohl(address.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

// An IPv6 entry over an IPv6 host, compared as addresses: "/0" or no
// prefix is the address alone.
bool ipv6_covers(const std::string& entry, const std::string& host) {
  if (entry.size() > longest_address_entry) return false;
  const std::size_t slash = entry.find('/');
  unsigned bits = slash == std::string::npos ? 0 : prefix_bits(entry.substr(slash + 1));
  if (bits == 0) bits = 128;
  if (bits > 128) return false;
  std::array<unsigned char, 16> address{}, network{};
  if (::inet_pton(AF_INET6, host.c_str(), address.data()) != 1 ||
      ::inet_pton(AF_INET6, entry.substr(0, slash).c_str(), network.data()) != 1)
    return false;
  for (unsigned bit = 0; bit < bits; ++bit) {
    const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

// A name entry over a host compared as a name: the host itself or a name
// below it, one trailing dot of each and one leading dot of the entry
// ignored.
bool name_covers(std::string_view entry, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() == host.size()) return same_text(entry, host);
  if (entry.size() > host.size()) return false;
  return host[host.size() - entry.size() - 1] == '.' &&
         same_text(entry, host.substr(host.size() - entry.size()));
}

bool is_ipv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& host) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

}  // namespace

bool no_proxy_covers(const std::string& list, const std::string& host) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  const bool ipv4 = is_ipv4(host);
  const bool ipv6 = !ipv4 && is_ipv6(host);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t", at);
    const std::string entry = list.substr(at, end == std::string::npos ? end : end - at);
    if (!entry.empty()) {
      // libcurl reads an IPv6 host as a name; read as an address as well,
      // every entry that covers the text also covers the address.
      if (ipv4 ? ipv4_covers(entry, host)
               : name_covers(entry, host) || (ipv6 && ipv6_covers(entry, host)))
        return true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

environment_proxy_choice environment_proxy(const std::string& url) {
  const std::optional<std::string> scheme =
      url_part(url, CURLUPART_SCHEME, CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  std::optional<std::string> host =
      url_part(url, CURLUPART_HOST, CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!scheme || !host) return {};
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    host = host->substr(1, host->size() - 2);

  const char* exceptions = variable("no_proxy");
  if (exceptions == nullptr) exceptions = variable("NO_PROXY");
  if (exceptions != nullptr && no_proxy_covers(exceptions, *host)) return {};

  environment_proxy_choice choice;
  const std::string own = lower(*scheme) + "_proxy";
  std::string upper = own;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // HTTP_PROXY is never read: a CGI program's environment takes it from a
  // request's "Proxy:" header.
  for (const std::string& name : {own, own == "http_proxy" ? std::string() : upper,
                                  std::string("all_proxy"), std::string("ALL_PROXY")}) {
    if (name.empty()) continue;
    if (const char* value = variable(name)) {
      choice.variable = name;
      choice.value = value;
      break;
    }
  }
  return choice;
}

bool proxy_readable(const std::string& proxy) {
  const std::optional<std::string> scheme = url_part(proxy, CURLUPART_SCHEME, proxy_flags);
  if (!scheme) return false;
  for (const char* known : {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (same_text(*scheme, known)) return true;
  }
  return false;
}

std::string proxy_host(const std::string& proxy) {
  // libcurl's host of such a value may be a piece of the password.
  if (host_reads_two_ways(proxy)) return {};
  std::string host = url_part(proxy, CURLUPART_HOST, proxy_flags).value_or(std::string());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

std::string proxy_scheme(const std::string& proxy) {
  return lower(url_part(proxy, CURLUPART_SCHEME, proxy_flags).value_or(std::string()));
}

bool proxy_has_login(const std::string& proxy) {
  return url_part(proxy, CURLUPART_USER, proxy_flags).has_value() ||
         url_part(proxy, CURLUPART_PASSWORD, proxy_flags).has_value();
}

}  // namespace vrl::platform
