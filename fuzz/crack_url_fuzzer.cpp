// URL cracking against arbitrary text: it answers parts or raises 87, and
// the parts put together again crack to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/exceptions.h"
#include "platform/gcc_restrict.h"
#include "platform/unicode.h"
#include "submission/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring url =
      vrl::unicode::utf8_to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
  vrl::net::UrlComponents parts;
  try {
    parts = vrl::net::crack_url(url);
  } catch (const vrl::exceptions::error& e) {
    if (e.code() != 87) std::abort();
    return 0;
  }
  std::string again = parts.scheme + "://" + parts.host;
  if (parts.port != 0) {
    // GCC 12 takes the inlined copy for an overlapping one (gcc_restrict.h).
    VRL_GCC12_RESTRICT_OFF
    again += ":" + std::to_string(parts.port);
    VRL_GCC12_RESTRICT_ON
  }
  again += parts.path;
  if (!parts.query.empty()) again += "?" + parts.query;
  const vrl::net::UrlComponents second = vrl::net::crack_url(vrl::unicode::utf8_to_wide(again));
  if (second.scheme != parts.scheme || second.host != parts.host || second.port != parts.port ||
      second.path != parts.path || second.query != parts.query) {
    std::abort();
  }
  return 0;
}
