// The machine's public address as the ip-info service sees it: one HTTPS
// GET "/v2/info" through the program's HTTP client (submission/http_client.h)
// to the service of the endpoint table (key IpInfo), whose JSON answer names
// the address under "ip".
//
// Synchronous on the calling thread; any thread, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/text/text.h"
#include "netenv/ip_addr.h"

namespace vrl::support_fwk {

// The longest answer read; a longer one is no answer.
inline constexpr std::size_t kExternalIpAnswerLimit = 64 * 1024;

// How long the whole query may take, connect included: the low-speed limit
// alone lets an answer that trickles just above it run for an hour and more.
inline constexpr std::chrono::milliseconds kExternalIpQueryLimit{30000};

// Asks the service with the User-Agent "<product>/<version> Health/<the
// program's own file version>". The result has family 2 or 23.
// The transfer has the network checks' limits (platform::http_probe_limits):
// a connect within 30 s, then at least 10 bytes a second over any 15 s; and
// it ends, whatever moves, after kExternalIpQueryLimit.
// `cancelled` (may be empty) is polled during the transfer; true ends it.
// Raises exceptions::error: 1168 (endpoint_not_configured) when no usable
// host is configured, and nothing is sent; 995 when `cancelled` ended the
// transfer; 13 for a transfer that failed otherwise (a limit of its own
// included, even when `cancelled` turned true meanwhile), an answer that is
// not 2xx, longer than the limit, or not a JSON object with a string "ip"
// that is an IPv4 or IPv6 address, whose text says which; 1630 and the HTTP
// client's other set-up errors as the client raises them (a SOCKS proxy in
// its process-wide proxy settings).
ip::addr GetExternalIp(const std::wstring& product, const files::file_version& version,
                       const std::function<bool()>& cancelled = {});

// The address of an answer's body; exceptions::error 13 for anything else.
// Comments are allowed in the JSON. "ip" holds one address and nothing else:
// dotted decimal or the IPv6 text form, with at most "/" and a prefix length
// (up to 32 or 128) after it, which is not kept.
ip::addr ParseExternalIpAnswer(std::string_view body);

// Replaces the 15 s over which the query's transfer must move 10 bytes a
// second (whole seconds, as libcurl counts them); zero restores 15 s. Any
// thread; a query reads it as it starts.
void SetExternalIpLowSpeedWindowForTesting(std::chrono::seconds window);

// Divides the query's limit, kExternalIpQueryLimit, by `divisor` (1
// restores it), so that a test holds that very limit in a fraction of its
// time. Any thread; a query reads it as it starts.
void SetExternalIpQueryLimitDivisorForTesting(int divisor);

}  // namespace vrl::support_fwk
