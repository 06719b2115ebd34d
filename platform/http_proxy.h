// The proxy a request takes from the machine's variables, chosen the way the
// libcurl of this system (7.88) chooses it when left to read them itself, so
// that every request of the program goes where curl would send it and a
// failure can still say whether it was the proxy's. Callers hand the choice
// to libcurl as its proxy, with an empty list of exceptions so that libcurl
// does not read no_proxy a second time.
//
// The variables: <scheme>_proxy, then its upper-case form (never
// HTTP_PROXY), then all_proxy, then ALL_PROXY; no_proxy, then NO_PROXY. A
// variable that is set but empty counts as unset. no_proxy is "*" alone, or
// entries parted by commas or blanks: a name covers the host and the names
// below it (a leading or trailing dot ignored), an IPv4 address covers that
// address, and with "/bits" (read as atoi reads them) the range; "/0" and a
// bare "/" mean the address alone.
//
// One deliberate difference: an IPv6 host is also compared as an address,
// so "0:0:0:0:0:0:0:1" and "::1/128" cover [::1] and "fd00::/8" covers
// [fd00::5] ("/0" meaning the address alone, as for IPv4), where this
// libcurl compares an IPv6 host only as text ("::1" alone covers [::1]).
// Every host libcurl leaves out of the proxy is left out here too.
//
// A proxy value may hold a password ("user:password@"), often one libcurl
// cannot read (a "#", "@" or "/" left unencoded in it), or a token in a
// query or fragment. No text the program makes may hold them: the transfer
// (http_transfer.h) hands out the value and libcurl's words about it only
// as value_without_secrets and text_without_secrets make them, which hide
// them as every value the program quotes is hidden (secret_mask.h). Nor is
// a value whose host reads two ways (host_reads_two_ways) handed to libcurl,
// whose host would then be a piece of the password: the transfer ends
// unsent.
//
// Nothing here keeps state; it reads the environment each call, from any
// thread (as getenv does: not while another thread changes it).
#pragma once

#include <string>

namespace vrl::platform {

struct environment_proxy_choice {
  std::string variable;  // the variable that named the proxy; empty: none
  std::string value;     // the proxy as that variable holds it; empty: direct
};

// The proxy the variables name for `url` (http or https), or none where no
// variable names one or no_proxy covers the URL's host.
environment_proxy_choice environment_proxy(const std::string& url);

// Whether no_proxy's text `list` covers `host` (a name, an IPv4 address, or
// an IPv6 address without brackets), as environment_proxy reads it.
bool no_proxy_covers(const std::string& list, const std::string& host);

// Whether libcurl can take `proxy` as a proxy at all: a URL it can parse (a
// scheme assumed where there is none) of a scheme it has proxies for (http,
// https, socks, socks4, socks4a, socks5, socks5h). A value it cannot take
// ends the request before anything is sent.
bool proxy_readable(const std::string& proxy);

// The host of a proxy as libcurl takes it ("host:port" with or without a
// scheme, credentials allowed), an IPv6 address without its brackets; empty
// where it cannot be read, or where it reads two ways
// (host_reads_two_ways), which no request hands libcurl.
std::string proxy_host(const std::string& proxy);

// The scheme of a proxy as libcurl takes it, in lower case ("http" where it
// names none); empty where it cannot be read.
std::string proxy_scheme(const std::string& proxy);

// Whether libcurl takes a login from `proxy` ("user@", "user:password@",
// ":password@"), which it then gives the proxy.
bool proxy_has_login(const std::string& proxy);

}  // namespace vrl::platform
