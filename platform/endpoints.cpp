#include "platform/endpoints.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include "platform/environment_user.h"
#include "platform/error_messages.h"
#include "platform/private_profile.h"
#include "platform/secret_mask.h"
#include "platform/unicode.h"

// Built-in defaults, set by the build (empty in the default build).
#ifndef VRL_SUPPORT_CASE_SERVICE
#define VRL_SUPPORT_CASE_SERVICE ""
#endif
#ifndef VRL_USAGE_COLLECTOR
#define VRL_USAGE_COLLECTOR ""
#endif
#ifndef VRL_USAGE_PROPERTY
#define VRL_USAGE_PROPERTY ""
#endif
#ifndef VRL_CONNECTIVITY_CHECK
#define VRL_CONNECTIVITY_CHECK ""
#endif
#ifndef VRL_IP_INFO
#define VRL_IP_INFO ""
#endif
#ifndef VRL_IPV4_ECHO_TARGET_1
#define VRL_IPV4_ECHO_TARGET_1 ""
#endif
#ifndef VRL_IPV4_ECHO_TARGET_2
#define VRL_IPV4_ECHO_TARGET_2 ""
#endif
#ifndef VRL_IPV4_ECHO_TARGET_3
#define VRL_IPV4_ECHO_TARGET_3 ""
#endif
#ifndef VRL_IPV6_ECHO_TARGET_1
#define VRL_IPV6_ECHO_TARGET_1 ""
#endif
#ifndef VRL_IPV6_ECHO_TARGET_2
#define VRL_IPV6_ECHO_TARGET_2 ""
#endif
#ifndef VRL_IPV6_ECHO_TARGET_3
#define VRL_IPV6_ECHO_TARGET_3 ""
#endif
#ifndef VRL_PACKET_RESPONDER
#define VRL_PACKET_RESPONDER ""
#endif
#ifndef VRL_PING_HOST
#define VRL_PING_HOST ""
#endif
#ifndef VRL_PING_HOST_VELQUIST
#define VRL_PING_HOST_VELQUIST ""
#endif
#ifndef VRL_TRACE_ROUTE_HOST
#define VRL_TRACE_ROUTE_HOST ""
#endif
#ifndef VRL_WEB_SITE
#define VRL_WEB_SITE ""
#endif
#ifndef VRL_WEB_SITE_RUSSIAN
#define VRL_WEB_SITE_RUSSIAN ""
#endif
#ifndef VRL_SUPPORT_SITE_KYO
#define VRL_SUPPORT_SITE_KYO ""
#endif
#ifndef VRL_SUPPORT_ARTICLE_VELQUIST
#define VRL_SUPPORT_ARTICLE_VELQUIST ""
#endif
#ifndef VRL_PRIVACY_POLICY_KYO
#define VRL_PRIVACY_POLICY_KYO ""
#endif
#ifndef VRL_PRIVACY_POLICY_VELQUIST
#define VRL_PRIVACY_POLICY_VELQUIST ""
#endif
#ifndef VRL_PRIVACY_POLICY_LUNET
#define VRL_PRIVACY_POLICY_LUNET ""
#endif
#ifndef VRL_PRIVACY_POLICY_BRISCA
#define VRL_PRIVACY_POLICY_BRISCA ""
#endif
#ifndef VRL_CA_FILE
#define VRL_CA_FILE ""
#endif

