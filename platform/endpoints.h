// The table of outside services: the one place that knows where the program
// may send anything. Each entry is a key of section "Services" in the user's
// settings file ("Support.ini") over a built-in default that the build sets
// (CMake cache variables VRL_SUPPORT_CASE_SERVICE and the like). The default
// build sets none: an unset entry is "not configured", and the caller says so
// in plain words and goes on; nothing is ever sent to a host nobody chose.
//
// Host entries take "host" or "host:port" (an IPv6 address in brackets),
// with the service's own port when none is given. Every function may be
// called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/private_profile.h"
#include "platform/win32.h"

namespace vrl::platform {

// The keys of section "Services".
inline constexpr std::wstring_view services_section = L"Services";
inline constexpr std::wstring_view support_case_service_key = L"SupportCaseService";
inline constexpr std::wstring_view usage_collector_key = L"UsageCollector";
inline constexpr std::wstring_view usage_property_key = L"UsageProperty";
// The connectivity check's web host (port 80) and the ip-info service
// (external address and geo, port 443).
inline constexpr std::wstring_view connectivity_check_key = L"ConnectivityCheck";
inline constexpr std::wstring_view ip_info_key = L"IpInfo";
// The addresses the connectivity check's echo fallback pings, three per
// family in the order they are tried (address texts, no port).
inline constexpr std::wstring_view ipv4_echo_target_keys[] = {
    L"IPv4EchoTarget1", L"IPv4EchoTarget2", L"IPv4EchoTarget3"};
inline constexpr std::wstring_view ipv6_echo_target_keys[] = {
    L"IPv6EchoTarget1", L"IPv6EchoTarget2", L"IPv6EchoTarget3"};
// The packet-responder service of the network diagnostics: a host only;
// each scripted connection names its own port (a port given here is not used).
inline constexpr std::wstring_view packet_responder_key = L"PacketResponder";
// The hosts of the health reports' ping (the brand's web host: one for
// brand 4, Velquist, one for every other brand) and trace route (a name or
// an address; a port given here is not used).
inline constexpr std::wstring_view ping_host_key = L"PingHost";
inline constexpr std::wstring_view ping_host_velquist_key = L"PingHostVelquist";
inline constexpr std::wstring_view trace_route_host_key = L"TraceRouteHost";
// The web addresses of the wizard's links, all HTTPS (port 443 unless
// given): brand 1's web site (its support articles under a locale folder,
// and the privacy policy of every brand without one of its own), the
// site of its Russian articles, brand 2's support-article host, brand 4's
// support article, and the privacy-policy hosts of brands 2, 4, 5 and 6.
// An unset one hides its link.
inline constexpr std::wstring_view web_site_key = L"WebSite";
inline constexpr std::wstring_view web_site_russian_key = L"WebSiteRussian";
inline constexpr std::wstring_view support_site_kyo_key = L"SupportSiteKyo";
inline constexpr std::wstring_view support_article_velquist_key = L"SupportArticleVelquist";
inline constexpr std::wstring_view privacy_policy_kyo_key = L"PrivacyPolicyKyo";
inline constexpr std::wstring_view privacy_policy_velquist_key = L"PrivacyPolicyVelquist";
inline constexpr std::wstring_view privacy_policy_lunet_key = L"PrivacyPolicyLunet";
inline constexpr std::wstring_view privacy_policy_brisca_key = L"PrivacyPolicyBrisca";
// A PEM bundle of certificate authorities used in place of the system's;
// nothing switches verification off.
inline constexpr std::wstring_view ca_file_key = L"CaFile";

// What every caller reports for a service without a host.
inline constexpr win::DWORD endpoint_not_configured = win::ERROR_NOT_FOUND;
// "No host is configured for the <key> service (section "Services" of the
// settings file)."
std::string endpoint_not_configured_text(std::wstring_view key);

// Where the settings file lies; empty (the start) means built-in defaults
// only. Set once at start-up, and by tests.
void set_services_settings_file(profile_location file);
// Its path, for messages.
std::wstring services_settings_file();
// The file as set: readers and writers of its other sections share it.
profile_location services_settings_location();

// Why the settings file cannot be read, when it is there and cannot: its
// read error and "The settings file "<path>" cannot be read: <why>.". None
// when it reads, is missing (built-in defaults only) or no file is set.
// Its entries are then not read (built-in defaults stand), so a caller
// that needs one reports this rather than "not configured". Where root was
// refused the file before the kernel looked at it, there or not (a root
// run that takes no one's rights for what its environment names, or may
// not take the user's: platform/environment_user.h), the text says that
// alone: "The settings file "<path>" is not read: Operation not permitted
// (<refusal>).".
struct settings_problem {
  win::DWORD code = 0;
  std::string text;
  std::string refusal;  // refused_reach_text of the file; empty: the file's own failure
};
std::optional<settings_problem> services_settings_problem();

// The entry's text: the settings file's value when present (an empty value
// there unsets a built-in default), else the built-in default; none when
// neither gives a non-empty text. UTF-8.
std::optional<std::string> service_setting(std::wstring_view key);

struct endpoint {
  std::string host;  // a name or an address; IPv6 without brackets
  std::uint16_t port = 0;

  // The host as a URL names it: an IPv6 address in brackets. Every URL and
  // pinned address the program builds for an endpoint takes its host here.
  std::string url_host() const;
  // "host:port" of url_host(): for URLs and messages.
  std::string authority() const;
  // Whether the host is an IPv4 or IPv6 address rather than a name.
  bool host_is_address() const;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port". Host names take letters,
// digits, "-", "." and "_" only, so a setting can never add a path, a user or
// a second host to a URL. None when the text is malformed or the port is not
// 1 to 65535.
std::optional<endpoint> parse_endpoint(std::string_view text, std::uint16_t default_port);

enum class endpoint_status { ok, not_configured, malformed };
struct endpoint_lookup {
  endpoint_status status = endpoint_status::not_configured;
  endpoint where;  // with ok
  // With malformed: the setting as a text may show it, its secrets hidden
  // (value_without_secrets); the text every message quotes.
  std::string text;
};
endpoint_lookup find_endpoint(std::wstring_view key, std::uint16_t default_port);

}  // namespace vrl::platform
