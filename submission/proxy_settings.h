// Proxy settings of the HTTP client, and the client's defaults record. Both
// have a process-wide instance that starts empty; a new object copies the
// instance when one is set, else it takes the defaults below. Nothing in this
// program sets the instances, so every request runs with the defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/text/format.h"

namespace vrl::net {

struct ProxySettings {
  // The mode of a proxy setting.
  enum ProxyType : std::int32_t {
    no_proxy = 0,
    default_proxy = 1,
    http = 2,
    socks4 = 3,
    socks5 = 4,
    https = 5,
  };
  // Authentication towards the proxy: ntlm selects NTLM, anything else Basic.
  enum AuthScheme : std::int32_t { basic = 1, ntlm = 2 };

  ProxySettings();  // the process-wide instance's fields, else the defaults

  std::int32_t auth_scheme = basic;
  ProxyType mode = no_proxy;
  std::uint16_t port = 8080;
  std::wstring host;
  std::wstring user;
  std::wstring password;
  bool enabled = true;  // not read by the transport
};

// Client defaults. The transport reads none of them; they are kept for the
// callers that hand them on.
struct HttpSettings {
  struct Entry {
    std::wstring name;
    std::int32_t value = 0;
    std::wstring text;
  };

  HttpSettings();  // the process-wide instance's members, else the defaults

  std::int64_t cache_lifetime_ms = 3600000;
  std::int64_t retries = 15;
  std::wstring product = L"Vorel Antivirus";
  std::int32_t flags = 0;
  std::wstring client_name;
  std::wstring client_version;
  std::vector<Entry> entries;
  std::int32_t options = 0;
  bool use_cache = true;
  bool use_compression = true;
  std::int64_t reserved1 = 0;
  bool verify_peer = true;
  bool verify_host = true;
  bool keep_alive = true;
  std::int64_t reserved2 = 0;
};

// The process-wide instances (empty at start). Any thread; readers get a
// snapshot.
std::shared_ptr<const ProxySettings> proxy_settings_instance();
void set_proxy_settings_instance(std::shared_ptr<const ProxySettings> settings);
std::shared_ptr<const HttpSettings> http_settings_instance();
void set_http_settings_instance(std::shared_ptr<const HttpSettings> settings);

}  // namespace vrl::net

template <typename Char>
struct fmt::formatter<vrl::net::ProxySettings::ProxyType, Char>
    : vrl::enum_as_int_formatter<vrl::net::ProxySettings::ProxyType, Char> {};