namespace vrl::platform {
namespace {

struct built_in {
  std::wstring_view key;
  const char* value;
};
constexpr built_in built_ins[] = {
    {support_case_service_key, VRL_SUPPORT_CASE_SERVICE},
    {usage_collector_key, VRL_USAGE_COLLECTOR},
    {usage_property_key, VRL_USAGE_PROPERTY},
    {ca_file_key, VRL_CA_FILE},
    {connectivity_check_key, VRL_CONNECTIVITY_CHECK},
    {ip_info_key, VRL_IP_INFO},
    {ipv4_echo_target_keys[0], VRL_IPV4_ECHO_TARGET_1},
    {ipv4_echo_target_keys[1], VRL_IPV4_ECHO_TARGET_2},
    {ipv4_echo_target_keys[2], VRL_IPV4_ECHO_TARGET_3},
    {ipv6_echo_target_keys[0], VRL_IPV6_ECHO_TARGET_1},
    {ipv6_echo_target_keys[1], VRL_IPV6_ECHO_TARGET_2},
    {ipv6_echo_target_keys[2], VRL_IPV6_ECHO_TARGET_3},
    {packet_responder_key, VRL_PACKET_RESPONDER},
    {ping_host_key, VRL_PING_HOST},
    {ping_host_velquist_key, VRL_PING_HOST_VELQUIST},
    {trace_route_host_key, VRL_TRACE_ROUTE_HOST},
    {web_site_key, VRL_WEB_SITE},
    {web_site_russian_key, VRL_WEB_SITE_RUSSIAN},
    {support_site_kyo_key, VRL_SUPPORT_SITE_KYO},
    {support_article_velquist_key, VRL_SUPPORT_ARTICLE_VELQUIST},
    {privacy_policy_kyo_key, VRL_PRIVACY_POLICY_KYO},
    {privacy_policy_velquist_key, VRL_PRIVACY_POLICY_VELQUIST},
    {privacy_policy_lunet_key, VRL_PRIVACY_POLICY_LUNET},
    {privacy_policy_brisca_key, VRL_PRIVACY_POLICY_BRISCA},
};

std::mutex file_lock;
profile_location& file_path() {
  static auto* file = new profile_location;  // read at exit too: never freed
  return *file;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
bool v6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

}  // namespace

std::string endpoint_not_configured_text(std::wstring_view key) {
  return "No host is configured for the " + unicode::wide_to_utf8(key) +
         " service (section \"Services\" of the settings file).";
}

void set_services_settings_file(profile_location file) {
  const std::lock_guard lock(file_lock);
  file_path() = std::move(file);
}

std::wstring services_settings_file() {
  const std::lock_guard lock(file_lock);
  return file_path().path();
}

profile_location services_settings_location() {
  const std::lock_guard lock(file_lock);
  return file_path();
}

std::optional<settings_problem> services_settings_problem() {
  const profile_location file = services_settings_location();
  if (file.empty()) return std::nullopt;
  const win::DWORD code = profile_read_error(file);
  if (code == win::ERROR_SUCCESS || code == win::ERROR_FILE_NOT_FOUND ||
      code == win::ERROR_PATH_NOT_FOUND) {
    return std::nullopt;
  }
  // Refused before the kernel had a word on the file: it says nothing of
  // the file, only why root reached it with no one's rights.
  if (std::string refusal = code == win::ERROR_ACCESS_DENIED
                                ? refused_reach_text(unicode::wide_to_path(file.path()))
                                : std::string();
      !refusal.empty()) {
    return settings_problem{code,
                            "The settings file \"" + unicode::wide_to_utf8(file.path()) +
                                "\" is not read: Operation not permitted (" + refusal + ").",
                            refusal};
  }
  std::string why;
  if (code == win::ERROR_FILE_TOO_LARGE) {
    why = "it is larger than the 1 MiB a settings file may have";
  } else if (code == win::ERROR_ACCESS_DENIED) {
    why = "access is denied, or it is not a regular file";
  } else if (code == win::ERROR_CANT_RESOLVE_FILENAME) {
    why = "a symbolic link on its way is not followed";
  } else if (const char* text = win::error_message_text(code)) {
    why = text;
    while (!why.empty() && why.back() == '.') why.pop_back();
  } else {
    why = "error " + std::to_string(code);
  }
  return settings_problem{code,
                          "The settings file \"" + unicode::wide_to_utf8(file.path()) +
                              "\" cannot be read: " + why + ".",
                          {}};
}

std::optional<std::string> service_setting(std::wstring_view key) {
  std::string value;
  const profile_location file = services_settings_location();
  std::optional<std::wstring> stored;
  if (!file.empty()) stored = read_profile_value(services_section, key, file);
  if (stored) {
    value = unicode::wide_to_utf8(*stored);
    // A file the user's settings name is opened with the rights of the user
    // who started the run.
    if (key == ca_file_key) note_environment_file(value);
  } else {
    for (const built_in& entry : built_ins) {
      if (entry.key == key) value = entry.value;
    }
  }
  if (value.empty()) return std::nullopt;
  return value;
}

std::string endpoint::url_host() const {
  // Names never hold ":", so one marks an IPv6 address.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string endpoint::authority() const { return url_host() + ":" + std::to_string(port); }

bool endpoint::host_is_address() const {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 ||
         ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

std::optional<endpoint> parse_endpoint(std::string_view text, std::uint16_t default_port) {
  endpoint result;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    for (const char c : host) {
      if (!v6_char(c)) return std::nullopt;
    }
    result.host = host;
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      if (!host_char(c)) return std::nullopt;
    }
    result.host = host;
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  result.port = default_port;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    unsigned port = 0;
    const char* first = rest.data() + 1;
    const char* last = rest.data() + rest.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc{} || end != last || port == 0 || port > 65535) return std::nullopt;
    result.port = static_cast<std::uint16_t>(port);
  }
  if (result.port == 0) return std::nullopt;
  return result;
}

endpoint_lookup find_endpoint(std::wstring_view key, std::uint16_t default_port) {
  endpoint_lookup lookup;
  const std::optional<std::string> text = service_setting(key);
  if (!text) return lookup;
  if (std::optional<endpoint> where = parse_endpoint(*text, default_port)) {
    lookup.status = endpoint_status::ok;
    lookup.where = std::move(*where);
  } else {
    lookup.status = endpoint_status::malformed;
    // Every caller quotes it: a login, query or fragment in it never
    // reaches a text whole.
    lookup.text = value_without_secrets(*text);
  }
  return lookup;
}

}  // namespace vrl::platform
