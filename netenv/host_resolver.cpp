/*
 * Resolves a host name through getaddrinfo into at most one IPv4 and one IPv6 address, then
 * reconciles the result with the caller's cache pair. A family the lookup did not return is filled
 * from the cache, and a family it did return overwrites a differing cached address. A lookup
 * failure is traced with a Windows-socket-style error number and is reported only through the
 * return value.
 */
#include "netenv/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "netenv/trace_at.h"
#include "platform/last_error.h"
#include "platform/unicode.h"

namespace vrl::nevo {
namespace {

constexpr trace_site kLookupFailed;
constexpr trace_site kResolved;

// Frees the list on every return path and ignores a null list.
struct addrinfo_deleter {
  void operator()(addrinfo* list) const noexcept {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// There are four cases: nothing found and nothing cached stays empty; nothing found takes the
// cached address; a found address that differs replaces the cached one; an equal one changes
// nothing.
void merge_with_cache(ip::addr& found, ip::addr& cached) {
  if (found.family == ip::addr::kNone) {
    if (cached.family != ip::addr::kNone) found = cached;
  } else if (found.compare(cached) != 0) {
    cached = found;
  }
}

}  // namespace

std::unique_ptr<host_resolver_intf> host_resolver::factory::create_host_resolver(
    std::shared_ptr<log::ILogger> logger, log::trace_channel* channel) {
  return std::make_unique<host_resolver>(channel, std::move(logger));
}

// The reference added here is released in the destructor.
host_resolver::host_resolver(log::trace_channel* channel, std::shared_ptr<log::ILogger> logger)
    : logging_base(std::move(logger), "host_rslv"), channel_(channel) {
  // Linux sockets need no start-up: nothing here can fail.
  log::trace_channel_add_ref(channel_);
}

host_resolver::~host_resolver() { log::trace_channel_release(channel_); }

bool host_resolver::resolve(const std::wstring& name, address_pair& output, address_pair* cache) {
  const std::string narrow = unicode::wide_to_utf8(name);
  // Zeroed hints ask for any family and any socket type, so one address can appear several times;
  // the loop keeps only the first of each family.
  addrinfo hints{};
  addrinfo* raw = nullptr;
  const int code = ::getaddrinfo(narrow.c_str(), nullptr, &hints, &raw);
  // The list is owned only on success; on failure it stays empty, the loop is skipped, and only
  // the cache can supply addresses.
  const std::unique_ptr<addrinfo, addrinfo_deleter> list(code == 0 ? raw : nullptr);
  if (code != 0) {
    // The resolver error, together with errno, is converted into a Windows-socket error number for
    // the trace.
    const auto wsa = static_cast<std::uint32_t>(win::wsa_error_from_eai(code, errno));
    trace_at(channel_, kLookupFailed, 5, narrow, wsa);
  }

  address_pair found;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    const ip::addr address = ip::addr::from_sockaddr(entry->ai_addr, entry->ai_addrlen);
    // Within each family, the first address in the resolver's order wins.
    if (address.family == ip::addr::kIPv4 && found.first.family == ip::addr::kNone) {
      found.first = address;
    } else if (address.family == ip::addr::kIPv6 && found.second.family == ip::addr::kNone) {
      found.second = address;
    }
    if (found.first.family != ip::addr::kNone && found.second.family != ip::addr::kNone) break;
  }
  if (cache != nullptr) {
    merge_with_cache(found.first, cache->first);
    merge_with_cache(found.second, cache->second);
  }
  // The trace comes after the cache merge, so it shows addresses that may have come from the
  // cache.
  trace_at(channel_, kResolved, 5, narrow, found.first, found.second);
  output = found;
  // The result depends only on the lookup's code, not on whether any address was found.
  return code == 0;
}

}  // namespace vrl::nevo
