// The proxy a request takes from the machine's variables, chosen by the
// program rather than left to libcurl, so that the caller knows whether a
// proxy was used: the submission's requests (which name the proxy in a
// failure) and the network checks (a check through a proxy is not held to
// a link) choose alike. Any thread; reads the environment at each call.
#pragma once

#include <string>

namespace vrl::platform {

// The proxy that the variables libcurl knows name for `url`: <scheme>_proxy
// (and its upper-case form, but never HTTP_PROXY), else all_proxy or
// ALL_PROXY, the first one set counting even when empty; none where
// no_proxy (or NO_PROXY) lists the URL's host: "*", a name that is the host
// or a domain it is in (a leading "." alike), an address or an address
// range ("10.0.0.0/8", "fd00::/8"). Empty: no proxy.
std::string environment_proxy(const std::string& url);

// The host of a proxy as libcurl takes it ("host:port" with or without a
// scheme, credentials allowed), an IPv6 address without its brackets.
std::string proxy_host(const std::string& proxy);

}  // namespace vrl::platform
